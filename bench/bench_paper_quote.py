"""PaperQuoteServer against plain-Python versions of the same work: the minute text loader
(str.split, int, float), the minute cache load (pickle of the same entry) and the
main-contract minute query stepped along the clock (a Python class with the same algorithm,
bisect for the exact stamp), on four years of minute bars."""
import bisect
import contextlib
import io
import os
import pickle
import tempfile
import time

import corekit
from frame.RedUD.PaperQuoteServer import PaperQuoteServer

DAYS = 1000
STEPS = 100_000


def minute_lines():
    lines = ["date\topen\thigh\tlow\tclose\tvol"]
    for day in range(DAYS):
        y, m, d = 2018 + day // 250, day // 25 % 12 + 1, day % 25 + 1
        minutes = [(h, mi) for h in (9, 10, 11, 13, 14, 21, 22) for mi in range(60)][:349]
        for h, mi in minutes:
            lines.append(f"{y}/{m:02d}/{d:02d}-{h:02d}:{mi:02d}\t{3500 + mi}.0\t3510.5\t3490\t3505.25\t{120 + mi}.7")
    return lines


def py_parse(lines):
    records, times = [], []
    for line in lines:
        f = line.split("\t")
        if len(f) != 6 or not f[1][:1].isdigit():
            continue
        date, minute = f[0].split("-")[:2]
        y, m, d = (int(x) for x in date.split("/")[:3])
        h, mi = (int(x) for x in minute.split(":")[:2])
        t = (y % 100) * 100000000 + m * 1000000 + d * 10000 + h * 100 + mi
        records.append({"time": t, "open": float(f[1]), "high": float(f[2]), "low": float(f[3]),
                        "close": float(f[4]), "volume": int(float(f[5]))})
        times.append(t)
    return [records, times, 0]


class PyServer:
    """The query of the quote server written in Python."""

    def __init__(self, store):
        self.min_main_contract_hqs = store
        self.now_yymmdd = self.now_hhmm = 0

    def SetDateTime(self, yymmdd, hhmm):
        self.now_yymmdd, self.now_hhmm = yymmdd, hhmm

    def GetMainContractMinHQ(self, tp, num):
        if tp not in self.min_main_contract_hqs:
            return []
        now = self.now_yymmdd * 10000 + self.now_hhmm
        entry = self.min_main_contract_hqs[tp]
        records, times = entry[0], entry[1]
        if not times or times[0] > now:
            return []
        i = bisect.bisect_left(times, now)
        if i < len(times) and times[i] == now:
            end = i + 1
        else:
            i = entry[2]
            while i < len(times) and times[i] <= now:
                entry[2] = i
                i += 1
            end = entry[2] + 1
        return records[max(end - num, 0):end] if num > 0 else []


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def clock_steps(times):
    """Every minute from 09:00 to 23:59 of the first days: bar stamps and the minutes between."""
    steps = []
    for day in sorted({t // 10000 for t in times}):
        steps.extend(day * 10000 + h * 100 + m for h in range(9, 24) for m in range(60))
        if len(steps) >= STEPS:
            return steps[:STEPS]
    return steps


def step(server, steps):
    for s in steps:
        server.SetDateTime(s // 10000, s % 10000)
        server.GetMainContractMinHQ("rb", 20)


def main():
    with tempfile.TemporaryDirectory() as base:
        corekit.get_path_dirname = lambda: base  # no conf: links stay unconnected
        for d in ("hqs_days", "main_contract_days", "main_contract_mins", "pickle/hqs_days",
                  "pickle/main_contract_days", "pickle/main_contract_mins"):
            os.makedirs(os.path.join(base, d))
        lines = minute_lines()
        with open(os.path.join(base, "main_contract_mins", "rbL0.txt"), "w") as f:
            f.write("\n".join(lines) + "\n")
        open(os.path.join(base, "main_contract_days", "rb.log"), "w").close()
        with contextlib.redirect_stdout(io.StringIO()):
            server = PaperQuoteServer(base)
            t_text, _ = timed(lambda: server._PreloadMainContractMinHQ(base + "/main_contract_mins/", "rb"))
            entry = server.min_main_contract_hqs["rb"]
            server.min_main_contract_hqs.clear()
            server.PickleDayHQDump()  # writes pickle/main_contract_mins/rb.pk
        t_py_text, want = timed(lambda: py_parse(lines))
        assert want == entry
        n = len(entry[1])

        peer_path = os.path.join(base, "peer.pickle")
        with open(peer_path, "wb") as f:
            pickle.dump(entry, f, protocol=pickle.HIGHEST_PROTOCOL)
        server.min_main_contract_hqs.clear()
        t_cache, _ = timed(lambda: server._PreloadMainContractMinHQFromPickleFile(
            base + "/pickle/main_contract_mins/", "rb"))

        def load_pickle():
            with open(peer_path, "rb") as f:
                return pickle.load(f)
        t_pickle, peer = timed(load_pickle)
        assert peer == server.min_main_contract_hqs["rb"]

        steps = clock_steps(entry[1])
        py_server = PyServer({"rb": [entry[0], entry[1], 0]})
        server.min_main_contract_hqs["rb"][2] = 0
        t_q, _ = timed(lambda: step(server, steps))
        t_pq, _ = timed(lambda: step(py_server, steps))
        server.min_main_contract_hqs["rb"][2] = py_server.min_main_contract_hqs["rb"][2] = 0
        for s in steps[::997]:  # the clock moves forward: both give the same bars
            server.SetDateTime(s // 10000, s % 10000)
            py_server.SetDateTime(s // 10000, s % 10000)
            assert server.GetMainContractMinHQ("rb", 20) == py_server.GetMainContractMinHQ("rb", 20)

        print(f"{n:,} minute bars, {len(steps):,} clock steps")
        print(f"{'case':34} {'ours':>14} {'python':>14} {'ratio':>7}")
        for name, ours, python, count in [
            ("minute text loader (bars)", t_text, t_py_text, n),
            ("minute cache load (bars)", t_cache, t_pickle, n),
            ("SetDateTime+GetMainContractMinHQ", t_q, t_pq, len(steps)),
        ]:
            print(f"{name:34} {count / ours:12,.0f}/s {count / python:12,.0f}/s {python / ours:6.1f}x")


if __name__ == "__main__":
    main()
