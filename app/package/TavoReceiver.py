"""Stand-in for the vendor's market-data receiver: a scripted source of quote rows.

A row is (code, stamp YYYYMMDDhhmmssmmm, trade price, order book, trade volume,
withdrawn volume). `feed(rows)` queues the rows one `ReadData` call returns;
`fail(error)` makes a later `ReadData` call raise it. `calls` records every
operation in call order.
"""
import collections
import threading

calls = []
_deliveries = collections.deque()
_lock = threading.Lock()


def reset():
    """Forgets the queued rows and the recorded calls."""
    with _lock:
        _deliveries.clear()
        del calls[:]


def feed(rows):
    """Queues the rows of one later ReadData call (in order, after those queued before)."""
    with _lock:
        _deliveries.append(list(rows))


def fail(error):
    """Makes the ReadData call of this place in the queue raise `error`."""
    with _lock:
        _deliveries.append(error)


def pending():
    """Number of queued deliveries not read yet."""
    with _lock:
        return len(_deliveries)


def Init(date, codes, debug):
    calls.append(("Init", date, codes, debug))
    return 0


def Start():
    calls.append(("Start",))
    return 0


def ReadData(count):
    """Up to `count` rows of the oldest queued delivery (the rest stays queued); [] when none."""
    with _lock:
        if not _deliveries:
            return []
        head = _deliveries[0]
        if isinstance(head, BaseException):
            _deliveries.popleft()
            raise head
        rows, rest = head[:count], head[count:]
        if rest:
            _deliveries[0] = rest
        else:
            _deliveries.popleft()
    return rows


def Print(text):
    calls.append(("Print", text))
    return 0
