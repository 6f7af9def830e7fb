// The gateway: its settings, a shared router, a shared middleware chain and
// the optional rate limiter, circuit breaker and load balancer that its
// settings switch on. Assembled once; nothing changes it afterwards.
#pragma once

#include <memory>
#include <vector>

#include "core/lock.hpp"
#include "gateway/circuit_breaker.hpp"
#include "gateway/gateway_config.hpp"
#include "gateway/load_balancer.hpp"
#include "gateway/rate_limiter.hpp"
#include "gateway/router.hpp"

namespace qelt {

struct QELTMiddlewareChain {
    std::vector<std::shared_ptr<QELTMiddleware>> middleware;
};

class QELTGateway {
public:
    // Assembled from the default settings.
    QELTGateway();
    // Assembled from `config`; each optional part only when its switch is on.
    explicit QELTGateway(QELTGatewayConfig config);

    QELTGateway(const QELTGateway&) = delete;
    QELTGateway& operator=(const QELTGateway&) = delete;

    RwLock<QELTGatewayConfig>& config() { return config_; }
    const std::shared_ptr<QELTRouter>& router() const { return router_; }
    const std::shared_ptr<QELTMiddlewareChain>& middleware_chain() const { return middleware_chain_; }
    const std::shared_ptr<QELTRateLimiter>& rate_limiter() const { return rate_limiter_; }
    const std::shared_ptr<QELTCircuitBreaker>& circuit_breaker() const { return circuit_breaker_; }
    const std::shared_ptr<QELTLoadBalancer>& load_balancer() const { return load_balancer_; }

private:
    RwLock<QELTGatewayConfig> config_;
    std::shared_ptr<QELTRouter> router_;
    std::shared_ptr<QELTMiddlewareChain> middleware_chain_;
    std::shared_ptr<QELTRateLimiter> rate_limiter_;        // empty when switched off
    std::shared_ptr<QELTCircuitBreaker> circuit_breaker_;  // empty when switched off
    std::shared_ptr<QELTLoadBalancer> load_balancer_;      // empty when switched off
};

}  // namespace qelt
