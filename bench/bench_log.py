"""WriteLog lines per second against Python's logging writing the same lines.

Both write one channel file with a time prefix "%Y-%m-%d %H:%M:%S.%f<TAB>",
flushing every line; the console echo of WriteLog is switched off so that both
only write the file. The logging handler holds its own thread lock per record;
a second logging run also takes an flock per line, as WriteLog does.
"""
import datetime
import fcntl
import logging
import os
import sys
import tempfile
import time

LINES = 200_000
TEXT = "600000\tbuy 1000 @ 12.34 order 12345678 status TRADED gateway sim"


class StampFormatter(logging.Formatter):
    def formatTime(self, record, datefmt=None):
        return datetime.datetime.fromtimestamp(record.created).strftime("%Y-%m-%d %H:%M:%S.%f")


class FlockFileHandler(logging.FileHandler):
    def emit(self, record):
        fcntl.flock(self.stream.fileno(), fcntl.LOCK_EX)
        try:
            super().emit(record)
        finally:
            fcntl.flock(self.stream.fileno(), fcntl.LOCK_UN)


def run_writelog(workdir):
    sys.argv = [os.path.join(workdir, "main.py")]
    from common import log
    log.set_log_time_prifix(True)
    log.class_log.enable = False
    write = log.WriteLog
    write("bench", TEXT)  # opens the file
    t0 = time.perf_counter()
    for _ in range(LINES):
        write("bench", TEXT)
    elapsed = time.perf_counter() - t0
    log.close_all()
    return LINES / elapsed


def run_logging(workdir, handler_class, name):
    handler = handler_class(os.path.join(workdir, name + ".log"), mode="w", encoding="utf-8")
    handler.setFormatter(StampFormatter("%(asctime)s\t%(message)s"))
    logger = logging.getLogger(name)
    logger.propagate = False
    logger.setLevel(logging.INFO)
    logger.addHandler(handler)
    info = logger.info
    info(TEXT)
    t0 = time.perf_counter()
    for _ in range(LINES):
        info(TEXT)
    elapsed = time.perf_counter() - t0
    handler.close()
    logger.removeHandler(handler)
    return LINES / elapsed


def main():
    with tempfile.TemporaryDirectory() as workdir:
        ours = run_writelog(workdir)
        plain = run_logging(workdir, logging.FileHandler, "logging_plain")
        flocked = run_logging(workdir, FlockFileHandler, "logging_flock")
        with open(os.path.join(workdir, "log", "bench.log"), encoding="utf-8") as f:
            sample = f.readline().rstrip("\n")
    print(f"lines per run:                      {LINES}")
    print(f"sample line:                        {sample}")
    print(f"log.WriteLog (prefix, flock):       {ours:12,.0f} lines/s")
    print(f"logging.FileHandler (thread lock):  {plain:12,.0f} lines/s")
    print(f"logging + flock per line:           {flocked:12,.0f} lines/s")
    print(f"ratio WriteLog / logging:           {ours / plain:.2f}x")
    print(f"ratio WriteLog / logging + flock:   {ours / flocked:.2f}x")


if __name__ == "__main__":
    main()
