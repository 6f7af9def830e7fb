// The backend that keeps its entries on a Redis server. Keys and values are
// sent exactly as given (no prefix, no encoding); expiry is the server's
// (SETEX). `keys` and `clear` see only the names under "qelt:cache:*". The
// only local state is the pair of read counters.
//
// Server failures never throw: `get` reads one as a miss, `exists` as false,
// `stats` as 0 entries; the other operations fail with Other and a prefix
// naming the step ("Redis set error: " ...). The connection is replaced by
// the client when it dies.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cache/cache.hpp"
#include "core/seeded_hash.hpp"
#include "net/redis_client.hpp"

namespace qelt {

class QELTRedisCache final : public QELTCache {
public:
    static constexpr std::string_view kNamespacePattern = "qelt:cache:*";
    // Names per SCAN page asked for, and per DEL sent by `clear`.
    static constexpr std::size_t kBatch = 1000;

    // Connects (PING included) before it returns. A URL the client refuses
    // fails with Other "Redis client error: " + the client's text; a server
    // that does not answer with "Redis connection error: " + the client's text.
    static QELTResult<std::shared_ptr<QELTRedisCache>> create(std::string_view redis_url,
                                                              net::RedisClientOptions options = {});

    explicit QELTRedisCache(std::shared_ptr<net::RedisClient> client);

    QELTResult<std::optional<std::string>> get(std::string_view key) override;
    QELTStatus set(std::string_view key, std::string value, std::optional<std::uint64_t> ttl_seconds) override;
    QELTResult<bool> remove(std::string_view key) override;
    // Walks the namespace with SCAN and deletes each page's names in batches
    // of at most kBatch. A failure part-way leaves the batches before it
    // deleted.
    QELTStatus clear() override;
    // Hits and misses of this backend; entries is the server's DBSIZE (every
    // key of the database, 0 when the server does not answer).
    QELTCacheStats stats() override;
    QELTResult<std::size_t> cleanup_expired() override;  // always 0: the server expires keys
    bool exists(std::string_view key) override;
    // The namespaced names, each once, in the order SCAN first gave them.
    QELTResult<std::vector<std::string>> keys() override;
    // The names keys() has listed so far: text from the server, so under a
    // hash the names' author cannot aim at.
    using KeySet = QELTSeededSet;

    const std::shared_ptr<net::RedisClient>& client() const { return client_; }

private:
    // Calls `page` with each SCAN page's names; stops at the first error.
    template <class F>
    std::optional<std::string> scan_namespace(F&& page);

    std::shared_ptr<net::RedisClient> client_;
    std::atomic<std::uint64_t> hits_{0};
    std::atomic<std::uint64_t> misses_{0};
};

}  // namespace qelt
