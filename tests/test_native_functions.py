"""Native functions, methods and bound methods cannot be used as base classes or
built from Python: every such attempt is a TypeError and the interpreter exits cleanly."""
import pytest

from conftest import run_python
from test_build import MODULES, dotted

# Collects the native callables of one module (its functions and the methods of its
# classes, bound and unbound) and tries every way Python has to build one.
PROBE = """
import copy, importlib, sys
m = importlib.import_module(%r)

def native(obj):
    return type(obj).__module__ == "nanobind" and type(obj).__name__ in (
        "nb_func", "nb_method", "nb_bound_method")

found = []
for name, value in sorted(vars(m).items()):
    if native(value):
        found.append(value)
    elif isinstance(value, type) and value.__module__ == m.__name__:
        for attr in vars(value).values():
            if native(attr):
                found.append(attr)
                try:
                    bound = attr.__get__(object())
                except Exception:
                    continue
                if native(bound):
                    found.append(bound)
%s
accepted = []
for f in found:
    attempts = [lambda: type("B", (f,), {}), lambda: type(f)(), lambda: type(f).__new__(type(f)),
                lambda: copy.copy(f)]
    for attempt in attempts:
        try:
            attempt()
            accepted.append(repr(f))
        except TypeError:
            pass
print(len(found), accepted)
"""


def probe(module, extra=""):
    r = run_python(PROBE % (module, extra))
    assert r.returncode == 0, r.stderr
    # the last line: a module may print when it is imported
    count, accepted = r.stdout.strip().splitlines()[-1].split(" ", 1)
    assert accepted.strip() == "[]"
    return int(count)


@pytest.mark.parametrize("path", MODULES, ids=dotted)
def test_no_native_function_is_a_base(path):
    probe(dotted(path))


def test_the_singleton_getter_is_no_base():
    extra = "found.append(m.singleton(type('A', (), {})))"
    assert probe("common.Decorator", extra) >= 2


def test_class_statement_deriving_from_a_function():
    r = run_python("import corekit\n"
                   "try:\n    class B(corekit.atoi): pass\n"
                   "except TypeError as e:\n    print('refused:', e)\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("refused:")
