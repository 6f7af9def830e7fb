// The service-mesh registry: endpoints per service name in registration
// order, each with a health state, and a 30-second discovery cache. Health
// checks started on registration run on the registering call's runtime and
// never change the registry.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/lock.hpp"
#include "gateway/circuit_breaker.hpp"
#include "gateway/load_balancer.hpp"
#include "service_mesh/health_checker.hpp"
#include "service_mesh/service_discovery.hpp"

namespace qelt {

struct QELTServiceMeshConfig {
    QELTMeshDuration health_check_interval = QELTMeshDuration::from_secs(30);
    QELTMeshDuration request_timeout;  // carried, not read
    QELTCircuitBreakerConfig circuit_breaker;
    std::uint32_t max_retries = 0;  // carried, not read
    bool enable_service_discovery = true;
    bool enable_health_check = true;
    bool enable_traffic_management = true;
    std::uint8_t load_balancer_strategy = 0;

    // Interval 30 s, every feature on, strategy 0, the breaker defaults.
    static QELTServiceMeshConfig default_config() { return {}; }
    static QELTServiceMeshConfig py_new_with_values(std::uint64_t health_check_interval_seconds,
                                                    bool enable_service_discovery, bool enable_health_check,
                                                    bool enable_traffic_management);
};

enum class QELTEndpointHealth : std::uint8_t { Healthy = 0, Unhealthy = 1, Unknown = 2 };

struct QELTServiceEndpoint {
    std::string service_name;
    std::string endpoint;
    std::uint32_t weight = 0;
    std::map<std::string, std::string> metadata;
    QELTEndpointHealth health_status = QELTEndpointHealth::Unknown;
    std::chrono::system_clock::time_point last_health_check;
};

struct ServiceDiscoveryCacheEntry {
    std::vector<QELTServiceEndpoint> endpoints;
    // On the monotonic clock: an answer lives 30 s of elapsed time, however the wall clock is set.
    std::chrono::steady_clock::time_point expires_at;
};

class QELTServiceMesh {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using ServiceMap = std::map<std::string, std::vector<QELTServiceEndpoint>>;
    using CacheMap = std::map<std::string, ServiceDiscoveryCacheEntry>;

    static constexpr std::chrono::seconds kDiscoveryCacheTtl{30};

    // `clock` reads the wall clock, `elapsed` the monotonic one (empty: the
    // system's); tests pass their own.
    explicit QELTServiceMesh(QELTServiceMeshConfig config, Clock clock = {}, MonotonicClock elapsed = {});

    const QELTServiceMeshConfig& config() const { return config_; }

    // Appends the endpoint (health Unknown) and, with health checks on,
    // spawns its check task on the current call's runtime.
    QELTStatus register_service(const std::string& service_name, const std::string& endpoint, std::uint32_t weight);
    // The healthy endpoints of a service, answered from the cache while an
    // entry is fresh.
    QELTResult<std::vector<QELTServiceEndpoint>> discover_service(const std::string& service_name);
    // Sets the health of the first endpoint with this text; unknown names change nothing.
    QELTStatus update_service_health(const std::string& service_name, const std::string& endpoint, bool is_healthy);

    const std::shared_ptr<QELTServiceDiscovery>& service_discovery() const { return service_discovery_; }
    const std::shared_ptr<QELTHealthChecker>& health_checker() const { return health_checker_; }
    const std::shared_ptr<QELTTrafficManager>& traffic_manager() const { return traffic_manager_; }
    const std::shared_ptr<QELTCircuitBreaker>& circuit_breaker() const { return circuit_breaker_; }
    const std::shared_ptr<QELTLoadBalancer>& load_balancer() const { return load_balancer_; }

    // Snapshots, for inspection.
    ServiceMap services_snapshot() const;
    CacheMap discovery_cache_snapshot() const;

private:
    std::chrono::system_clock::time_point now() const;

    QELTServiceMeshConfig config_;
    Clock clock_;
    MonotonicClock elapsed_;
    std::shared_ptr<QELTServiceDiscovery> service_discovery_;
    std::shared_ptr<QELTHealthChecker> health_checker_;
    std::shared_ptr<QELTTrafficManager> traffic_manager_;
    std::shared_ptr<QELTCircuitBreaker> circuit_breaker_;
    std::shared_ptr<QELTLoadBalancer> load_balancer_;
    std::shared_ptr<RwLock<ServiceMap>> services_;
    std::shared_ptr<RwLock<CacheMap>> discovery_cache_;
};

}  // namespace qelt
