#include "cache/backends/redis_cache.hpp"

#include <charconv>

namespace qelt {
namespace {

QELTError step_error(std::string_view prefix, const net::RedisFailure& f) {
    std::string text(prefix);
    text += f.text;
    return QELTError::other(std::move(text));
}

}  // namespace

QELTResult<std::shared_ptr<QELTRedisCache>> QELTRedisCache::create(std::string_view redis_url,
                                                                   net::RedisClientOptions options) {
    auto client = net::RedisClient::connect(redis_url, options);
    if (!client.ok()) {
        const auto& f = client.failure();
        return step_error(
            f.kind == net::RedisFailureKind::InvalidUrl ? "Redis client error: " : "Redis connection error: ", f);
    }
    return std::make_shared<QELTRedisCache>(std::move(client).value());
}

QELTRedisCache::QELTRedisCache(std::shared_ptr<net::RedisClient> client) : client_(std::move(client)) {}

QELTResult<std::optional<std::string>> QELTRedisCache::get(std::string_view key) {
    auto r = client_->command({"GET", key});
    if (r.ok() && r.value().is_string()) {
        hits_.fetch_add(1, std::memory_order_relaxed);
        return std::optional<std::string>(std::move(r.value().text));
    }
    misses_.fetch_add(1, std::memory_order_relaxed);
    return std::optional<std::string>{};
}

QELTStatus QELTRedisCache::set(std::string_view key, std::string value, std::optional<std::uint64_t> ttl_seconds) {
    net::RedisResult<net::RedisReply> r = net::RedisReply{};
    if (ttl_seconds) {
        char buf[24];
        const auto end = std::to_chars(buf, buf + sizeof buf, *ttl_seconds).ptr;
        r = client_->command({"SETEX", key, std::string_view(buf, static_cast<std::size_t>(end - buf)), value});
    } else {
        r = client_->command({"SET", key, value});
    }
    if (!r.ok()) return step_error("Redis set error: ", r.failure());
    return {};
}

QELTResult<bool> QELTRedisCache::remove(std::string_view key) {
    auto r = client_->command({"DEL", key});
    if (!r.ok()) return step_error("Redis delete error: ", r.failure());
    return r.value().is_integer() && r.value().integer > 0;
}

template <class F>
std::optional<std::string> QELTRedisCache::scan_namespace(F&& page) {
    static const std::string count = std::to_string(kBatch);
    std::string cursor = "0";
    do {
        auto r = client_->command({"SCAN", cursor, "MATCH", kNamespacePattern, "COUNT", count});
        if (!r.ok()) return "Redis keys error: " + r.failure().text;
        auto& reply = r.value();
        if (!reply.is_array() || reply.elements.size() != 2 || !reply.elements[1].is_array())
            return std::string("Redis keys error: unexpected reply to SCAN");
        cursor = std::move(reply.elements[0].text);
        if (auto err = page(reply.elements[1].elements)) return err;
    } while (cursor != "0");
    return std::nullopt;
}

QELTResult<std::vector<std::string>> QELTRedisCache::keys() {
    std::vector<std::string> out;
    KeySet seen;  // SCAN may name a key twice
    auto err = scan_namespace([&](std::vector<net::RedisReply>& names) -> std::optional<std::string> {
        for (auto& n : names) {
            if (seen.insert(n.text).second) out.push_back(std::move(n.text));
        }
        return std::nullopt;
    });
    if (err) return QELTError::other(std::move(*err));
    return out;
}

QELTStatus QELTRedisCache::clear() {
    std::vector<std::string_view> argv;
    argv.reserve(kBatch + 1);
    auto err = scan_namespace([&](std::vector<net::RedisReply>& names) -> std::optional<std::string> {
        // Deleting behind the cursor is safe: SCAN still returns every key
        // that stays present for the whole walk.
        for (std::size_t i = 0; i < names.size(); i += kBatch) {
            argv.assign(1, "DEL");
            for (std::size_t j = i; j < names.size() && j < i + kBatch; ++j) argv.push_back(names[j].text);
            auto r = client_->command(argv);
            if (!r.ok()) return "Redis clear error: " + r.failure().text;
        }
        return std::nullopt;
    });
    if (err) return QELTError::other(std::move(*err));
    return {};
}

QELTCacheStats QELTRedisCache::stats() {
    QELTCacheStats st;
    st.hits = hits_.load(std::memory_order_relaxed);
    st.misses = misses_.load(std::memory_order_relaxed);
    const std::uint64_t reads = st.hits + st.misses;
    st.avg_hit_rate = reads == 0 ? 0.0 : static_cast<double>(st.hits) / static_cast<double>(reads);
    st.hit_count = st.hits;
    st.miss_count = st.misses;
    auto r = client_->command({"DBSIZE"});
    if (r.ok() && r.value().is_integer() && r.value().integer >= 0)
        st.entries = static_cast<std::uint64_t>(r.value().integer);
    return st;
}

QELTResult<std::size_t> QELTRedisCache::cleanup_expired() { return std::size_t{0}; }

bool QELTRedisCache::exists(std::string_view key) {
    auto r = client_->command({"EXISTS", key});
    return r.ok() && r.value().is_integer() && r.value().integer > 0;
}

}  // namespace qelt
