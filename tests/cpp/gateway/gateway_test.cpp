#include "gateway/gateway.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace qelt {
namespace {

using Strings = std::vector<std::string>;

TEST(GatewayConfig, Defaults) {
    QELTGatewayConfig c;
    EXPECT_EQ(c.listen_address, "0.0.0.0");
    EXPECT_EQ(c.listen_port, 8080);
    EXPECT_EQ(c.numeric_setting_1, 10000u);
    EXPECT_EQ(c.numeric_setting_2, 30u);
    EXPECT_TRUE(c.enable_rate_limiting && c.enable_circuit_breaker && c.enable_load_balancing);
    EXPECT_TRUE(c.feature_switch_4 && c.feature_switch_5);
    EXPECT_EQ(c.cors_allowed_origins, Strings{"*"});
    EXPECT_EQ(c.cors_allowed_methods, (Strings{"GET", "POST", "PUT", "DELETE", "OPTIONS"}));
    EXPECT_EQ(c.cors_allowed_headers, (Strings{"Content-Type", "Authorization", "X-Requested-With"}));
    EXPECT_EQ(c.level_name, "info");
}

TEST(GatewayConfig, WithAddressReplacesOnlyAddressAndPort) {
    auto c = QELTGatewayConfig::py_new_with_address("x", 0);
    EXPECT_EQ(c.listen_address, "x");
    EXPECT_EQ(c.listen_port, 0);
    c.listen_address = "0.0.0.0";
    c.listen_port = 8080;
    QELTGatewayConfig d;
    EXPECT_EQ(c.numeric_setting_1, d.numeric_setting_1);
    EXPECT_EQ(c.cors_allowed_methods, d.cors_allowed_methods);
    EXPECT_EQ(c.level_name, d.level_name);
}

TEST(Gateway, DefaultAssemblyHasEveryPart) {
    const auto before = std::chrono::steady_clock::now();
    QELTGateway gw;
    const auto after = std::chrono::steady_clock::now();

    {
        auto cfg = gw.config().read_safe("test");
        ASSERT_TRUE(cfg.ok());
        EXPECT_EQ((*cfg)->listen_port, 8080);
        EXPECT_EQ((*cfg)->listen_address, "0.0.0.0");
    }
    ASSERT_TRUE(gw.router());
    EXPECT_EQ(gw.router()->get_route_count(), 0u);
    ASSERT_TRUE(gw.middleware_chain());
    EXPECT_TRUE(gw.middleware_chain()->middleware.empty());

    ASSERT_TRUE(gw.rate_limiter());
    const auto& rl = gw.rate_limiter()->config();
    EXPECT_EQ(rl.requests_per_second, 10u);
    EXPECT_EQ(rl.burst_size, 20u);
    EXPECT_EQ(rl.window_seconds, 60u);
    {
        auto buckets = gw.rate_limiter()->buckets().read_safe("test");
        ASSERT_TRUE(buckets.ok());
        EXPECT_TRUE((*buckets)->empty());
    }

    ASSERT_TRUE(gw.circuit_breaker());
    const auto& cb = gw.circuit_breaker()->config();
    EXPECT_EQ(cb.failure_threshold, 5u);
    EXPECT_EQ(cb.success_threshold, 3u);
    EXPECT_EQ(cb.timeout_seconds, 60u);
    EXPECT_EQ(cb.monitoring_period_seconds, 30u);
    const auto& stats = *gw.circuit_breaker()->stats();
    {
        auto state = stats.state.read_safe("test");
        ASSERT_TRUE(state.ok());
        EXPECT_EQ(**state, QELTCircuitBreakerState::Closed);
        auto last = stats.last_failure_time.read_safe("test");
        ASSERT_TRUE(last.ok());
        EXPECT_FALSE((*last)->has_value());
        auto start = stats.window_start.read_safe("test");
        ASSERT_TRUE(start.ok());
        EXPECT_GE(**start, before);
        EXPECT_LE(**start, after);
    }
    EXPECT_EQ(stats.failure_count.load() + stats.success_count.load() + stats.consecutive_failures.load() +
                  stats.consecutive_successes.load(),
              0u);

    ASSERT_TRUE(gw.load_balancer());
    EXPECT_EQ(gw.load_balancer()->strategy(), 0);
    EXPECT_EQ(gw.load_balancer()->counter(), 0u);
    {
        auto servers = gw.load_balancer()->servers().read_safe("test");
        ASSERT_TRUE(servers.ok());
        EXPECT_TRUE((*servers)->empty());
        auto per_server = gw.load_balancer()->server_stats().read_safe("test");
        ASSERT_TRUE(per_server.ok());
        EXPECT_TRUE((*per_server)->empty());
    }
}

TEST(Gateway, SwitchesLeaveTheirPartsOut) {
    struct Case {
        bool rate, breaker, balancer;
    };
    for (const Case& c :
         {Case{false, true, true}, Case{true, false, true}, Case{true, true, false}, Case{false, false, false}}) {
        QELTGatewayConfig cfg;
        cfg.enable_rate_limiting = c.rate;
        cfg.enable_circuit_breaker = c.breaker;
        cfg.enable_load_balancing = c.balancer;
        cfg.feature_switch_4 = false;  // influences nothing
        QELTGateway gw(cfg);
        EXPECT_EQ(static_cast<bool>(gw.rate_limiter()), c.rate);
        EXPECT_EQ(static_cast<bool>(gw.circuit_breaker()), c.breaker);
        EXPECT_EQ(static_cast<bool>(gw.load_balancer()), c.balancer);
        EXPECT_TRUE(gw.router());
        EXPECT_TRUE(gw.middleware_chain());
    }
}

TEST(Gateway, RouterIsShared) {
    QELTGateway gw;
    std::shared_ptr<QELTRouter> held = gw.router();
    held->add_get_route("/a");
    EXPECT_EQ(gw.router()->get_route_count(), 1u);
}

TEST(CircuitBreaker, KeepsACopyOfItsSettingsAndFreshStatistics) {
    QELTCircuitBreakerConfig cfg = QELTCircuitBreakerConfig::py_new_with_values(1, 2, 3, 4);
    QELTCircuitBreaker a(cfg);
    cfg.failure_threshold = 99;
    QELTCircuitBreaker b(cfg);
    EXPECT_EQ(a.config().failure_threshold, 1u);
    EXPECT_EQ(a.config().monitoring_period_seconds, 4u);
    EXPECT_NE(a.stats().get(), b.stats().get());
    QELTCircuitBreaker shared = a;  // a copy shares the statistics block
    EXPECT_EQ(shared.stats().get(), a.stats().get());
}

}  // namespace
}  // namespace qelt
