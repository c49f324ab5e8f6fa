"""EventEngine.manual_run dispatch to a Python handler against a plain Python
dispatch loop doing the same work, in one run."""
import time

from frame.EventEngine import Event, EventEngine

N = 1_000_000


class PyEngine:
    """The straightforward Python engine: a dict of handler lists."""

    def __init__(self):
        self._handlers = {}

    def register(self, type_, handler):
        self._handlers.setdefault(type_, []).append(handler)

    def manual_run(self, event):
        for handler in self._handlers.get(event.type, ()):
            handler(event)


class PyEvent:
    __slots__ = ("type", "data")

    def __init__(self, type_, data=None):
        self.type = type_
        self.data = data


def run(engine, events):
    count = [0]

    def handler(ev):
        count[0] += 1

    engine.register("eTick.on_tick", handler)
    engine.register("eTimer", handler)
    run_one = engine.manual_run
    t0 = time.perf_counter()
    for ev in events:
        run_one(ev)
    elapsed = time.perf_counter() - t0
    assert count[0] == len(events)
    return len(events) / elapsed


def main():
    kinds = ["eTick.on_tick"] * 9 + ["eTimer"]
    native_events = [Event(kinds[i % 10], i) for i in range(N)]
    py_events = [PyEvent(kinds[i % 10], i) for i in range(N)]
    native = run(EventEngine(), native_events)
    python = run(PyEngine(), py_events)
    print(f"EventEngine.manual_run : {native:12,.0f} events/s")
    print(f"Python dispatch loop   : {python:12,.0f} events/s")
    print(f"ratio (native/python)  : {native / python:.2f}x")


if __name__ == "__main__":
    main()
