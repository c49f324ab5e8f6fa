"""The Redis client kv_cache."""
import pytest
import redis

import kv_cache
from support import kv_cache as kv_cache_pkg


@pytest.fixture
def client(unique_name):
    c = kv_cache.RedisClient()
    yield c, unique_name + ":"
    keys = c.db.keys(unique_name + ":*")
    if keys:
        c.db.delete(*keys)


def test_settings_and_defaults(monkeypatch):
    assert kv_cache is kv_cache_pkg
    assert (kv_cache.REDIS_HOST, kv_cache.REDIS_PORT, kv_cache.REDIS_PASSWORD) == (
        "127.0.0.1", 6379, None)
    monkeypatch.setattr(kv_cache, "REDIS_PORT", 1)  # defaults were fixed at import
    kwargs = kv_cache.RedisClient().db.connection_pool.connection_kwargs
    assert (kwargs["host"], kwargs["port"], kwargs["decode_responses"]) == ("127.0.0.1", 6379, True)


def test_given_host_and_port_build_the_pool():
    c = kv_cache.RedisClient("127.0.0.1", 1)
    kwargs = c.db.connection_pool.connection_kwargs
    assert (kwargs["host"], kwargs["port"]) == ("127.0.0.1", 1)
    with pytest.raises(redis.exceptions.ConnectionError):
        c.get("anything")
    assert kv_cache.RedisClient(port=6379).db.connection_pool is not \
        kv_cache.RedisClient().db.connection_pool


def test_values_come_back_as_text(client):
    c, p = client
    assert c.set(p + "k", 1.5) is True
    assert c.get(name=p + "k") == "1.5"
    assert c.get(p + "missing") is None
    assert c.exists(p + "k") == 1 and c.exists(p + "missing") == 0


def test_hash_operations(client):
    c, p = client
    h = p + "h"
    assert c.hgetall(h) == {}
    assert c.hmset(h, {"a": 1, "b": "二"})
    assert c.hset(h, "c", 3) == 1 and c.hset(h, "c", 4) == 0
    assert c.hget(h, "b") == "二" and c.hget(h, "zz") is None
    assert c.hmget(h, ["a", "missing", "c"]) == ["1", None, "4"]
    assert c.hgetall(h) == {"a": "1", "b": "二", "c": "4"}
    assert c.hexists(h, "a") and not c.hexists(h, "zz")


def test_wrong_kind_of_key_raises(client):
    c, p = client
    c.set(p + "plain", "v")
    with pytest.raises(redis.exceptions.ResponseError):
        c.hget(p + "plain", "f")


def test_main_prints_keys_then_four_values(client, capsys):
    c, p = client
    c.set(p + "seen", "1")
    kv_cache.main()
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 5
    assert lines[0].startswith("[") and repr(p + "seen") in lines[0]
    expected = [str(c.get(k)) for k in ("COMMISSION", "SUBSCRIPTION_FEE", "STAMP_TAX", "ARBITRAGE")]
    assert lines[1:] == expected
