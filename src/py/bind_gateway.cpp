// Gateway: the gateway and its settings, router and routes, and the
// rate-limit and circuit-breaker records.
#include "gateway/gateway.hpp"
#include "py/toolkit.hpp"

namespace qelt::py {
namespace {

// Python holds the router and the gateway through handles: both are shared
// parts with locks inside, never copied.
using RouterHandle = Shared<QELTRouter>;
using GatewayHandle = Shared<QELTGateway>;

GatewayHandle make_gateway() { return {std::make_shared<QELTGateway>()}; }
RouterHandle make_router() { return {std::make_shared<QELTRouter>()}; }

RateLimitStats make_rate_stats(std::uint64_t current_tokens, std::uint64_t total_requests) {
    return {current_tokens, total_requests};
}

CircuitBreakerMetrics make_metrics(std::string state, std::uint64_t failure_count, std::uint64_t success_count,
                                   std::uint64_t consecutive_failures, std::uint64_t consecutive_successes) {
    return {std::move(state), failure_count, success_count, consecutive_failures, consecutive_successes};
}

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
                .init<>()
                .static_method<&QELTGatewayConfig::py_new_with_address>(
                    "py_new_with_address(listen_address, listen_port)\n--\n\n")
                .finish());

    reg.add(
        Class<RouterHandle>("QELTRouter",
                            "QELTRouter()\n--\n\n"
                            "Router for managing API routes and matching requests to handlers.\n\n"
                            "Maintains a collection of routes and provides methods for adding routes, matching "
                            "requests to handlers, and mounting routers with prefixes.")
            .init<&make_router>()
            .method<&QELTRouter::add_get_route>(
                "add_get_route($self, path)\n--\n\nAdds a GET route to the router from Python")
            .method<&QELTRouter::add_post_route>(
                "add_post_route($self, path)\n--\n\nAdds a POST route to the router from Python")
            .method<&QELTRouter::add_put_route>(
                "add_put_route($self, path)\n--\n\nAdds a PUT route to the router from Python")
            .method<&QELTRouter::add_delete_route>(
                "add_delete_route($self, path)\n--\n\nAdds a DELETE route to the router from Python")
            .method<&QELTRouter::add_patch_route>(
                "add_patch_route($self, path)\n--\n\nAdds a PATCH route to the router from Python")
            .method<&QELTRouter::add_options_route>(
                "add_options_route($self, path)\n--\n\nAdds an OPTIONS route to the router from Python")
            .method<&QELTRouter::add_custom_route>(
                "add_custom_route($self, method, path)\n--\n\nAdds a custom route to the router from Python")
            .method<&QELTRouter::get_route_count>(
                "get_route_count($self)\n--\n\nGets the number of routes registered in the router")
            .method<&QELTRouter::clear_all_routes>("clear_all_routes($self)\n--\n\nClears all routes from the router")
            .finish());

    reg.add(Class<QELTRoute>("QELTRoute",
                             "QELTRoute(method, path)\n--\n\n"
                             "Represents a single API route with method, path, handler, and middleware.\n\n"
                             "Encapsulates the request method, path pattern, request handler and attached "
                             "middleware of one API endpoint.")
                .init<std::string, std::string>()
                .finish());

    reg.add(Class<QELTRateLimiter>("QELTRateLimiter", "Token bucket based rate limiter implementation.").finish());

    reg.add(Class<QELTRateLimitConfig>("QELTRateLimitConfig",
                                       "QELTRateLimitConfig()\n--\n\nConfiguration for rate limiting behavior.")
                .init<>()
                .static_method<&QELTRateLimitConfig::py_new_with_values>(
                    "py_new_with_values(requests_per_second, burst_size, window_seconds)\n--\n\n")
                .getter<&QELTRateLimitConfig::requests_per_second>("get_requests_per_second($self)\n--\n\n")
                .setter<&QELTRateLimitConfig::requests_per_second>("set_requests_per_second($self, value)\n--\n\n")
                .getter<&QELTRateLimitConfig::burst_size>("get_burst_size($self)\n--\n\n")
                .setter<&QELTRateLimitConfig::burst_size>("set_burst_size($self, value)\n--\n\n")
                .getter<&QELTRateLimitConfig::window_seconds>("get_window_seconds($self)\n--\n\n")
                .setter<&QELTRateLimitConfig::window_seconds>("set_window_seconds($self, value)\n--\n\n")
                .finish());

    reg.add(Class<RateLimitStats>("RateLimitStats",
                                  "RateLimitStats(current_tokens, total_requests)\n--\n\n"
                                  "Statistics for rate limiting monitoring.")
                .init<&make_rate_stats>()
                .getter<&RateLimitStats::current_tokens>("get_current_tokens($self)\n--\n\n")
                .getter<&RateLimitStats::total_requests>("get_total_requests($self)\n--\n\n")
                .finish());

    reg.add(Class<QELTSlidingWindowRateLimiter>("QELTSlidingWindowRateLimiter",
                                                "Sliding window rate limiter for fine-grained control.")
                .finish());

    reg.add(Class<QELTCircuitBreaker>("QELTCircuitBreaker", "Basic circuit breaker implementation.").finish());

    reg.add(
        Class<QELTCircuitBreakerConfig>("QELTCircuitBreakerConfig",
                                        "QELTCircuitBreakerConfig()\n--\n\nConfiguration for circuit breaker behavior.")
            .init<>()
            .static_method<&QELTCircuitBreakerConfig::py_new_with_values>(
                "py_new_with_values(failure_threshold, success_threshold, timeout_seconds, "
                "monitoring_period_seconds)\n--\n\n")
            .getter<&QELTCircuitBreakerConfig::failure_threshold>("get_failure_threshold($self)\n--\n\n")
            .setter<&QELTCircuitBreakerConfig::failure_threshold>("set_failure_threshold($self, value)\n--\n\n")
            .getter<&QELTCircuitBreakerConfig::success_threshold>("get_success_threshold($self)\n--\n\n")
            .setter<&QELTCircuitBreakerConfig::success_threshold>("set_success_threshold($self, value)\n--\n\n")
            .getter<&QELTCircuitBreakerConfig::timeout_seconds>("get_timeout_seconds($self)\n--\n\n")
            .setter<&QELTCircuitBreakerConfig::timeout_seconds>("set_timeout_seconds($self, value)\n--\n\n")
            .getter<&QELTCircuitBreakerConfig::monitoring_period_seconds>(
                "get_monitoring_period_seconds($self)\n--\n\n")
            .setter<&QELTCircuitBreakerConfig::monitoring_period_seconds>(
                "set_monitoring_period_seconds($self, value)\n--\n\n")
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
                .getter<&CircuitBreakerMetrics::state>("get_state($self)\n--\n\n")
                .getter<&CircuitBreakerMetrics::failure_count>("get_failure_count($self)\n--\n\n")
                .getter<&CircuitBreakerMetrics::success_count>("get_success_count($self)\n--\n\n")
                .getter<&CircuitBreakerMetrics::consecutive_failures>("get_consecutive_failures($self)\n--\n\n")
                .getter<&CircuitBreakerMetrics::consecutive_successes>("get_consecutive_successes($self)\n--\n\n")
                .finish());
}

}  // namespace

QELT_PY_AREA(gateway, 120, define);

}  // namespace qelt::py
