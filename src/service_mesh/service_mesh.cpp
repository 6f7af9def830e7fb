#include "service_mesh/service_mesh.hpp"

#include "core/log_facade.hpp"

namespace qelt {

QELTServiceMeshConfig QELTServiceMeshConfig::py_new_with_values(std::uint64_t health_check_interval_seconds,
                                                                bool enable_service_discovery, bool enable_health_check,
                                                                bool enable_traffic_management) {
    QELTServiceMeshConfig c;
    c.health_check_interval = QELTMeshDuration::from_secs(health_check_interval_seconds);
    c.enable_service_discovery = enable_service_discovery;
    c.enable_health_check = enable_health_check;
    c.enable_traffic_management = enable_traffic_management;
    return c;
}

QELTServiceMesh::QELTServiceMesh(QELTServiceMeshConfig config, Clock clock, MonotonicClock elapsed)
    : config_(config),
      clock_(std::move(clock)),
      elapsed_(std::move(elapsed)),
      service_discovery_(std::make_shared<QELTServiceDiscovery>(config.enable_service_discovery)),
      health_checker_(std::make_shared<QELTHealthChecker>(config.health_check_interval)),
      traffic_manager_(std::make_shared<QELTTrafficManager>(config.enable_traffic_management)),
      circuit_breaker_(std::make_shared<QELTCircuitBreaker>(config.circuit_breaker)),
      load_balancer_(std::make_shared<QELTLoadBalancer>(config.load_balancer_strategy)),
      services_(std::make_shared<RwLock<ServiceMap>>()),
      discovery_cache_(std::make_shared<RwLock<CacheMap>>()) {}

std::chrono::system_clock::time_point QELTServiceMesh::now() const {
    return clock_ ? clock_() : std::chrono::system_clock::now();
}

QELTStatus QELTServiceMesh::register_service(const std::string& service_name, const std::string& endpoint,
                                             std::uint32_t weight) {
    QELTServiceEndpoint record;
    record.service_name = service_name;
    record.endpoint = endpoint;
    record.weight = weight;
    record.health_status = QELTEndpointHealth::Unknown;
    record.last_health_check = now();

    auto services = services_->write_safe("service mesh services");
    if (!services.ok()) return QELTError::from_lock(services.error());
    (**services)[service_name].push_back(std::move(record));
    if (config_.enable_health_check) {
        // Only posts the task to the runtime's loop: no wait under the lock.
        auto started = health_checker_->start_health_check(service_name, endpoint);
        if (!started.ok())
            facade::log(facade::Level::Warn, "qelt::service_mesh",
                        "Health check not started for " + endpoint + ": " + started.error().fmt());
    }
    return {};
}

QELTResult<std::vector<QELTServiceEndpoint>> QELTServiceMesh::discover_service(const std::string& service_name) {
    if (!config_.enable_service_discovery)
        return QELTError(QELTErrorKind::ServiceMesh, "Service discovery is disabled");
    {
        auto cache = discovery_cache_->read_safe("service mesh discovery cache");
        if (!cache.ok()) return QELTError::from_lock(cache.error());
        auto it = (*cache)->find(service_name);
        if (it != (*cache)->end() && it->second.expires_at > monotonic_now(elapsed_)) return it->second.endpoints;
    }

    auto services = services_->read_safe("service mesh services");
    if (!services.ok()) return QELTError::from_lock(services.error());
    auto it = (*services)->find(service_name);
    if (it == (*services)->end())
        return QELTError(QELTErrorKind::ServiceMesh, "Service '" + service_name + "' not found");

    std::vector<QELTServiceEndpoint> healthy;
    for (const auto& e : it->second)
        if (e.health_status == QELTEndpointHealth::Healthy) healthy.push_back(e);
    if (healthy.empty())
        return QELTError(QELTErrorKind::ServiceMesh, "No healthy endpoints for service '" + service_name + "'");

    const auto expires_at = monotonic_now(elapsed_) + kDiscoveryCacheTtl;
    {
        auto cache = discovery_cache_->write_safe("service mesh discovery cache");
        if (!cache.ok()) return QELTError::from_lock(cache.error());
        (**cache)[service_name] = ServiceDiscoveryCacheEntry{healthy, expires_at};
    }
    return healthy;
}

QELTStatus QELTServiceMesh::update_service_health(const std::string& service_name, const std::string& endpoint,
                                                  bool is_healthy) {
    auto services = services_->write_safe("service mesh services");
    if (!services.ok()) return QELTError::from_lock(services.error());
    auto it = (*services)->find(service_name);
    if (it == (*services)->end()) return {};
    for (auto& e : it->second) {
        if (e.endpoint != endpoint) continue;
        e.health_status = is_healthy ? QELTEndpointHealth::Healthy : QELTEndpointHealth::Unhealthy;
        e.last_health_check = now();
        break;  // only the first entry with this text
    }
    return {};
}

QELTServiceMesh::ServiceMap QELTServiceMesh::services_snapshot() const {
    auto services = services_->read_safe("service mesh services");
    return services.ok() ? **services : ServiceMap{};
}

QELTServiceMesh::CacheMap QELTServiceMesh::discovery_cache_snapshot() const {
    auto cache = discovery_cache_->read_safe("service mesh discovery cache");
    return cache.ok() ? **cache : CacheMap{};
}

}  // namespace qelt
