#include "cache/cache.hpp"

#include <re2/re2.h>

#include <limits>

#include "core/clock.hpp"

namespace qelt {

std::uint64_t cache_now() { return since_epoch_clamped<std::chrono::seconds>(std::chrono::system_clock::now()); }

QELTCachedValue QELTCachedValue::create_at(std::string value, std::optional<std::uint64_t> ttl_seconds,
                                           std::uint64_t now) {
    QELTCachedValue v;
    v.value = std::move(value);
    if (ttl_seconds) {
        constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
        v.expires_at = *ttl_seconds > kMax - now ? kMax : now + *ttl_seconds;
    }
    v.last_accessed = now;
    return v;
}

QELTCachedValue QELTCachedValue::create(std::string value, std::optional<std::uint64_t> ttl_seconds) {
    return create_at(std::move(value), ttl_seconds, cache_now());
}

QELTCachedValue QELTCachedValue::make_default() {
    QELTCachedValue v;
    v.last_accessed = cache_now();
    return v;
}

QELTResult<std::vector<std::optional<std::string>>> QELTCache::get_multi(const std::vector<std::string>& keys) {
    std::vector<std::optional<std::string>> out;
    out.reserve(keys.size());
    for (const auto& key : keys) {
        auto r = get(key);
        if (!r.ok()) return std::move(r).error();
        out.push_back(std::move(r).value());
    }
    return out;
}

QELTStatus QELTCache::set_multi(const std::vector<std::pair<std::string, std::string>>& items,
                                std::optional<std::uint64_t> ttl_seconds) {
    for (const auto& [key, value] : items) {
        auto r = set(key, value, ttl_seconds);
        if (!r.ok()) return r;
    }
    return {};
}

QELTResult<std::size_t> QELTCache::delete_multi(const std::vector<std::string>& keys) {
    std::size_t count = 0;
    for (const auto& key : keys) {
        auto r = remove(key);
        if (!r.ok()) return std::move(r).error();
        if (r.value()) ++count;
    }
    return count;
}

std::vector<bool> QELTCache::exists_multi(const std::vector<std::string>& keys) {
    std::vector<bool> out;
    out.reserve(keys.size());
    for (const auto& key : keys) out.push_back(exists(key));
    return out;
}

QELTResult<std::size_t> QELTCache::delete_by_pattern(std::string_view pattern) {
    auto listed = keys();
    if (!listed.ok()) return std::move(listed).error();

    // RE2 runs in linear time, so a caller's pattern cannot stall the cache.
    RE2::Options options;
    options.set_log_errors(false);
    const RE2 re(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!re.ok()) return QELTError::other("Invalid pattern: " + re.error());

    std::size_t count = 0;
    for (const auto& key : listed.value()) {
        if (!RE2::PartialMatch(key, re)) continue;
        auto r = remove(key);
        if (!r.ok()) return std::move(r).error();
        if (r.value()) ++count;
    }
    return count;
}

}  // namespace qelt
