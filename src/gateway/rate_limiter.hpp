// Rate-limit settings and the token-bucket limiter record. The limiter keeps
// its settings and a bucket table; admission by rate is not performed here.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/lock.hpp"
#include "core/seeded_hash.hpp"

namespace qelt {

struct QELTRateLimitConfig {
    std::uint32_t requests_per_second = 10;
    std::uint32_t burst_size = 20;
    std::uint64_t window_seconds = 60;

    static QELTRateLimitConfig py_new_with_values(std::uint32_t requests_per_second, std::uint32_t burst_size,
                                                  std::uint64_t window_seconds) {
        return {requests_per_second, burst_size, window_seconds};
    }
};

// A snapshot handed to monitoring code; set only when built.
struct RateLimitStats {
    std::uint64_t current_tokens = 0;
    std::uint64_t total_requests = 0;
};

// One key's bucket.
struct QELTTokenBucket {
    std::uint64_t tokens = 0;
    std::chrono::steady_clock::time_point last_refill{};
};

class QELTRateLimiter {
public:
    using BucketMap = QELTSeededMap<std::shared_ptr<QELTTokenBucket>>;

    explicit QELTRateLimiter(QELTRateLimitConfig config) : config_(config) {}

    const QELTRateLimitConfig& config() const { return config_; }
    RwLock<BucketMap>& buckets() { return buckets_; }
    const RwLock<BucketMap>& buckets() const { return buckets_; }

private:
    QELTRateLimitConfig config_;
    RwLock<BucketMap> buckets_;
};

// Sliding-window variant: registered for Python, never built by the system.
struct QELTSlidingWindowRateLimiter {
    QELTRateLimitConfig config;
};

}  // namespace qelt
