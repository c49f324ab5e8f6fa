"""Stand-in for the outside lz4 minute-bar store loader.

No lz4 package is on this machine, so the store has a simple format of its own:
a directory holding one file per trading day, named "YYYYMMDD.slz". A file is
the four bytes "QTSL", one version byte (1), then the zlib-compressed UTF-8 JSON
list of that day's minute records, ascending by "time". A record is a mapping
with at least "date" (YYYYMMDD), "time" (HHMMSSmmm) and "code" (as the store
keeps it, for example the bare "600000"); any other keys pass through.

`StockLoad` delivers the days of a date range one by one in ascending order;
`write_day` writes a store day (for tests and sample data).
"""
import json
import os
import re
import zlib

MAGIC = b"QTSL"
VERSION = 1
_DAY_FILE = re.compile(r"^(\d{8})\.slz$")


def day_file(path, date):
    return os.path.join(path, "%08d.slz" % int(date))


def write_day(path, date, records):
    """Writes the records of one day (a list of mappings) into the store at `path`."""
    os.makedirs(path, exist_ok=True)
    body = zlib.compress(json.dumps(list(records), separators=(",", ":")).encode("utf-8"))
    target = day_file(path, date)
    with open(target + ".tmp", "wb") as f:
        f.write(MAGIC + bytes([VERSION]) + body)
    os.replace(target + ".tmp", target)


def read_day(file_path):
    with open(file_path, "rb") as f:
        raw = f.read()
    if raw[:4] != MAGIC or len(raw) < 5 or raw[4] != VERSION:
        raise ValueError("%s: not a minute store day file" % file_path)
    try:
        records = json.loads(zlib.decompress(raw[5:]).decode("utf-8"))
    except (zlib.error, UnicodeDecodeError, ValueError) as e:
        raise ValueError("%s: damaged minute store day file (%s)" % (file_path, e)) from None
    if not isinstance(records, list):
        raise ValueError("%s: not a list of minute records but a JSON %s"
                         % (file_path, type(records).__name__))
    for i, record in enumerate(records):
        if not isinstance(record, dict):
            raise ValueError("%s: record %d is a JSON %s, not a mapping"
                             % (file_path, i, type(record).__name__))
        for key in ("date", "time", "code"):
            if key not in record:
                raise ValueError("%s: record %d has no %r" % (file_path, i, key))
        for key in ("date", "time"):
            if type(record[key]) is not int:
                raise ValueError("%s: record %d has %r %r, not an integer"
                                 % (file_path, i, key, record[key]))
    return records


class StockLoad:
    """The loader: SetPath, BeginLoad(begin, end), then IsOver / GetDay(infos) per day."""

    def __init__(self):
        self._path = ""
        self._days = []

    def SetPath(self, path):
        self._path = path

    def BeginLoad(self, begin, end):
        """Lists the store's days from begin to end inclusive (YYYYMMDD)."""
        days = []
        if self._path and os.path.isdir(self._path):
            for name in os.listdir(self._path):
                m = _DAY_FILE.match(name)
                if m and int(begin) <= int(m.group(1)) <= int(end):
                    days.append(int(m.group(1)))
        self._days = sorted(days, reverse=True)

    def IsOver(self):
        return not self._days

    def GetDay(self, infos):
        """Replaces the content of `infos` by the next day's records; False when none is left."""
        if not self._days:
            return False
        infos[:] = read_day(day_file(self._path, self._days.pop()))
        return True
