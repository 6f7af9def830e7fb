import datetime
import inspect
import time

import pytest

import qelt
from qelt import (
    QELTCacheBackendType,
    QELTCacheConfig,
    QELTCachedValue,
    QELTCacheEvent,
    QELTCacheManager,
    QELTCachePolicy,
    QELTCacheStats,
)

U64_MAX = 2**64 - 1
TRICKY_TEXTS = [
    "plain",
    "",
    'quote " and backslash \\',
    "line\nfeed\ttab\rreturn",
    "".join(chr(c) for c in range(32)) + "\x7f",
    "caf\u00e9 \u65e5\u672c \U0001f600 e\u0301",
    '{"looks": ["like", "json"]}',
    '"already quoted"',
]


# ---- QELTCacheManager


@pytest.mark.parametrize("text", TRICKY_TEXTS)
def test_manager_round_trips_texts(text):
    m = QELTCacheManager()
    assert m.set(text, text, None) is None
    assert m.get(text) == text
    assert m.exists(text) is True


def test_manager_miss_zero_ttl_and_delete():
    m = QELTCacheManager()
    assert m.get("never") is None
    m.set("k", "v", 0)
    assert m.get("k") is None  # already expired
    assert m.exists("k") is False
    m.set("k", "v", 3600)
    assert m.get("k") == "v"
    m.set("k", "w", U64_MAX)  # saturates instead of wrapping into the past
    assert m.get("k") == "w"
    assert m.delete("k") is True
    assert m.delete("k") is False
    assert m.delete("absent") is False


def test_manager_stats_count_only_hits_and_misses():
    m = QELTCacheManager()
    m.set("a", "1", None)
    m.set("b", "2", None)
    assert m.get("a") == "1"
    assert m.get("b") == "2"
    assert m.get("c") is None
    m.exists("a")
    s = m.stats()
    assert type(s) is QELTCacheStats
    assert (s.hits, s.misses) == (2, 1)
    assert (s.entries, s.memory_usage_bytes, s.avg_hit_rate, s.hit_count, s.miss_count, s.eviction_count) == (
        0, 0, 0.0, 0, 0, 0)
    m.clear()
    assert m.get("a") is None
    assert (m.stats().hits, m.stats().misses) == (2, 2)  # clear keeps the counters
    assert m.stats() is not m.stats()


def test_manager_cleanup_expired_returns_the_count():
    m = QELTCacheManager()
    assert m.cleanup_expired() == 0
    m.set("keep", "v", None)
    m.set("later", "v", 3600)
    for k in ("x", "y", "z"):
        m.set(k, "v", 0)
    assert m.cleanup_expired() == 3
    assert m.cleanup_expired() == 0
    assert m.get("keep") == "v" and m.get("later") == "v"


def test_managers_are_independent():
    a, b = QELTCacheManager(), QELTCacheManager()
    a.set("k", "v", None)
    assert b.get("k") is None


@pytest.mark.parametrize(
    "call,exc,word",
    [
        (lambda m: m.set("k", "v"), TypeError, "ttl_seconds"),
        (lambda m: m.get(b"k"), TypeError, "key"),
        (lambda m: m.get(1), TypeError, "key"),
        (lambda m: m.set("k", b"v", None), TypeError, "value"),
        (lambda m: m.set("k", "v", -1), OverflowError, "ttl_seconds"),
        (lambda m: m.set("k", "v", 2**64), OverflowError, "ttl_seconds"),
        (lambda m: m.set("k", "v", 1.5), TypeError, "ttl_seconds"),
        (lambda m: m.set("k", "v", True), TypeError, "ttl_seconds"),
        (lambda m: m.delete(None), TypeError, "key"),
        (lambda m: m.clear(1), TypeError, ""),
    ],
)
def test_manager_bad_arguments_are_refused_before_anything_runs(call, exc, word):
    m = QELTCacheManager()
    m.set("k", "kept", None)
    with pytest.raises(exc, match=word):
        call(m)
    assert m.get("k") == "kept"
    assert m.stats().hits == 1


def test_manager_keyword_arguments_and_signatures():
    m = QELTCacheManager()
    m.set(key="k", value="v", ttl_seconds=None)
    assert m.get(key="k") == "v"
    sigs = {
        "get": "(key)", "set": "(key, value, ttl_seconds)", "delete": "(key)", "exists": "(key)",
        "clear": "()", "stats": "()", "cleanup_expired": "()",
    }
    for name, sig in sigs.items():
        assert str(inspect.signature(getattr(m, name))) == sig
    assert str(inspect.signature(QELTCacheManager)) == "()"
    with pytest.raises(TypeError):
        QELTCacheManager(1)


def test_class_registration():
    for name in ["QELTCacheManager", "QELTCacheConfig", "QELTCacheBackendType", "QELTCachePolicy",
                 "QELTCacheStats", "QELTCachedValue", "QELTCacheEvent"]:
        assert getattr(qelt, name) is getattr(qelt.cache, name)
        assert name in qelt.__all__ and name in qelt.cache.__all__


# ---- QELTCachedValue, QELTCacheStats


def test_cached_value():
    now = int(time.time())
    v = QELTCachedValue("x", 10)
    assert v.value == "x"
    assert now + 10 <= v.expires_at <= int(time.time()) + 10
    assert now <= v.last_accessed <= int(time.time())
    assert v.is_expired() is False
    assert QELTCachedValue("x", 0).is_expired() is True
    forever = QELTCachedValue("x", None)
    assert forever.expires_at is None and forever.is_expired() is False

    v.expires_at = int(time.time())  # the expiry second itself counts as expired
    assert v.is_expired() is True
    v.expires_at = 0  # a past expiry is stored as given
    assert v.expires_at == 0
    v.expires_at = None
    assert v.is_expired() is False
    v.last_accessed = 5
    assert v.touch() is None
    assert v.last_accessed >= now
    v.last_accessed = None
    assert v.last_accessed is None
    v.value = "y"
    assert v.value == "y"

    d = QELTCachedValue.default()
    assert (d.value, d.expires_at) == ("", None)
    assert d.last_accessed >= now
    assert str(inspect.signature(QELTCachedValue)) == "(value, ttl_seconds)"


@pytest.mark.parametrize(
    "call,exc",
    [
        (lambda: QELTCachedValue("x"), TypeError),
        (lambda: QELTCachedValue("x", -1), OverflowError),
        (lambda: QELTCachedValue(b"x", None), TypeError),
    ],
)
def test_cached_value_bad_arguments(call, exc):
    with pytest.raises(exc):
        call()


def test_cached_value_properties_refuse_bad_values_and_deletion():
    v = QELTCachedValue("x", 5)
    before = v.expires_at
    with pytest.raises(OverflowError, match="expires_at"):
        v.expires_at = -1
    with pytest.raises(TypeError, match="value"):
        v.value = 1
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del v.value
    assert (v.value, v.expires_at) == ("x", before)


def test_stats_record():
    for s in (QELTCacheStats(), QELTCacheStats.default_stats()):
        assert (s.hits, s.misses, s.entries, s.memory_usage_bytes, s.hit_count, s.miss_count,
                s.eviction_count) == (0,) * 7
        assert s.avg_hit_rate == 0.0 and type(s.avg_hit_rate) is float
    s = QELTCacheStats()
    s.hits = U64_MAX
    s.avg_hit_rate = 0.75
    s.avg_hit_rate = 1
    assert (s.hits, s.avg_hit_rate) == (U64_MAX, 1.0)
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del s.hits
    with pytest.raises(OverflowError, match="misses"):
        s.misses = -1
    assert s.hits == U64_MAX and s.misses == 0


# ---- QELTCacheEvent


def test_event_base_has_no_constructor():
    with pytest.raises(TypeError):
        QELTCacheEvent()


def test_event_variants():
    inv = QELTCacheEvent.Invalidate("k")
    assert type(inv).__name__ == "QELTCacheEvent_Invalidate"
    assert isinstance(inv, QELTCacheEvent)
    assert inv.key == "k"
    assert QELTCacheEvent.Invalidate.__match_args__ == ("key",)
    match inv:
        case QELTCacheEvent.Invalidate(x):
            assert x == "k"
        case _:
            pytest.fail("no match")

    pat = QELTCacheEvent.InvalidatePattern(pattern="^user:")
    assert pat.pattern == "^user:"
    assert QELTCacheEvent.InvalidatePattern.__match_args__ == ("pattern",)
    match pat:
        case QELTCacheEvent.Invalidate(_):
            pytest.fail("wrong variant")
        case QELTCacheEvent.InvalidatePattern(p):
            assert p == "^user:"

    clear = QELTCacheEvent.Clear()
    assert QELTCacheEvent.Clear.__match_args__ == ()
    assert len(clear) == 0
    with pytest.raises(IndexError, match="^tuple index out of range$"):
        clear[0]
    with pytest.raises(IndexError, match="^tuple index out of range$"):
        clear[5]
    match clear:
        case QELTCacheEvent.Clear():
            pass
        case _:
            pytest.fail("no match")


def test_event_fields_are_read_only_and_classes_closed():
    inv = QELTCacheEvent.Invalidate("k")
    with pytest.raises(AttributeError):
        inv.key = "other"
    assert inv.key == "k"
    with pytest.raises(TypeError):
        QELTCacheEvent.Invalidate(b"k")
    with pytest.raises(TypeError):
        QELTCacheEvent.Clear("x")
    with pytest.raises(TypeError):
        class Sub(QELTCacheEvent):  # noqa: F841
            pass
    with pytest.raises((TypeError, AttributeError)):
        QELTCacheEvent.Invalidate = None
    for name in ("QELTCacheEvent_Invalidate", "QELTCacheEvent_InvalidatePattern", "QELTCacheEvent_Clear"):
        assert not hasattr(qelt, name) and not hasattr(qelt.cache, name)
    assert str(inspect.signature(QELTCacheEvent.Invalidate)) == "(key)"


# ---- QELTCacheConfig, QELTCacheBackendType, QELTCachePolicy


def test_backend_type_enum():
    assert [int(QELTCacheBackendType.Memory), int(QELTCacheBackendType.Redis), int(QELTCacheBackendType.Hybrid)] == [
        0, 1, 2]
    assert repr(QELTCacheBackendType.Redis) == "QELTCacheBackendType.Redis"
    assert QELTCacheBackendType.Memory == QELTCacheBackendType.Memory
    with pytest.raises(TypeError):
        QELTCacheBackendType()
    with pytest.raises(TypeError):
        QELTCacheBackendType(1)
    with pytest.raises((TypeError, AttributeError)):
        QELTCacheBackendType.Memory = None


def test_config_defaults_and_copies():
    for c in (QELTCacheConfig(), QELTCacheConfig.default_config()):
        assert c.enabled is True
        assert (c.default_ttl_secs, c.max_memory_mb, c.cleanup_interval_secs, c.redis_pool_size) == (3600, 512, 300, 10)
        assert c.redis_url == "redis://127.0.0.1:6379"
        assert int(c.backend_type) == 0 and repr(c.backend_type) == "QELTCacheBackendType.Memory"
    c = QELTCacheConfig()
    # Identity-only equality: a value read back is a new object.
    assert c.backend_type != QELTCacheBackendType.Memory
    assert c.backend_type is not c.backend_type
    c.backend_type = QELTCacheBackendType.Redis
    assert int(c.backend_type) == 1
    c.redis_url = ""
    c.redis_pool_size = 0
    c.enabled = False
    c.max_memory_mb = U64_MAX
    assert (c.redis_url, c.redis_pool_size, c.enabled, c.max_memory_mb) == ("", 0, False, U64_MAX)


@pytest.mark.parametrize(
    "field,value,exc",
    [
        ("backend_type", 1, TypeError),
        ("backend_type", None, TypeError),
        ("enabled", 1, TypeError),
        ("default_ttl_secs", -1, OverflowError),
        ("cleanup_interval_secs", 2**64, OverflowError),
        ("redis_url", b"redis://x", TypeError),
    ],
)
def test_config_refuses_bad_values(field, value, exc):
    c = QELTCacheConfig()
    before = repr(getattr(c, field)) if field == "backend_type" else getattr(c, field)
    with pytest.raises(exc, match=field):
        setattr(c, field, value)
    after = repr(getattr(c, field)) if field == "backend_type" else getattr(c, field)
    assert after == before


def test_config_properties_cannot_be_deleted():
    c = QELTCacheConfig()
    for field in ("enabled", "backend_type", "redis_url"):
        with pytest.raises(AttributeError, match="can't delete attribute"):
            delattr(c, field)


def test_policy():
    for p in (QELTCachePolicy(), QELTCachePolicy.default_policy()):
        assert p.ttl == datetime.timedelta(seconds=3600)
        assert p.refresh_on_access is False
        assert p.max_size is None
    p = QELTCachePolicy()
    p.ttl = None
    assert p.ttl is None
    big = datetime.timedelta(days=999999999, seconds=86399, microseconds=999999)
    for d in (datetime.timedelta(0), datetime.timedelta(seconds=1, microseconds=7), big):
        p.ttl = d
        assert p.ttl == d
    p.max_size = 1024
    p.refresh_on_access = True
    assert (p.max_size, p.refresh_on_access) == (1024, True)
    p.max_size = None
    assert p.max_size is None


@pytest.mark.parametrize(
    "field,value,exc",
    [
        ("ttl", datetime.timedelta(seconds=-1), OverflowError),
        ("ttl", datetime.timedelta(microseconds=-1), OverflowError),
        ("ttl", 3600, TypeError),
        ("max_size", -1, OverflowError),
        ("refresh_on_access", 0, TypeError),
    ],
)
def test_policy_refuses_bad_values(field, value, exc):
    p = QELTCachePolicy()
    p.max_size = 7
    before = getattr(p, field)
    with pytest.raises(exc, match=field):
        setattr(p, field, value)
    assert getattr(p, field) == before
    with pytest.raises(AttributeError, match="can't delete attribute"):
        delattr(p, field)


def test_policy_ttl_is_a_copy():
    p = QELTCachePolicy()
    t = p.ttl
    p.ttl = datetime.timedelta(seconds=5)
    assert t == datetime.timedelta(seconds=3600)
    assert p.ttl == datetime.timedelta(seconds=5)


# ---- QELTCacheModule

import select
import socket
import threading
import urllib.parse

from conftest import server_url
from qelt import QELTCacheModule


def _redis_url():
    return server_url("QELT_TEST_REDIS_URL")


def _module_config(backend_type, url):
    c = QELTCacheConfig()
    c.backend_type = backend_type
    c.redis_url = url
    return c


@pytest.fixture
def refused_port():
    """A port bound and never listening: connects to it are refused, and no
    other process can take it while the test runs."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        yield s.getsockname()[1]


def test_module_memory_status_and_config_copies():
    c = QELTCacheConfig()
    c.enabled = False
    m = QELTCacheModule(c)
    assert m.get_cache_manager_status() == "Cache manager initialized with backend: Memory"
    c.redis_url = "changed after construction"
    assert m.config.redis_url == "redis://127.0.0.1:6379"
    assert m.config.enabled is False

    read = m.config
    read.backend_type = QELTCacheBackendType.Hybrid
    assert m.get_cache_manager_status().endswith(": Memory")  # not written back yet
    m.config = read
    assert m.get_cache_manager_status() == "Cache manager initialized with backend: Hybrid"
    read.default_ttl_secs = 1
    assert m.config.default_ttl_secs == 3600
    assert m.config is not m.config

    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.config
    with pytest.raises(TypeError, match="config"):
        m.config = "not a config"
    with pytest.raises(TypeError, match="config"):
        QELTCacheModule(None)
    assert str(inspect.signature(QELTCacheModule)) == "(config)"
    assert qelt.cache.QELTCacheModule is QELTCacheModule


@pytest.mark.parametrize("kind,name", [(QELTCacheBackendType.Redis, "Redis"), (QELTCacheBackendType.Hybrid, "Hybrid")])
def test_module_redis_backends(kind, name):
    m = QELTCacheModule(_module_config(kind, _redis_url()))
    assert m.get_cache_manager_status() == "Cache manager initialized with backend: " + name


@pytest.mark.parametrize("url", ["redis://:pw@127.0.0.1:{port}", "nonsense://{port}"])
def test_module_falls_back_and_still_names_the_configured_type(url, refused_port):
    url = url.format(port=refused_port)
    m = QELTCacheModule(_module_config(QELTCacheBackendType.Redis, url))
    assert m.get_cache_manager_status() == "Cache manager initialized with backend: Redis"
    assert m.config.redis_url == url


@pytest.mark.parametrize("kind", [QELTCacheBackendType.Redis, QELTCacheBackendType.Hybrid])
@pytest.mark.parametrize("template", [
    "redis://127.0.0.1\0elsewhere:{port}/0",
    "redis://:pw\0x@127.0.0.1:{port}/0",
    "redis://127.0.0.1:{port}/0\0",
])
def test_module_falls_back_on_a_url_holding_a_nul_without_connecting(kind, template):
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        url = template.format(port=listener.getsockname()[1])
        m = QELTCacheModule(_module_config(kind, url))
        assert m.get_cache_manager_status().endswith(": " + ("Redis" if kind == QELTCacheBackendType.Redis else "Hybrid"))
        assert m.config.redis_url == url
        # The constructor has returned: a connection it made would be waiting here.
        listener.setblocking(False)
        with pytest.raises(BlockingIOError):
            listener.accept()


def test_module_connect_releases_the_interpreter_lock():
    # The module reaches Redis through a relay run by a Python thread, so it
    # gets Redis's answers only if that thread runs while the constructor
    # waits for them: with the lock held throughout, its first command would
    # go unanswered until the connection's timeout.
    target = urllib.parse.urlsplit(_redis_url())
    answered = threading.Event()
    stop_reading, stop = socket.socketpair()

    def relay(listener):
        if stop_reading in select.select([listener, stop_reading], [], [])[0]:
            return
        client, _ = listener.accept()
        with client, socket.create_connection((target.hostname, target.port)) as server:
            peers = {client: server, server: client}
            while True:
                ready, _, _ = select.select([client, server, stop_reading], [], [])
                if stop_reading in ready:
                    return
                for source in ready:
                    data = source.recv(65536)
                    if not data:
                        return
                    if source is server:
                        answered.set()  # before the module can have it
                    peers[source].sendall(data)

    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        credentials = target.netloc.rpartition("@")[0]
        address = f"127.0.0.1:{listener.getsockname()[1]}"
        url = target._replace(netloc=f"{credentials}@{address}" if credentials else address).geturl()
        t = threading.Thread(target=relay, args=(listener,))
        t.start()
        try:
            m = QELTCacheModule(_module_config(QELTCacheBackendType.Redis, url))
            relayed = answered.is_set()
        finally:
            stop.send(b"x")
            t.join()
            stop.close()
            stop_reading.close()
    assert relayed
    assert m.get_cache_manager_status().endswith(": Redis")
