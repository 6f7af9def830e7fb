// Cache: entry and statistics records, the manager over an in-process
// backend, invalidation event values, configuration records.
#include "py/bind_cache.hpp"

#include "cache/backends/memory_cache.hpp"
#include "cache/cache_config.hpp"
#include "cache/cache_manager.hpp"
#include "cache/cache_module.hpp"
#include "py/toolkit.hpp"

// After Python.h, which the toolkit brings in.
#include <datetime.h>

namespace qelt::py {

// A time-to-live crosses as a datetime.timedelta; a negative one is refused.
template <>
struct Conv<QELTCacheDuration> {
    static QELTCacheDuration from_py(PyObject* obj, const char* name) {
        if (!PyDelta_Check(obj)) raise_arg(PyExc_TypeError, name, "expected timedelta, got " + type_name(obj));
        const int days = PyDateTime_DELTA_GET_DAYS(obj);
        if (days < 0) raise_arg(PyExc_OverflowError, name, "negative timedelta cannot be converted to a duration");
        QELTCacheDuration d;
        d.secs =
            static_cast<std::uint64_t>(days) * 86400u + static_cast<std::uint64_t>(PyDateTime_DELTA_GET_SECONDS(obj));
        d.nanos = static_cast<std::uint32_t>(PyDateTime_DELTA_GET_MICROSECONDS(obj)) * 1000u;
        return d;
    }
    static PyObject* to_py(const QELTCacheDuration& d) {
        const std::uint64_t days = d.secs / 86400u;
        if (days > 999999999u) raise(PyExc_OverflowError, "duration too large for a timedelta");
        return check(PyDelta_FromDSU(static_cast<int>(days), static_cast<int>(d.secs % 86400u),
                                     static_cast<int>(d.nanos / 1000u)));
    }
};

namespace {

constexpr std::string_view kCacheError = "Cache error: ";

// ---- QELTCachedValue

QELTCachedValue make_cached(std::string value, std::optional<std::uint64_t> ttl_seconds) {
    return QELTCachedValue::create(std::move(value), ttl_seconds);
}
QELTCachedValue cached_default() { return QELTCachedValue::make_default(); }
bool cached_is_expired(const QELTCachedValue& v) { return v.is_expired(); }
void cached_touch(QELTCachedValue& v) { v.touch(); }
std::string cached_value(const QELTCachedValue& v) { return v.value; }
void set_cached_value(QELTCachedValue& v, std::string s) { v.value = std::move(s); }
std::optional<std::uint64_t> cached_expires_at(const QELTCachedValue& v) { return v.expires_at; }
void set_cached_expires_at(QELTCachedValue& v, std::optional<std::uint64_t> t) { v.expires_at = t; }
std::optional<std::uint64_t> cached_last_accessed(const QELTCachedValue& v) { return v.last_accessed; }
void set_cached_last_accessed(QELTCachedValue& v, std::optional<std::uint64_t> t) { v.last_accessed = t; }

// ---- QELTCacheStats

QELTCacheStats make_stats() { return {}; }
QELTCacheStats default_stats() { return {}; }

template <auto M>
auto stats_field(const QELTCacheStats& s) {
    return s.*M;
}
template <auto M>
void set_stats_field(QELTCacheStats& s, std::decay_t<decltype(std::declval<QELTCacheStats>().*M)> v) {
    s.*M = v;
}

template <auto M>
void stats_property(Class<QELTCacheStats>& cls, const char* name) {
    cls.property<&stats_field<M>, &set_stats_field<M>>(name);
}

// ---- QELTCacheManager: each method runs through the per-call runtime and
// turns a backend error into RuntimeError "Cache error: " + its text.

PyCacheManager make_manager() { return {std::make_shared<QELTCacheManager>(std::make_shared<QELTMemoryCache>())}; }

std::optional<std::string> manager_get(PyCacheManager& self, std::string key) {
    return unwrap(block_on([&] { return self.part->get(key); }), kCacheError);
}
void manager_set(PyCacheManager& self, std::string key, std::string value, std::optional<std::uint64_t> ttl_seconds) {
    unwrap(block_on([&] { return self.part->set(key, value, ttl_seconds); }), kCacheError);
}
bool manager_delete(PyCacheManager& self, std::string key) {
    return unwrap(block_on([&] { return self.part->remove(key); }), kCacheError);
}
bool manager_exists(PyCacheManager& self, std::string key) {
    return block_on([&] { return self.part->exists(key); });
}
void manager_clear(PyCacheManager& self) {
    unwrap(block_on([&] { return self.part->clear(); }), kCacheError);
}
QELTCacheStats manager_stats(PyCacheManager& self) {
    return block_on([&] { return self.part->stats(); });
}
std::uint64_t manager_cleanup_expired(PyCacheManager& self) {
    return unwrap(block_on([&] { return self.part->cleanup_expired(); }), kCacheError);
}

// ---- QELTCacheEvent and its variant classes

QELTCacheEvent make_invalidate(std::string key) { return QELTCacheEvent::invalidate(std::move(key)); }
QELTCacheEvent make_invalidate_pattern(std::string pattern) {
    return QELTCacheEvent::invalidate_pattern(std::move(pattern));
}
QELTCacheEvent make_clear() { return QELTCacheEvent::clear(); }
std::string event_text(const QELTCacheEvent& e) { return e.text; }

Py_ssize_t empty_len(PyObject*) { return 0; }
PyObject* empty_item(PyObject*, Py_ssize_t) {
    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
    return nullptr;
}
PyObject* empty_subscript(PyObject*, PyObject* key) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        uint_from_py(key, "idx", std::numeric_limits<std::uint64_t>::max());
        raise(PyExc_IndexError, "tuple index out of range");
    });
}

PyTypeObject* finish_variant(Class<QELTCacheEvent>& cls, const char* field) {
    PyTypeObject* t = cls.finish(/*bind_type=*/false);
    Ref match(check(PyTuple_New(field ? 1 : 0)));
    if (field) PyTuple_SET_ITEM(match.get(), 0, str_lossy(field));
    set_class_attr(t, "__match_args__", match.release());
    freeze(t);
    return t;
}

// ---- QELTCacheConfig

QELTCacheConfig make_config() { return {}; }
QELTCacheConfig default_config() { return {}; }

template <auto M>
auto config_field(const QELTCacheConfig& c) {
    return c.*M;
}
template <auto M>
void set_config_field(QELTCacheConfig& c, std::decay_t<decltype(std::declval<QELTCacheConfig>().*M)> v) {
    c.*M = std::move(v);
}

// ---- QELTCachePolicy

QELTCachePolicy make_policy() { return {}; }
QELTCachePolicy default_policy() { return {}; }
std::optional<QELTCacheDuration> policy_ttl(const QELTCachePolicy& p) { return p.ttl; }
void set_policy_ttl(QELTCachePolicy& p, std::optional<QELTCacheDuration> v) { p.ttl = v; }
bool policy_refresh(const QELTCachePolicy& p) { return p.refresh_on_access; }
void set_policy_refresh(QELTCachePolicy& p, bool v) { p.refresh_on_access = v; }
std::optional<std::uint64_t> policy_max_size(const QELTCachePolicy& p) { return p.max_size; }
void set_policy_max_size(QELTCachePolicy& p, std::optional<std::uint64_t> v) { p.max_size = v; }

// ---- QELTCacheModule

// A Redis-based backend connects here (a bounded wait): the interpreter lock
// is released for it so other Python threads keep running.
QELTCacheModule make_module(QELTCacheConfig config) {
    auto outcome =
        without_gil([&] { return block_on_new_runtime([&] { return QELTCacheModule::create(std::move(config)); }); });
    if (!outcome.ok()) raise_runtime("Failed to create runtime: " + outcome.failure());
    return std::move(outcome.value());
}
QELTCacheConfig module_config(const QELTCacheModule& m) { return m.config; }
void set_module_config(QELTCacheModule& m, QELTCacheConfig c) { m.config = std::move(c); }
std::string module_status(const QELTCacheModule& m) { return m.status(); }

void define(TypeRegistry& reg) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw PyErrorSet{};

    reg.add(Class<QELTCachedValue>("QELTCachedValue",
                                   "QELTCachedValue(value, ttl_seconds)\n--\n\n"
                                   "A cached value with its expiry time.\n\n"
                                   "ttl_seconds: seconds from now until the value expires, or None for never.")
                .init<&make_cached>()
                .static_method<&cached_default>("default()\n--\n\nAn empty value that never expires.")
                .method<&cached_is_expired>("is_expired($self)\n--\n\nTrue once the current time reaches expires_at.")
                .method<&cached_touch>("touch($self)\n--\n\nSets last_accessed to the current time.")
                .property<&cached_value, &set_cached_value>("value")
                .property<&cached_expires_at, &set_cached_expires_at>("expires_at")
                .property<&cached_last_accessed, &set_cached_last_accessed>("last_accessed")
                .finish());

    Class<QELTCacheStats> stats("QELTCacheStats", "QELTCacheStats()\n--\n\nCache statistics.");
    stats.init<&make_stats>().static_method<&default_stats>("default_stats()\n--\n\nStatistics with every figure 0.");
    stats_property<&QELTCacheStats::hits>(stats, "hits");
    stats_property<&QELTCacheStats::misses>(stats, "misses");
    stats_property<&QELTCacheStats::entries>(stats, "entries");
    stats_property<&QELTCacheStats::memory_usage_bytes>(stats, "memory_usage_bytes");
    stats_property<&QELTCacheStats::avg_hit_rate>(stats, "avg_hit_rate");
    stats_property<&QELTCacheStats::hit_count>(stats, "hit_count");
    stats_property<&QELTCacheStats::miss_count>(stats, "miss_count");
    stats_property<&QELTCacheStats::eviction_count>(stats, "eviction_count");
    reg.add(stats.finish());

    reg.add(
        Class<PyCacheManager>("QELTCacheManager", "QELTCacheManager()\n--\n\nCache manager over an in-process backend.")
            .init<&make_manager>()
            .method<&manager_get>("get($self, key)\n--\n\n")
            .method<&manager_set>("set($self, key, value, ttl_seconds)\n--\n\n")
            .method<&manager_delete>("delete($self, key)\n--\n\n")
            .method<&manager_exists>("exists($self, key)\n--\n\n")
            .method<&manager_clear>("clear($self)\n--\n\n")
            .method<&manager_stats>("stats($self)\n--\n\n")
            .method<&manager_cleanup_expired>("cleanup_expired($self)\n--\n\n")
            .finish());

    Class<QELTCacheEvent> event("QELTCacheEvent", "Cache invalidation event.");
    event.subclassable();
    PyTypeObject* base = event.finish();
    Class<QELTCacheEvent> invalidate("QELTCacheEvent_Invalidate", "QELTCacheEvent_Invalidate(key)\n--\n\n");
    invalidate.base(base).init<&make_invalidate>().readonly<&event_text>("key");
    Class<QELTCacheEvent> pattern("QELTCacheEvent_InvalidatePattern",
                                  "QELTCacheEvent_InvalidatePattern(pattern)\n--\n\n");
    pattern.base(base).init<&make_invalidate_pattern>().readonly<&event_text>("pattern");
    Class<QELTCacheEvent> clear("QELTCacheEvent_Clear", "QELTCacheEvent_Clear()\n--\n\n");
    clear.base(base)
        .init<&make_clear>()
        .slot(Py_sq_length, reinterpret_cast<void*>(&empty_len))
        .slot(Py_sq_item, reinterpret_cast<void*>(&empty_item))
        .slot(Py_mp_subscript, reinterpret_cast<void*>(&empty_subscript));
    set_class_attr(base, "Invalidate", reinterpret_cast<PyObject*>(finish_variant(invalidate, "key")));
    set_class_attr(base, "InvalidatePattern", reinterpret_cast<PyObject*>(finish_variant(pattern, "pattern")));
    set_class_attr(base, "Clear", reinterpret_cast<PyObject*>(finish_variant(clear, nullptr)));
    freeze(base);  // final from here on: the variants are its only subclasses
    reg.add(base);

    reg.add(Enum<QELTCacheBackendType>("QELTCacheBackendType", "Cache backend type.")
                .value("Memory", QELTCacheBackendType::Memory)
                .value("Redis", QELTCacheBackendType::Redis)
                .value("Hybrid", QELTCacheBackendType::Hybrid)
                .finish());

    reg.add(
        Class<QELTCacheConfig>("QELTCacheConfig", "QELTCacheConfig()\n--\n\nCache configuration.")
            .init<&make_config>()
            .static_method<&default_config>("default_config()\n--\n\nThe default cache configuration.")
            .property<&config_field<&QELTCacheConfig::enabled>, &set_config_field<&QELTCacheConfig::enabled>>("enabled")
            .property<&config_field<&QELTCacheConfig::default_ttl_secs>,
                      &set_config_field<&QELTCacheConfig::default_ttl_secs>>("default_ttl_secs")
            .property<&config_field<&QELTCacheConfig::max_memory_mb>,
                      &set_config_field<&QELTCacheConfig::max_memory_mb>>("max_memory_mb")
            .property<&config_field<&QELTCacheConfig::cleanup_interval_secs>,
                      &set_config_field<&QELTCacheConfig::cleanup_interval_secs>>("cleanup_interval_secs")
            .property<&config_field<&QELTCacheConfig::backend_type>, &set_config_field<&QELTCacheConfig::backend_type>>(
                "backend_type")
            .property<&config_field<&QELTCacheConfig::redis_url>, &set_config_field<&QELTCacheConfig::redis_url>>(
                "redis_url")
            .property<&config_field<&QELTCacheConfig::redis_pool_size>,
                      &set_config_field<&QELTCacheConfig::redis_pool_size>>("redis_pool_size")
            .finish());

    reg.add(Class<QELTCacheModule>("QELTCacheModule",
                                   "QELTCacheModule(config)\n--\n\n"
                                   "Cache module: a cache manager on the backend the configuration names "
                                   "(memory when a Redis-based backend cannot be created).")
                .init<&make_module>()
                .property<&module_config, &set_module_config>("config")
                .method<&module_status>("get_cache_manager_status($self)\n--\n\n"
                                        "Names the configured backend type.")
                .finish());

    reg.add(Class<QELTCachePolicy>("QELTCachePolicy", "QELTCachePolicy()\n--\n\nPer-entry cache policy.")
                .init<&make_policy>()
                .static_method<&default_policy>("default_policy()\n--\n\nThe default cache policy.")
                .property<&policy_ttl, &set_policy_ttl>("ttl")
                .property<&policy_refresh, &set_policy_refresh>("refresh_on_access")
                .property<&policy_max_size, &set_policy_max_size>("max_size")
                .finish());
}

}  // namespace

QELT_PY_AREA(cache, 100, define);

}  // namespace qelt::py
