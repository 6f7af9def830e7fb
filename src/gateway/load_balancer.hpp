// The load-balancer record: backend table, per-backend statistics, a
// round counter and a strategy code. Backend selection is not performed here.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/lock.hpp"
#include "core/seeded_hash.hpp"

namespace qelt {

struct QELTBackendServer {
    std::string id;
    std::string address;
    std::uint32_t weight = 1;
};

struct ServerStats {
    std::atomic<std::uint64_t> active_connections{0};
    std::atomic<std::uint64_t> total_requests{0};
    std::atomic<std::uint64_t> failures{0};
};

class QELTLoadBalancer {
public:
    using StatsMap = QELTSeededMap<std::shared_ptr<ServerStats>>;

    // Empty tables, counter 0.
    explicit QELTLoadBalancer(std::uint8_t strategy) : strategy_(strategy) {}

    RwLock<std::vector<QELTBackendServer>>& servers() { return servers_; }
    RwLock<StatsMap>& server_stats() { return server_stats_; }
    std::uint64_t counter() const { return counter_.load(std::memory_order_relaxed); }
    std::uint8_t strategy() const { return strategy_; }

private:
    RwLock<std::vector<QELTBackendServer>> servers_;
    RwLock<StatsMap> server_stats_;
    std::atomic<std::uint64_t> counter_{0};
    std::uint8_t strategy_;
};

}  // namespace qelt
