// The session store: a container with a timeout and a per-user limit. No
// operation fills it yet; the Python methods that would are fixed refusals.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/lock.hpp"
#include "core/seeded_hash.hpp"

namespace qelt {

struct QELTSession {
    std::string session_id;
    std::string user_id;
    std::optional<std::string> ip_address;
    std::optional<std::string> user_agent;
    std::map<std::string, std::string> data;
    std::uint64_t created_at = 0;     // seconds since the Unix epoch
    std::uint64_t last_accessed = 0;  // seconds since the Unix epoch
};

class QELTSessionManager {
public:
    static constexpr std::uint64_t kMaxSessionsPerUser = 5;

    explicit QELTSessionManager(std::uint64_t timeout_secs) : timeout_secs_(timeout_secs) {}

    std::uint64_t timeout_secs() const { return timeout_secs_; }
    std::uint64_t max_sessions_per_user() const { return max_sessions_per_user_; }
    // Sessions held (for inspection).
    std::size_t session_count() const;

private:
    RwLock<QELTSeededMap<QELTSession>> sessions_;
    std::uint64_t timeout_secs_;
    std::uint64_t max_sessions_per_user_ = kMaxSessionsPerUser;
};

}  // namespace qelt
