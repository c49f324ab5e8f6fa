import pytest
from conftest import run_python

import Callback
import Observer


class Recorder(Observer.Observer):
    def __init__(self, seen):
        super().__init__()
        self.seen = seen

    def update(self, sFieldLayouts, data):
        super().update(sFieldLayouts, data)
        self.seen.append((self, sFieldLayouts, data))


def subject_class(name, **extra):
    methods = {
        "attach": lambda self, o: Observer.Subject.attach(self, o),
        "detach": lambda self, o: Observer.Subject.detach(self, o),
        "notify": lambda self, k, d: Observer.Subject.notify(self, k, d),
    }
    return type(name, (Observer.Subject,), {**methods, **extra})


@pytest.fixture(autouse=True)
def empty_observers():
    Observer.Subject.observers.clear()
    yield
    Observer.Subject.observers.clear()


def test_abstract_bases_cannot_be_instantiated():
    for cls in (Observer.Subject, Observer.Observer):
        with pytest.raises(TypeError):
            cls()
    partial = type("Partial", (Observer.Subject,), {"attach": lambda self, o: None})
    with pytest.raises(TypeError):
        partial()
    with pytest.raises(TypeError):
        type("NoUpdate", (Observer.Observer,), {})()


def test_abstract_marker_type_cannot_be_built_empty():
    # An empty marker has no callable behind it: using one must not crash.
    code = ("import Observer\n"
            "t = type(Observer.Subject.__dict__['attach'])\n"
            "try:\n"
            "    m = t()\n"
            "except TypeError:\n"
            "    print('refused')\n"
            "else:\n"
            "    m()\n")
    r = run_python(code)
    assert r.returncode == 0 and r.stdout.strip() == "refused", (r.returncode, r.stderr)
    with pytest.raises(TypeError):  # nor can it be given a constructor
        type(Observer.Subject.__dict__["attach"]).__new__ = lambda cls: object.__new__(cls)
    assert Observer.Subject.attach.__isabstractmethod__


def test_observers_list_is_shared_between_subclasses():
    seen = []
    A, B = subject_class("A"), subject_class("B")
    r = Recorder(seen)
    A().attach(r)
    B().notify("tick", 1)
    assert seen == [(r, "tick", 1)]
    assert A.observers is Observer.Subject.observers


def test_subclass_with_own_list_is_separate():
    seen = []
    Own = subject_class("Own", observers=[])
    subject_class("A")().attach(Recorder(seen))
    Own().notify("tick", 1)
    assert seen == []


def test_attach_twice_and_detach_first_only():
    seen = []
    s = subject_class("A")()
    r, other = Recorder(seen), Recorder(seen)
    s.attach(r)
    s.attach(other)
    s.attach(r)
    s.notify("k", "d")
    assert [x[0] for x in seen] == [r, other, r]
    s.detach(r)
    assert s.observers == [other, r]
    with pytest.raises(ValueError):
        s.detach(Recorder(seen))
    assert s.observers == [other, r]


def test_notify_stops_at_a_failing_observer():
    seen = []

    class Failing(Observer.Observer):
        def update(self, sFieldLayouts, data):
            raise RuntimeError("bad")

    s = subject_class("A")()
    s.attach(Failing())
    s.attach(Recorder(seen))
    with pytest.raises(RuntimeError):
        s.notify("k", 1)
    assert seen == []


def test_callback_lists_run_in_order_with_keywords():
    cb = Callback.Callback()
    calls = []
    begin = cb.day_begin
    cb.day_begin += lambda **kw: calls.append(("first", kw))
    cb.day_begin += lambda **kw: calls.append(("second", kw))
    assert cb.day_begin is begin and len(begin.funcs) == 2
    cb.day_begin.call(date=20190102)
    assert calls == [("first", {"date": 20190102}), ("second", {"date": 20190102})]
    cb.day_end.call()
    assert len(calls) == 2


def test_call_refuses_positional_arguments():
    f = Callback.CallbackFunc()
    ran = []
    f += lambda **kw: ran.append(kw)
    with pytest.raises(TypeError):
        f.call(1)
    assert ran == []


def test_call_stops_at_a_failing_function():
    f = Callback.CallbackFunc()
    ran = []
    f += lambda **kw: 1 / 0
    f += lambda **kw: ran.append(kw)
    with pytest.raises(ZeroDivisionError):
        f.call()
    assert ran == []


def test_assigning_a_new_list_drops_old_functions():
    cb = Callback.Callback()
    ran = []
    cb.day_end += lambda **kw: ran.append("old")
    fresh = Callback.CallbackFunc()
    cb.day_end = fresh
    assert cb.day_end is fresh and cb._day_end is fresh
    cb.day_end.call()
    assert ran == []
    assert Callback.Callback().day_begin is not Callback.Callback().day_begin
