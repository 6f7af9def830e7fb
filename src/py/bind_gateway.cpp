// Gateway: the gateway and its settings, router and routes, and the
// rate-limit and circuit-breaker records.
#include "gateway/gateway.hpp"
#include "py/toolkit.hpp"

namespace qelt::py {
namespace {

// Python holds the router and the gateway through handles: both are shared
// parts with locks inside, never copied.
struct RouterHandle {
    std::shared_ptr<QELTRouter> router;
};
struct GatewayHandle {
    std::shared_ptr<QELTGateway> gateway;
};

// ---- QELTGateway, QELTGatewayConfig

GatewayHandle make_gateway() { return {std::make_shared<QELTGateway>()}; }

QELTGatewayConfig make_gateway_config() { return {}; }
QELTGatewayConfig gateway_config_with_address(std::string listen_address, std::uint16_t listen_port) {
    return QELTGatewayConfig::py_new_with_address(std::move(listen_address), listen_port);
}

// ---- QELTRouter, QELTRoute

RouterHandle make_router() { return {std::make_shared<QELTRouter>()}; }
QELTRoute make_route(std::string method, std::string path) { return QELTRoute(std::move(method), std::move(path)); }

void add_get(const RouterHandle& r, std::string path) { r.router->add_get_route(std::move(path)); }
void add_post(const RouterHandle& r, std::string path) { r.router->add_post_route(std::move(path)); }
void add_put(const RouterHandle& r, std::string path) { r.router->add_put_route(std::move(path)); }
void add_delete(const RouterHandle& r, std::string path) { r.router->add_delete_route(std::move(path)); }
void add_patch(const RouterHandle& r, std::string path) { r.router->add_patch_route(std::move(path)); }
void add_options(const RouterHandle& r, std::string path) { r.router->add_options_route(std::move(path)); }
void add_custom(const RouterHandle& r, std::string method, std::string path) {
    r.router->add_custom_route(std::move(method), std::move(path));
}
std::uint64_t route_count(const RouterHandle& r) { return r.router->get_route_count(); }
void clear_routes(const RouterHandle& r) { r.router->clear_all_routes(); }

// ---- QELTRateLimitConfig, RateLimitStats

QELTRateLimitConfig make_rate_config() { return {}; }
QELTRateLimitConfig rate_config_with_values(std::uint32_t requests_per_second, std::uint32_t burst_size,
                                            std::uint64_t window_seconds) {
    return QELTRateLimitConfig::py_new_with_values(requests_per_second, burst_size, window_seconds);
}
std::uint32_t get_rps(const QELTRateLimitConfig& c) { return c.requests_per_second; }
void set_rps(QELTRateLimitConfig& c, std::uint32_t v) { c.requests_per_second = v; }
std::uint32_t get_burst(const QELTRateLimitConfig& c) { return c.burst_size; }
void set_burst(QELTRateLimitConfig& c, std::uint32_t v) { c.burst_size = v; }
std::uint64_t get_window(const QELTRateLimitConfig& c) { return c.window_seconds; }
void set_window(QELTRateLimitConfig& c, std::uint64_t v) { c.window_seconds = v; }

RateLimitStats make_rate_stats(std::uint64_t current_tokens, std::uint64_t total_requests) {
    return {current_tokens, total_requests};
}
std::uint64_t stats_tokens(const RateLimitStats& s) { return s.current_tokens; }
std::uint64_t stats_requests(const RateLimitStats& s) { return s.total_requests; }

// ---- QELTCircuitBreakerConfig, CircuitBreakerMetrics

QELTCircuitBreakerConfig make_breaker_config() { return {}; }
QELTCircuitBreakerConfig breaker_config_with_values(std::uint32_t failure_threshold, std::uint32_t success_threshold,
                                                    std::uint64_t timeout_seconds,
                                                    std::uint64_t monitoring_period_seconds) {
    return QELTCircuitBreakerConfig::py_new_with_values(failure_threshold, success_threshold, timeout_seconds,
                                                        monitoring_period_seconds);
}
std::uint32_t get_failure_threshold(const QELTCircuitBreakerConfig& c) { return c.failure_threshold; }
void set_failure_threshold(QELTCircuitBreakerConfig& c, std::uint32_t v) { c.failure_threshold = v; }
std::uint32_t get_success_threshold(const QELTCircuitBreakerConfig& c) { return c.success_threshold; }
void set_success_threshold(QELTCircuitBreakerConfig& c, std::uint32_t v) { c.success_threshold = v; }
std::uint64_t get_timeout(const QELTCircuitBreakerConfig& c) { return c.timeout_seconds; }
void set_timeout(QELTCircuitBreakerConfig& c, std::uint64_t v) { c.timeout_seconds = v; }
std::uint64_t get_period(const QELTCircuitBreakerConfig& c) { return c.monitoring_period_seconds; }
void set_period(QELTCircuitBreakerConfig& c, std::uint64_t v) { c.monitoring_period_seconds = v; }

CircuitBreakerMetrics make_metrics(std::string state, std::uint64_t failure_count, std::uint64_t success_count,
                                   std::uint64_t consecutive_failures, std::uint64_t consecutive_successes) {
    return {std::move(state), failure_count, success_count, consecutive_failures, consecutive_successes};
}
std::string metrics_state(const CircuitBreakerMetrics& m) { return m.state; }
std::uint64_t metrics_failures(const CircuitBreakerMetrics& m) { return m.failure_count; }
std::uint64_t metrics_successes(const CircuitBreakerMetrics& m) { return m.success_count; }
std::uint64_t metrics_consecutive_failures(const CircuitBreakerMetrics& m) { return m.consecutive_failures; }
std::uint64_t metrics_consecutive_successes(const CircuitBreakerMetrics& m) { return m.consecutive_successes; }

void define(TypeRegistry& reg) {
    reg.add(Class<GatewayHandle>("QELTGateway",
                                 "QELTGateway()\n--\n\n"
                                 "Main gateway struct implementing the QELTModule trait.\n\n"
                                 "Handles requests with routing, middleware execution, rate limiting and circuit "
                                 "breaking.")
                .init<&make_gateway>()
                .finish());

    reg.add(Class<QELTGatewayConfig>("QELTGatewayConfig",
                                     "QELTGatewayConfig()\n--\n\n"
                                     "Configuration for the QELT Gateway.\n\n"
                                     "Holds network settings, feature toggles and CORS configuration.")
                .init<&make_gateway_config>()
                .static_method<&gateway_config_with_address>("py_new_with_address(listen_address, listen_port)\n--\n\n")
                .finish());

    reg.add(
        Class<RouterHandle>("QELTRouter",
                            "QELTRouter()\n--\n\n"
                            "Router for managing API routes and matching requests to handlers.\n\n"
                            "Maintains a collection of routes and provides methods for adding routes, matching "
                            "requests to handlers, and mounting routers with prefixes.")
            .init<&make_router>()
            .method<&add_get>("add_get_route($self, path)\n--\n\nAdds a GET route to the router from Python")
            .method<&add_post>("add_post_route($self, path)\n--\n\nAdds a POST route to the router from Python")
            .method<&add_put>("add_put_route($self, path)\n--\n\nAdds a PUT route to the router from Python")
            .method<&add_delete>("add_delete_route($self, path)\n--\n\nAdds a DELETE route to the router from Python")
            .method<&add_patch>("add_patch_route($self, path)\n--\n\nAdds a PATCH route to the router from Python")
            .method<&add_options>(
                "add_options_route($self, path)\n--\n\nAdds an OPTIONS route to the router from Python")
            .method<&add_custom>(
                "add_custom_route($self, method, path)\n--\n\nAdds a custom route to the router from Python")
            .method<&route_count>("get_route_count($self)\n--\n\nGets the number of routes registered in the router")
            .method<&clear_routes>("clear_all_routes($self)\n--\n\nClears all routes from the router")
            .finish());

    reg.add(Class<QELTRoute>("QELTRoute",
                             "QELTRoute(method, path)\n--\n\n"
                             "Represents a single API route with method, path, handler, and middleware.\n\n"
                             "Encapsulates the request method, path pattern, request handler and attached "
                             "middleware of one API endpoint.")
                .init<&make_route>()
                .finish());

    reg.add(Class<QELTRateLimiter>("QELTRateLimiter", "Token bucket based rate limiter implementation.").finish());

    reg.add(Class<QELTRateLimitConfig>("QELTRateLimitConfig",
                                       "QELTRateLimitConfig()\n--\n\nConfiguration for rate limiting behavior.")
                .init<&make_rate_config>()
                .static_method<&rate_config_with_values>(
                    "py_new_with_values(requests_per_second, burst_size, window_seconds)\n--\n\n")
                .method<&get_rps>("get_requests_per_second($self)\n--\n\n")
                .method<&set_rps>("set_requests_per_second($self, value)\n--\n\n")
                .method<&get_burst>("get_burst_size($self)\n--\n\n")
                .method<&set_burst>("set_burst_size($self, value)\n--\n\n")
                .method<&get_window>("get_window_seconds($self)\n--\n\n")
                .method<&set_window>("set_window_seconds($self, value)\n--\n\n")
                .finish());

    reg.add(Class<RateLimitStats>("RateLimitStats",
                                  "RateLimitStats(current_tokens, total_requests)\n--\n\n"
                                  "Statistics for rate limiting monitoring.")
                .init<&make_rate_stats>()
                .method<&stats_tokens>("get_current_tokens($self)\n--\n\n")
                .method<&stats_requests>("get_total_requests($self)\n--\n\n")
                .finish());

    reg.add(Class<QELTSlidingWindowRateLimiter>("QELTSlidingWindowRateLimiter",
                                                "Sliding window rate limiter for fine-grained control.")
                .finish());

    reg.add(Class<QELTCircuitBreaker>("QELTCircuitBreaker", "Basic circuit breaker implementation.").finish());

    reg.add(
        Class<QELTCircuitBreakerConfig>("QELTCircuitBreakerConfig",
                                        "QELTCircuitBreakerConfig()\n--\n\nConfiguration for circuit breaker behavior.")
            .init<&make_breaker_config>()
            .static_method<&breaker_config_with_values>(
                "py_new_with_values(failure_threshold, success_threshold, timeout_seconds, "
                "monitoring_period_seconds)\n--\n\n")
            .method<&get_failure_threshold>("get_failure_threshold($self)\n--\n\n")
            .method<&set_failure_threshold>("set_failure_threshold($self, value)\n--\n\n")
            .method<&get_success_threshold>("get_success_threshold($self)\n--\n\n")
            .method<&set_success_threshold>("set_success_threshold($self, value)\n--\n\n")
            .method<&get_timeout>("get_timeout_seconds($self)\n--\n\n")
            .method<&set_timeout>("set_timeout_seconds($self, value)\n--\n\n")
            .method<&get_period>("get_monitoring_period_seconds($self)\n--\n\n")
            .method<&set_period>("set_monitoring_period_seconds($self, value)\n--\n\n")
            .finish());

    reg.add(
        Enum<QELTCircuitBreakerState>("QELTCircuitBreakerState", "Represents the three states of a circuit breaker.")
            .value("Closed", QELTCircuitBreakerState::Closed)
            .value("Open", QELTCircuitBreakerState::Open)
            .value("HalfOpen", QELTCircuitBreakerState::HalfOpen)
            .finish());

    reg.add(Class<CircuitBreakerMetrics>("CircuitBreakerMetrics",
                                         "CircuitBreakerMetrics(state, failure_count, success_count, "
                                         "consecutive_failures, consecutive_successes)\n--\n\n"
                                         "Metrics for monitoring circuit breaker performance.")
                .init<&make_metrics>()
                .method<&metrics_state>("get_state($self)\n--\n\n")
                .method<&metrics_failures>("get_failure_count($self)\n--\n\n")
                .method<&metrics_successes>("get_success_count($self)\n--\n\n")
                .method<&metrics_consecutive_failures>("get_consecutive_failures($self)\n--\n\n")
                .method<&metrics_consecutive_successes>("get_consecutive_successes($self)\n--\n\n")
                .finish());
}

}  // namespace

QELT_PY_AREA(gateway, 120, define);

}  // namespace qelt::py
