"""EventEngine.manual_run dispatch to a Python handler against a plain Python
dispatch loop doing the same work and against the floor (bench/floor/floor_dispatch:
the least C code that reads the type, finds the handlers and calls them), in one run.
Each is timed over the same event mix three times, interleaved; the best run counts."""
import os
import sys
import time

from frame.EventEngine import Event, EventEngine

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "floor"))
import floor_dispatch  # noqa: E402

N = 1_000_000
ROUNDS = 3
KINDS = ["eTick.on_tick"] * 9 + ["eTimer"]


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


def setup(engine):
    count = [0]

    def handler(ev):
        count[0] += 1

    engine.register("eTick.on_tick", handler)
    engine.register("eTimer", handler)
    return count


def timed(run_one, events, count):
    start = count[0]
    t0 = time.perf_counter()
    for ev in events:
        run_one(ev)
    elapsed = time.perf_counter() - t0
    assert count[0] - start == len(events)
    return len(events) / elapsed


def main():
    ours_engine, peer_engine = EventEngine(), PyEngine()
    floor_dispatch.clear()
    cases = {
        "ours": (ours_engine.manual_run, [Event(KINDS[i % 10], i) for i in range(N)], setup(ours_engine)),
        "peer": (peer_engine.manual_run, [PyEvent(KINDS[i % 10], i) for i in range(N)], setup(peer_engine)),
        "floor": (floor_dispatch.manual_run, [floor_dispatch.Event(KINDS[i % 10], i) for i in range(N)],
                  setup(floor_dispatch)),
    }
    best = dict.fromkeys(cases, 0.0)
    for _ in range(ROUNDS):
        for name, (run_one, events, count) in cases.items():
            best[name] = max(best[name], timed(run_one, events, count))
    ours, peer, floor = best["ours"], best["peer"], best["floor"]
    print(f"EventEngine.manual_run : {ours:12,.0f} events/s  {1e9 / ours:6.1f} ns/event")
    print(f"Python dispatch loop   : {peer:12,.0f} events/s  {1e9 / peer:6.1f} ns/event")
    print(f"floor (C dispatch)     : {floor:12,.0f} events/s  {1e9 / floor:6.1f} ns/event")
    print(f"ours/peer (speed-up)   : {ours / peer:.2f}x")
    print(f"ours/floor (time)      : {floor / ours:.2f}x")


if __name__ == "__main__":
    main()
