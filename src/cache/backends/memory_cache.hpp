// The in-process backend: a sharded concurrent map from key to entry, with
// read counters beside it. No size limit, no eviction, no background work:
// expired entries leave when a read or presence test meets them, or through
// cleanup_expired. Never reports an error.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "cache/cache.hpp"

namespace qelt {

class QELTMemoryCache final : public QELTCache {
public:
    QELTMemoryCache();
    ~QELTMemoryCache() override;
    QELTMemoryCache(const QELTMemoryCache&) = delete;
    QELTMemoryCache& operator=(const QELTMemoryCache&) = delete;

    QELTResult<std::optional<std::string>> get(std::string_view key) override;
    QELTStatus set(std::string_view key, std::string value, std::optional<std::uint64_t> ttl_seconds) override;
    QELTResult<bool> remove(std::string_view key) override;
    QELTStatus clear() override;
    // Only hits and misses are counted; every other figure stays 0.
    QELTCacheStats stats() override;
    QELTResult<std::size_t> cleanup_expired() override;
    bool exists(std::string_view key) override;
    // Every key held, expired entries included, in no defined order.
    QELTResult<std::vector<std::string>> keys() override;

    // A copy of the stored entry, expired or not, without counting a read.
    std::optional<QELTCachedValue> peek(std::string_view key) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::atomic<std::uint64_t> hits_{0};
    std::atomic<std::uint64_t> misses_{0};
};

}  // namespace qelt
