// The cache contract every backend sits behind, and its two records.
//
// Operations are synchronous and thread-safe: a backend that waits on a
// server blocks the calling thread with a bound of its own, and callers
// release the interpreter lock around such waits. Keys and values are UTF-8
// texts that the contract neither interprets nor encodes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace qelt {

// Whole seconds since the Unix epoch now; a clock before the epoch reads as 0.
std::uint64_t cache_now();

// One stored entry with its expiry times.
struct QELTCachedValue {
    std::string value;
    std::optional<std::uint64_t> expires_at;     // expired from this second on; none: never
    std::optional<std::uint64_t> last_accessed;  // set on creation and by touch() only

    // `now + ttl_seconds` saturates at the 64-bit maximum.
    static QELTCachedValue create(std::string value, std::optional<std::uint64_t> ttl_seconds);
    static QELTCachedValue create_at(std::string value, std::optional<std::uint64_t> ttl_seconds, std::uint64_t now);
    // Empty value, no expiry, accessed now.
    static QELTCachedValue make_default();

    void touch() { last_accessed = cache_now(); }
    bool is_expired() const { return is_expired_at(cache_now()); }
    bool is_expired_at(std::uint64_t now) const { return expires_at && now >= *expires_at; }
};

// Statistics of one backend; a field the backend does not fill stays 0.
struct QELTCacheStats {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::uint64_t entries = 0;
    std::uint64_t memory_usage_bytes = 0;
    double avg_hit_rate = 0.0;  // a fraction, 0.0 to 1.0
    std::uint64_t hit_count = 0;
    std::uint64_t miss_count = 0;
    std::uint64_t eviction_count = 0;
};

class QELTCache {
public:
    virtual ~QELTCache() = default;

    // The eight operations each backend supplies.
    virtual QELTResult<std::optional<std::string>> get(std::string_view key) = 0;
    // Replaces any earlier value; with `ttl_seconds` the entry expires that
    // many seconds after the call, without it never.
    virtual QELTStatus set(std::string_view key, std::string value, std::optional<std::uint64_t> ttl_seconds) = 0;
    virtual QELTResult<bool> remove(std::string_view key) = 0;  // true when an entry was removed
    virtual QELTStatus clear() = 0;
    virtual QELTCacheStats stats() = 0;
    virtual QELTResult<std::size_t> cleanup_expired() = 0;
    virtual bool exists(std::string_view key) = 0;
    virtual QELTResult<std::vector<std::string>> keys() = 0;

    // Shared definitions on top of the eight: one backend call per key, in
    // the order given, stopping at the first error (earlier steps stay done).
    QELTResult<std::vector<std::optional<std::string>>> get_multi(const std::vector<std::string>& keys);
    QELTStatus set_multi(const std::vector<std::pair<std::string, std::string>>& items,
                         std::optional<std::uint64_t> ttl_seconds);
    QELTResult<std::size_t> delete_multi(const std::vector<std::string>& keys);
    std::vector<bool> exists_multi(const std::vector<std::string>& keys);
    // Deletes the listed keys in which the regular expression `pattern` finds
    // a match (unanchored; `^`/`$` bind at the key's ends). The pattern is
    // compiled only after `keys` succeeded; one that does not compile gives
    // Other "Invalid pattern: " + the engine's text.
    QELTResult<std::size_t> delete_by_pattern(std::string_view pattern);
};

}  // namespace qelt
