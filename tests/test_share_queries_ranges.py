"""Time windows and stock positions of share_queries."""
import pytest

from frame import share_queries as sq


@pytest.mark.parametrize("begin, end, mmdd, inside", [
    (401, 430, 401, True), (401, 430, 430, True), (401, 430, 331, False), (401, 430, 501, False),
    (1201, 131, 1225, False), (1201, 131, 115, False), (1201, 131, 1201, False),
])
def test_time_range(begin, end, mmdd, inside):
    window = sq.class_time_range(begin, end)
    assert window.hit_test(mmdd) is inside
    assert sq.class_time_range(begin=begin, end=end).hit_test(mmdd=mmdd) is inside


def test_time_range_attributes_are_plain_and_mutable():
    window = sq.class_time_range(401, 430)
    assert vars(window) == {"begin": 401, "end": 430}
    window.end = 501
    assert window.hit_test(501) is True
    assert sq.class_time_range.__bases__ == (object,)


def test_time_range_compares_lower_bound_first():
    window = sq.class_time_range(401, "x")
    assert window.hit_test(301) is False          # the upper bound is not looked at
    with pytest.raises(TypeError):
        window.hit_test(501)


def test_hittest():
    hits = sq.class_time_range_hittest()
    assert hits.ranges == []
    assert hits.hit_test(115) is False
    assert hits.add_time_range(101, 131) is None
    hits.add_time_range(begin=1201, end=1231)
    assert [(w.begin, w.end) for w in hits.ranges] == [(101, 131), (1201, 1231)]
    assert all(type(w) is sq.class_time_range for w in hits.ranges)
    assert (hits.hit_test(115), hits.hit_test(1225), hits.hit_test(mmdd=615)) == (True, True, False)


@pytest.mark.parametrize("opened, now, days", [
    (20180228, 20180301, 1), (20160228, 20160301, 2), (20171231, 20180101, 1),
    (20171231, 20171231, 0), (20171231, 20171230, -1), (20000101, 20200101, 7305),
])
def test_open_days(opened, now, days):
    position = sq.class_stock_position("600000", opened, 10.5, 100)
    assert position.get_open_days(now) == days
    assert position.get_open_days(now=now) == days


@pytest.mark.parametrize("opened, now, error", [
    (20171301, 20180101, ValueError), (20170100, 20180101, ValueError), (20170229, 20180101, ValueError),
    (20180101, 20170229, ValueError), (20180101.0, 20180102, TypeError), (20180101, "20180102", TypeError),
])
def test_open_days_errors(opened, now, error):
    with pytest.raises(error):
        sq.class_stock_position("600000", opened, 10.5, 100).get_open_days(now)


def test_position_keeps_what_it_is_given():
    position = sq.class_stock_position(id="000001", datetime=20200102, price="9.9", number=None)
    assert vars(position) == {"id": "000001", "datetime": 20200102, "price": "9.9", "number": None}


def test_module_imports_its_helpers():
    import common.corekit
    import common.define
    assert sq.corekit is common.corekit and sq.define is common.define
