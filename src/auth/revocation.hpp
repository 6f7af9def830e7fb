// Stores for revoked tokens, safe for use from many threads. Nothing revokes
// a token yet and no check consults them.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/seeded_hash.hpp"

namespace qelt {

struct RevokedTokenInfo {
    std::string token_id;
    std::string user_id;
    std::optional<std::string> reason;
    std::uint64_t revoked_at = 0;  // seconds since the Unix epoch
    std::uint64_t expires_at = 0;  // seconds since the Unix epoch
};

class JWTRevocationList {
public:
    static constexpr std::uint64_t kMaxRevokedEntries = 10000;

    JWTRevocationList() = default;

    std::uint64_t max_revoked_entries() const { return max_revoked_entries_; }
    // Entries held in the two stores (for inspection).
    std::size_t size() const;

private:
    mutable std::mutex mutex_;  // guards both stores
    QELTSeededSet revoked_ids_;
    QELTSeededMap<RevokedTokenInfo> revoked_tokens_;
    std::uint64_t max_revoked_entries_ = kMaxRevokedEntries;
};

}  // namespace qelt
