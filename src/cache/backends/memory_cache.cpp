#include "cache/backends/memory_cache.hpp"

#include <array>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/seeded_hash.hpp"

namespace qelt {
namespace {

using Map = QELTSeededMap<QELTCachedValue>;

constexpr std::size_t kShards = 16;

struct alignas(64) Shard {
    mutable std::shared_mutex mutex;
    Map map;
};

}  // namespace

struct QELTMemoryCache::Impl {
    // A key of its own per cache, so callers who choose keys cannot force
    // collisions into one bucket or shard.
    QELTSeededHash hash = QELTSeededHash::with_fresh_key();
    std::array<Shard, kShards> shards;

    Impl() {
        for (auto& s : shards) s.map = Map(0, hash);
    }

    Shard& shard_of(std::string_view key) {
        // The top bits pick the shard; the map's buckets use the low ones.
        return shards[hash(key) >> (64 - 4)];
    }

    // Removes the key's entry if it is still expired under the write lock, so
    // a value stored since the caller's test is never lost.
    static void remove_if_expired(Shard& s, std::string_view key) {
        std::unique_lock lk(s.mutex);
        auto it = s.map.find(key);
        if (it != s.map.end() && it->second.is_expired()) s.map.erase(it);
    }
};

static_assert(kShards == 16, "shard_of takes four bits");

QELTMemoryCache::QELTMemoryCache() : impl_(std::make_unique<Impl>()) {}
QELTMemoryCache::~QELTMemoryCache() = default;

QELTResult<std::optional<std::string>> QELTMemoryCache::get(std::string_view key) {
    Shard& s = impl_->shard_of(key);
    {
        std::shared_lock lk(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end()) {
            misses_.fetch_add(1, std::memory_order_relaxed);
            return std::optional<std::string>{};
        }
        if (!it->second.is_expired()) {
            hits_.fetch_add(1, std::memory_order_relaxed);
            return std::optional<std::string>(it->second.value);
        }
    }
    Impl::remove_if_expired(s, key);
    misses_.fetch_add(1, std::memory_order_relaxed);
    return std::optional<std::string>{};
}

QELTStatus QELTMemoryCache::set(std::string_view key, std::string value, std::optional<std::uint64_t> ttl_seconds) {
    auto entry = QELTCachedValue::create(std::move(value), ttl_seconds);
    Shard& s = impl_->shard_of(key);
    std::unique_lock lk(s.mutex);
    auto it = s.map.find(key);
    if (it != s.map.end())
        it->second = std::move(entry);
    else
        s.map.emplace(std::string(key), std::move(entry));
    return {};
}

QELTResult<bool> QELTMemoryCache::remove(std::string_view key) {
    Shard& s = impl_->shard_of(key);
    std::unique_lock lk(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    s.map.erase(it);
    return true;
}

QELTStatus QELTMemoryCache::clear() {
    for (auto& s : impl_->shards) {
        std::unique_lock lk(s.mutex);
        s.map.clear();
    }
    return {};
}

QELTCacheStats QELTMemoryCache::stats() {
    QELTCacheStats st;
    st.hits = hits_.load(std::memory_order_relaxed);
    st.misses = misses_.load(std::memory_order_relaxed);
    return st;
}

QELTResult<std::size_t> QELTMemoryCache::cleanup_expired() {
    std::size_t count = 0;
    for (auto& s : impl_->shards) {
        std::unique_lock lk(s.mutex);
        const std::uint64_t now = cache_now();
        for (auto it = s.map.begin(); it != s.map.end();) {
            if (it->second.is_expired_at(now)) {
                it = s.map.erase(it);
                ++count;
            } else {
                ++it;
            }
        }
    }
    return count;
}

bool QELTMemoryCache::exists(std::string_view key) {
    Shard& s = impl_->shard_of(key);
    {
        std::shared_lock lk(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end()) return false;
        if (!it->second.is_expired()) return true;
    }
    Impl::remove_if_expired(s, key);
    return false;
}

std::optional<QELTCachedValue> QELTMemoryCache::peek(std::string_view key) const {
    Shard& s = impl_->shard_of(key);
    std::shared_lock lk(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
}

QELTResult<std::vector<std::string>> QELTMemoryCache::keys() {
    std::vector<std::string> out;
    for (auto& s : impl_->shards) {
        std::shared_lock lk(s.mutex);
        for (const auto& [k, v] : s.map) out.push_back(k);
    }
    return out;
}

}  // namespace qelt
