"""Usage errors of the examples, and the check for the outside services some need."""
import socket
import sys


def fail(usage, message):
    """Prints `usage` and the error on stderr; ends the program with status 2."""
    print("%s\n\nerror: %s" % (usage.strip(), message), file=sys.stderr)
    raise SystemExit(2)


def require(what, host, port, usage):
    """Fails with `usage` unless something accepts a connection at host:port within two seconds."""
    try:
        socket.create_connection((host, int(port)), timeout=2).close()
    except OSError as e:
        fail(usage, "no %s at %s:%s (%s)" % (what, host, port, e.strerror or e))
