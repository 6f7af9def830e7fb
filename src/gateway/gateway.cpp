#include "gateway/gateway.hpp"

namespace qelt {
namespace {

// The balancing strategy a gateway starts with.
constexpr std::uint8_t kDefaultStrategy = 0;

}  // namespace

QELTGateway::QELTGateway() : QELTGateway(QELTGatewayConfig{}) {}

QELTGateway::QELTGateway(QELTGatewayConfig config)
    : config_(config),
      router_(std::make_shared<QELTRouter>()),
      middleware_chain_(std::make_shared<QELTMiddlewareChain>()) {
    if (config.enable_rate_limiting) rate_limiter_ = std::make_shared<QELTRateLimiter>(QELTRateLimitConfig{});
    if (config.enable_circuit_breaker)
        circuit_breaker_ = std::make_shared<QELTCircuitBreaker>(QELTCircuitBreakerConfig{});
    if (config.enable_load_balancing) load_balancer_ = std::make_shared<QELTLoadBalancer>(kDefaultStrategy);
}

}  // namespace qelt
