// Settings of the cache module, the backend choice, and a per-entry policy
// record. Plain values; only `backend_type` and `redis_url` steer anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qelt {

enum class QELTCacheBackendType : std::uint8_t { Memory = 0, Redis = 1, Hybrid = 2 };

// The member's bare name: "Memory", "Redis", "Hybrid".
const char* backend_type_name(QELTCacheBackendType type);

struct QELTCacheConfig {
    bool enabled = true;
    std::uint64_t default_ttl_secs = 3600;
    std::uint64_t max_memory_mb = 512;
    std::uint64_t cleanup_interval_secs = 300;
    QELTCacheBackendType backend_type = QELTCacheBackendType::Memory;
    std::string redis_url = "redis://127.0.0.1:6379";
    std::uint64_t redis_pool_size = 10;
};

// A non-negative span of time: whole seconds and the nanoseconds beyond them.
struct QELTCacheDuration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;  // below 1e9
};

struct QELTCachePolicy {
    std::optional<QELTCacheDuration> ttl = QELTCacheDuration{3600, 0};
    bool refresh_on_access = false;
    std::optional<std::uint64_t> max_size;  // bytes
};

}  // namespace qelt
