// Records around the service-mesh registry: the service-discovery record with
// its instance registry, service states and instances, and the traffic
// management records. The mesh builds one discovery record and one traffic
// manager and never calls them; nothing here performs discovery or routing.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/lock.hpp"

namespace qelt {

enum class QELTServiceStatus : std::uint8_t { Starting = 0, Running = 1, Stopping = 2, Stopped = 3, Unhealthy = 4 };

struct QELTServiceInstance {
    std::string id;
    std::string service_name;
    std::string address;
    std::map<std::string, std::string> metadata;
    std::uint16_t port = 0;
    QELTServiceStatus status = QELTServiceStatus::Starting;
    std::uint64_t last_heartbeat = 0;
    std::uint32_t weight = 1;
};

struct QELTEtcdConfig {
    std::vector<std::string> endpoints;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> key_namespace;
};

// A handle kept for a background task; these records never start one.
using QELTBackgroundTaskHandle = std::shared_ptr<const void>;

struct QELTServiceRegistry {
    std::string prefix = "/qel/services";
    RwLock<std::map<std::string, QELTServiceInstance>> instances;
    RwLock<std::map<std::string, std::vector<QELTServiceInstance>>> services;
};

class QELTServiceDiscovery {
public:
    explicit QELTServiceDiscovery(bool enabled)
        : registry_(std::make_shared<QELTServiceRegistry>()), enabled_(enabled) {}

    const std::optional<QELTEtcdConfig>& etcd_config() const { return etcd_config_; }
    const std::shared_ptr<QELTServiceRegistry>& registry() const { return registry_; }
    std::chrono::seconds heartbeat_ttl() const { return heartbeat_ttl_; }
    RwLock<std::vector<QELTBackgroundTaskHandle>>& tasks() { return tasks_; }
    bool enabled() const { return enabled_; }

private:
    std::optional<QELTEtcdConfig> etcd_config_;
    std::shared_ptr<QELTServiceRegistry> registry_;
    std::chrono::seconds heartbeat_ttl_{60};
    RwLock<std::vector<QELTBackgroundTaskHandle>> tasks_;
    bool enabled_;
};

// ---- traffic management

struct QELTWeightedDestination {
    std::string service;
    std::optional<std::string> subset;
    std::uint32_t weight = 0;
};

struct QELTRouteAction {
    enum class Kind : std::uint8_t { Route = 0, Redirect = 1, DirectResponse = 2 };

    Kind kind = Kind::Redirect;
    std::vector<QELTWeightedDestination> destinations;  // Route
    std::string text;                                   // Redirect target, DirectResponse body
    std::uint16_t status = 0;                           // DirectResponse

    static QELTRouteAction route(std::vector<QELTWeightedDestination> destinations) {
        return {Kind::Route, std::move(destinations), {}, 0};
    }
    static QELTRouteAction redirect(std::string target) { return {Kind::Redirect, {}, std::move(target), 0}; }
    static QELTRouteAction direct_response(std::uint16_t status, std::string body) {
        return {Kind::DirectResponse, {}, std::move(body), status};
    }
    // Payload fields of the variant: 1, or 2 for DirectResponse.
    std::size_t field_count() const { return kind == Kind::DirectResponse ? 2 : 1; }
};

struct QELTMatchCriteria {
    std::optional<std::string> path_prefix;
    std::map<std::string, std::string> headers;
    std::optional<std::string> method;
    std::map<std::string, std::string> query_params;
};

namespace traffic_management {

struct QELTRetryPolicy {
    std::vector<std::string> retry_on;
    std::chrono::milliseconds per_try_timeout{0};
    std::uint32_t attempts = 0;
};

struct QELTCircuitBreakerConfig {
    std::uint32_t max_connections = 0;
    std::uint32_t max_pending_requests = 0;
    std::uint32_t max_requests = 0;
    std::uint32_t max_retries = 0;
    std::uint32_t consecutive_errors = 0;
    std::uint64_t base_ejection_seconds = 0;
};

struct QELTRateLimitConfig {
    std::uint32_t requests_per_unit = 0;
    std::uint64_t unit_seconds = 0;
    std::uint32_t burst = 0;
};

}  // namespace traffic_management

struct QELTTrafficRoute {
    std::string name;
    std::string service;
    std::string description;
    QELTMatchCriteria match;
    QELTRouteAction action;
    std::optional<traffic_management::QELTRetryPolicy> retry_policy;
    std::chrono::milliseconds timeout{0};
    struct FaultInjection {
        double delay_percent = 0;
        std::uint64_t delay_millis = 0;
        double abort_percent = 0;
        std::uint16_t abort_status = 0;
    };
    std::optional<FaultInjection> fault_injection;
};

struct QELTSubset {
    std::string name;
    std::map<std::string, std::string> labels;
};

struct QELTTrafficSplit {
    std::string service;
    std::map<std::string, QELTSubset> subsets;
    std::string default_subset;
};

class QELTTrafficManager {
public:
    explicit QELTTrafficManager(bool enabled) : enabled_(enabled) {}

    RwLock<std::map<std::string, std::vector<QELTTrafficRoute>>>& routes() { return routes_; }
    RwLock<std::map<std::string, QELTTrafficSplit>>& traffic_splits() { return traffic_splits_; }
    RwLock<std::map<std::string, traffic_management::QELTCircuitBreakerConfig>>& circuit_breakers() {
        return circuit_breakers_;
    }
    RwLock<std::map<std::string, traffic_management::QELTRateLimitConfig>>& rate_limits() { return rate_limits_; }
    RwLock<std::vector<QELTBackgroundTaskHandle>>& tasks() { return tasks_; }
    bool enabled() const { return enabled_; }

private:
    RwLock<std::map<std::string, std::vector<QELTTrafficRoute>>> routes_;
    RwLock<std::map<std::string, QELTTrafficSplit>> traffic_splits_;
    RwLock<std::map<std::string, traffic_management::QELTCircuitBreakerConfig>> circuit_breakers_;
    RwLock<std::map<std::string, traffic_management::QELTRateLimitConfig>> rate_limits_;
    RwLock<std::vector<QELTBackgroundTaskHandle>> tasks_;
    bool enabled_;
};

}  // namespace qelt
