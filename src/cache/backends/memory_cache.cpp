#include "cache/backends/memory_cache.hpp"

#include <array>
#include <cstring>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <unordered_map>

namespace qelt {
namespace {

// SipHash-1-3 with a per-map random key, so callers who choose keys cannot
// force collisions into one bucket.
class SeededHash {
public:
    using is_transparent = void;

    SeededHash() = default;
    SeededHash(std::uint64_t k0, std::uint64_t k1) : k0_(k0), k1_(k1) {}

    static SeededHash random() {
        std::random_device rd;
        const std::uint64_t k0 = (std::uint64_t{rd()} << 32) | rd();
        const std::uint64_t k1 = (std::uint64_t{rd()} << 32) | rd();
        return {k0, k1};
    }

    std::size_t operator()(std::string_view s) const noexcept { return static_cast<std::size_t>(sip13(s)); }

private:
    static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

    static void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }

    std::uint64_t sip13(std::string_view s) const noexcept {
        std::uint64_t v0 = k0_ ^ 0x736f6d6570736575ULL;
        std::uint64_t v1 = k1_ ^ 0x646f72616e646f6dULL;
        std::uint64_t v2 = k0_ ^ 0x6c7967656e657261ULL;
        std::uint64_t v3 = k1_ ^ 0x7465646279746573ULL;
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        const std::size_t n = s.size();
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            std::uint64_t m;
            std::memcpy(&m, p + i, 8);  // little-endian hosts only matter for distribution
            v3 ^= m;
            round(v0, v1, v2, v3);
            v0 ^= m;
        }
        std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
        for (std::size_t j = 0; i + j < n; ++j) last |= std::uint64_t{p[i + j]} << (8 * j);
        v3 ^= last;
        round(v0, v1, v2, v3);
        v0 ^= last;
        v2 ^= 0xff;
        round(v0, v1, v2, v3);
        round(v0, v1, v2, v3);
        round(v0, v1, v2, v3);
        return v0 ^ v1 ^ v2 ^ v3;
    }

    std::uint64_t k0_ = 0;
    std::uint64_t k1_ = 0;
};

struct KeyEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

using Map = std::unordered_map<std::string, QELTCachedValue, SeededHash, KeyEq>;

constexpr std::size_t kShards = 16;

struct alignas(64) Shard {
    mutable std::shared_mutex mutex;
    Map map;
};

}  // namespace

struct QELTMemoryCache::Impl {
    SeededHash hash = SeededHash::random();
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
