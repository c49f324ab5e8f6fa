"""Event engine: synchronous and threaded dispatch, priorities, timer."""
import os
import threading
import time

import pytest

from common.define import EVENT_TIMER
from conftest import run_python
from frame.EventEngine import Empty, Event, EventEngine


def wait_until(pred, timeout=5.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.01)
    return pred()


def test_event_fields():
    e = Event("t", {"a": 1})
    assert (e.type, e.data) == ("t", {"a": 1})
    e2 = Event(type="t2", data=[1])
    assert (e2.type, e2.data) == ("t2", [1])
    assert Event("x").data is None
    e.extra = 5  # handlers may tag events
    assert e.extra == 5


def test_manual_run_calls_handlers_in_caller_thread_in_order():
    engine = EventEngine()
    calls = []
    engine.register("a", lambda ev: calls.append(("h1", ev.data, threading.get_ident())))
    engine.register("a", lambda ev: calls.append(("h2", ev.data, threading.get_ident())))
    engine.register("b", lambda ev: calls.append(("b", ev.data, threading.get_ident())))
    engine.manual_run(Event("a", 1))
    engine.manual_run(Event("none-registered", 2))
    me = threading.get_ident()
    assert calls == [("h1", 1, me), ("h2", 1, me)]


def test_register_twice_and_unregister():
    engine = EventEngine()
    calls = []
    handler = calls.append
    engine.register("a", handler)
    engine.register("a", handler)  # once only
    engine.manual_run(Event("a"))
    assert len(calls) == 1
    engine.unregister("a", handler)
    engine.manual_run(Event("a"))
    assert len(calls) == 1


def test_native_bound_methods_register_once_and_unregister():
    # a method of a class built natively is a fresh object on each lookup
    from frame.Order import Orders

    class Book(Orders):
        def __init__(self):
            pass

    book, other = Book(), Book()
    assert book.update_all == book.update_all and hash(book.update_all) == hash(book.update_all)
    assert book.update_all != other.update_all and book.update_all != book.update_status
    engine = EventEngine()
    engine.register("a", book.update_all)
    engine.register("a", book.update_all)
    engine.register("a", other.update_all)
    engine.unregister("a", book.update_all)
    engine.unregister("a", other.update_all)
    engine.manual_run(Event("a"))  # nothing left to call


def test_manual_run_propagates_handler_errors():
    engine = EventEngine()
    engine.register("a", lambda ev: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        engine.manual_run(Event("a"))


def test_manual_run_accepts_duck_typed_events():
    class MyEvent:
        type = "a"
    engine = EventEngine()
    got = []
    engine.register("a", got.append)
    ev = MyEvent()
    engine.manual_run(ev)
    assert got == [ev]


def test_dispatch_thread_runs_queued_events_with_priority_first():
    engine = EventEngine()
    got = []
    engine.register("a", lambda ev: got.append((ev.data, threading.current_thread() is threading.main_thread())))
    for i in range(3):
        engine.put(Event("a", i))
    engine._queue.put(Event("a", 3))
    engine.put_prio(Event("a", "p1"))
    engine.put_prio(Event("a", "p2"))
    engine.start()
    try:
        assert wait_until(lambda: len(got) == 6)
    finally:
        engine.stop()
    assert [d for d, _ in got] == ["p1", "p2", 0, 1, 2, 3]
    assert not any(main for _, main in got)


def test_puts_from_many_threads_all_arrive_once():
    engine = EventEngine()
    got = []
    engine.register("a", lambda ev: got.append(ev.data))
    engine.start()
    try:
        def producer(k):
            for i in range(500):
                (engine.put_prio if i % 3 == 0 else engine._queue.put)(Event("a", (k, i)))
        threads = [threading.Thread(target=producer, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert wait_until(lambda: len(got) == 4000)
    finally:
        engine.stop()
    assert sorted(got) == sorted((k, i) for k in range(8) for i in range(500))


def test_timer_events_only_with_timer():
    ticks = []
    engine = EventEngine()
    engine.register(EVENT_TIMER, lambda ev: ticks.append(time.monotonic()))
    engine.start(withTimer=True)
    try:
        assert wait_until(lambda: len(ticks) >= 2, timeout=5)
    finally:
        engine.stop()
    n = len(ticks)
    time.sleep(1.2)
    assert len(ticks) == n  # the timer stops with the engine

    quiet = EventEngine()
    quiet_ticks = []
    quiet.register(EVENT_TIMER, quiet_ticks.append)
    quiet.start()
    time.sleep(1.3)
    quiet.stop()
    assert quiet_ticks == []


def test_handler_error_in_thread_is_reported_and_dispatch_goes_on(capsys):
    engine = EventEngine()
    got = []
    engine.register("bad", lambda ev: 1 / 0)
    engine.register("good", lambda ev: got.append(ev.data))
    engine.start()
    try:
        engine.put(Event("bad"))
        engine.put(Event("good", 1))
        assert wait_until(lambda: got == [1])
    finally:
        engine.stop()
    assert "ZeroDivisionError" in capsys.readouterr().err


def test_stop_is_idempotent_and_restartable_and_stop_from_handler():
    engine = EventEngine()
    engine.stop()
    got = []
    engine.register("a", lambda ev: got.append(ev.data))
    engine.start()
    engine.start()
    engine.stop()
    engine.stop()
    engine.put(Event("a", 1))
    engine.start()
    assert wait_until(lambda: got == [1])
    engine.register("halt", lambda ev: engine.stop())
    engine.put(Event("halt"))
    assert wait_until(lambda: not engine.active)


def test_queue_get_and_empty():
    engine = EventEngine()
    q = engine._queue
    assert q.empty() and q.qsize() == 0
    with pytest.raises(Empty):
        q.get(block=False)
    with pytest.raises(Empty):
        q.get(timeout=0.05)
    for timeout in (float("inf"), 1e300):
        with pytest.raises(OverflowError):
            q.get(timeout=timeout)
    with pytest.raises(ValueError):
        q.get(timeout=float("nan"))
    q.put(Event("a", 1))
    q.put_prio(Event("a", 0))
    assert q.qsize() == 2
    assert [q.get().data, q.get().data] == [0, 1]


def test_process_exits_cleanly_with_running_engines():
    code = """
from frame.EventEngine import EventEngine, Event
import common.define as d
engines = [EventEngine() for _ in range(3)]
for e in engines:
    e.register(d.EVENT_TIMER, lambda ev: None)
    e.register('a', lambda ev: None)
    e.start(withTimer=True)
    e.put(Event('a', 1))
print('done')
"""
    r = run_python(code, timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "done"


@pytest.mark.parametrize("restart", [False, True])
def test_stop_from_handler_of_an_engine_only_the_event_holds(restart):
    # The handler's event holds the last reference to the engine: the engine
    # may be freed while its dispatch thread winds down. Freed memory is
    # poisoned by the debug allocator, so any later use of it crashes.
    code = """
import threading, time
from frame.EventEngine import EventEngine, Event
done = threading.Event()
got = []
def make():
    eng = EventEngine()
    def halt(ev):
        ev.data.stop()
        if RESTART:
            time.sleep(0.2)  # lets the main thread restart the engine meanwhile
        done.set()
    eng.register("halt", halt)
    eng.register("a", lambda ev: got.append(threading.get_ident()))
    eng.start()
    eng.put(Event("halt", eng))
    return eng
eng = make()
if RESTART:
    while eng.active:
        time.sleep(0.001)
    eng.start()
    assert done.wait(5)
    time.sleep(0.05)  # the stopped thread has left its handler
    for _ in range(200):
        eng.put(Event("a"))
    end = time.monotonic() + 30
    while len(got) < 200 and time.monotonic() < end:
        time.sleep(0.01)
    time.sleep(0.1)  # none more
    assert len(got) == 200 and len(set(got)) == 1, (len(got), len(set(got)))
    eng.stop()
del eng
assert done.wait(5)
time.sleep(0.3)
print("ok")
""".replace("RESTART", str(restart))
    r = run_python(code, timeout=30, env={**os.environ, "PYTHONMALLOC": "debug"})
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_last_reference_dropped_at_exit_by_a_running_engine():
    code = """
from frame.EventEngine import EventEngine
for _ in range(20):
    EventEngine().start(withTimer=True)
print("ok")
"""
    r = run_python(code, timeout=30, env={**os.environ, "PYTHONMALLOC": "debug"})
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_manual_run_of_an_unbuilt_event_raises():
    engine = EventEngine()
    with pytest.raises(TypeError):
        engine.manual_run(Event.__new__(Event))


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_manual_run_on_an_engine_never_built_raises():
    class Engine(EventEngine):
        def __init__(self):  # forgets the base constructor
            pass
    with pytest.raises(TypeError):
        Engine().manual_run(Event("a"))


# --- faults on the dispatch thread ---------------------------------------------

def test_bad_queue_items_are_reported_and_dispatch_goes_on():
    code = """
import sys, threading
from frame.EventEngine import Event, EventEngine
seen, done = [], threading.Event()
sys.excepthook = lambda t, v, tb: seen.append(t.__name__)
e = EventEngine()
e.register("a", lambda ev: done.set())
e.start()
e._queue.put(None)
e.put(5)
e.put(Event.__new__(Event))
e.put(Event([], None))  # an unhashable type
e.put(Event("a"))
assert done.wait(5)
e.stop()
print(seen)
"""
    r = run_python(code, timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "['AttributeError', 'AttributeError', 'TypeError', 'TypeError']"


def test_a_failing_excepthook_falls_back_to_stderr():
    code = """
import sys, threading
from frame.EventEngine import Event, EventEngine
def hook(*args):
    raise RuntimeError("hook broke")
sys.excepthook = hook
done = threading.Event()
e = EventEngine()
e.register("bad", lambda ev: 1 / 0)
e.register("a", lambda ev: done.set())
e.start()
e.put(Event("bad"))
e.put(Event("a"))
assert done.wait(5)
e.stop()
print("ok")
"""
    r = run_python(code, timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok" and "ZeroDivisionError" in r.stderr


def test_a_raising_handler_does_not_skip_the_others_of_its_event(monkeypatch):
    reported = []
    monkeypatch.setattr("sys.excepthook", lambda t, v, tb: reported.append(t))
    engine = EventEngine()
    got = []
    engine.register("a", lambda ev: got.append(1))
    engine.register("a", lambda ev: 1 / 0)
    engine.register("a", lambda ev: got.append(3))
    engine.start()
    try:
        engine.put(Event("a"))
        assert wait_until(lambda: len(got) == 2)
    finally:
        engine.stop()
    assert got == [1, 3] and reported == [ZeroDivisionError]
    # manual_run stops at the first error and lets it reach the caller
    got.clear()
    with pytest.raises(ZeroDivisionError):
        engine.manual_run(Event("a"))
    assert got == [1]


def test_start_and_stop_from_many_threads_at_once():
    code = """
import threading, time
from frame.EventEngine import Event, EventEngine
e = EventEngine()
inside, most, count = [0], [0], [0]
def handler(ev):
    inside[0] += 1
    most[0] = max(most[0], inside[0])
    time.sleep(0.0005)
    inside[0] -= 1
    count[0] += 1
e.register("a", handler)
def churn(k):
    for i in range(300):
        e.put(Event("a"))
        if (i + k) % 2:
            e.start(withTimer=bool(i % 3))
        else:
            e.stop()
threads = [threading.Thread(target=churn, args=(k,)) for k in range(6)]
for t in threads:
    t.start()
for t in threads:
    t.join()
e.start()
deadline = time.monotonic() + 10
while e._queue.qsize() and time.monotonic() < deadline:
    time.sleep(0.01)
e.stop()
print(most[0], count[0] > 0, e._queue.qsize())
"""
    r = run_python(code, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["1", "True", "0"]


@pytest.mark.parametrize("body", [
    "while True: time.sleep(0.05)",
    "while True: pass",
    "threading.Event().wait()",
])
def test_a_handler_that_never_returns_does_not_keep_the_process(body):
    code = f"""
import threading, time
from frame.EventEngine import Event, EventEngine
entered = threading.Event()
def stuck(ev):
    entered.set()
    {body}
e = EventEngine()
e.register("a", stuck)
e.start(withTimer=True)
e.put(Event("a"))
assert entered.wait(5)
print("done")
"""
    r = run_python(code, timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "done"


def test_stop_from_another_thread_waits_for_the_handler_in_progress():
    engine = EventEngine()
    entered, finished = threading.Event(), []
    def slow(ev):
        entered.set()
        time.sleep(0.3)
        finished.append(1)
    engine.register("a", slow)
    engine.start()
    engine.put(Event("a"))
    assert entered.wait(5)
    engine.stop()
    assert finished == [1] and not engine.active


def test_an_old_handler_stops_the_engine_restarted_meanwhile():
    code = """
import threading, time
from frame.EventEngine import Event, EventEngine
e = EventEngine()
restarted = threading.Event()
def halt(ev):
    e.stop()
    assert restarted.wait(5)
    e.stop()  # the new dispatch thread has not begun: it still waits for this one
    print("stopped", e.active)
e.register("halt", halt)
e.start()
e.put(Event("halt"))
while e.active:
    time.sleep(0.001)
e.start()
restarted.set()
time.sleep(0.5)
print("main", e.active)
"""
    r = run_python(code, timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["stopped", "False", "main", "False"]
