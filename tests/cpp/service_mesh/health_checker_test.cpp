#include "service_mesh/health_checker.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/log_facade.hpp"
#include "core/runtime.hpp"
#include "service_mesh/loopback.hpp"
#include "support/threads.hpp"

namespace qelt {
namespace {

using namespace std::chrono_literals;
using testing::FullBacklogListener;
using testing::LoopbackSocket;
using testing::SocketState;

// Runs one check to completion on a private loop.
QELTHealthCheckResult run_check(const QELTHealthCheckProvider& provider, const std::string& endpoint,
                                QELTHealthCheckConfig config = {}) {
    asio::io_context io;
    std::optional<QELTResult<QELTHealthCheckResult>> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await provider.check_health(endpoint, config)); },
        asio::detached);
    io.run();
    EXPECT_TRUE(out && out->ok());
    return out->value();
}

// Polls `done` until it holds or a bound far above normal time passes.
template <class F>
bool eventually(F done, std::chrono::milliseconds bound = 10s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

TEST(HealthCheckType, ChosenByExactPrefix) {
    const std::vector<std::pair<std::string, QELTHealthCheckType>> cases = {
        {"grpc://x", QELTHealthCheckType::Grpc},    {"grpcs://x:1", QELTHealthCheckType::Grpc},
        {"grpc://", QELTHealthCheckType::Grpc},     {"http://x", QELTHealthCheckType::Http},
        {"https://x", QELTHealthCheckType::Http},   {"http://", QELTHealthCheckType::Http},
        {"GRPC://x", QELTHealthCheckType::Tcp},     {"HTTP://x", QELTHealthCheckType::Tcp},
        {"grpc:/x", QELTHealthCheckType::Tcp},      {"http:/x", QELTHealthCheckType::Tcp},
        {"http:/", QELTHealthCheckType::Tcp},       {"", QELTHealthCheckType::Tcp},
        {"127.0.0.1:80", QELTHealthCheckType::Tcp}, {" http://x", QELTHealthCheckType::Tcp},
    };
    for (const auto& [text, type] : cases) EXPECT_EQ(health_check_type_for(text), type) << text;
}

TEST(TcpProvider, ListeningPortIsHealthy) {
    LoopbackSocket listener(SocketState::Listening);
    ASSERT_TRUE(listener.ok());
    const std::string ep = "127.0.0.1:" + listener.port_text();
    auto r = run_check(QELTTcpHealthCheckProvider{}, ep);
    EXPECT_TRUE(r.healthy);
    EXPECT_FALSE(r.error.has_value());
    EXPECT_FALSE(r.status_code.has_value());
    EXPECT_EQ(r.service_name, "unknown");
    EXPECT_EQ(r.endpoint, ep);
    EXPECT_TRUE(listener.has_pending_connection(1000));
}

TEST(TcpProvider, BoundButNotListeningIsUnhealthyWithError) {
    LoopbackSocket bound(SocketState::Bound);
    ASSERT_TRUE(bound.ok());
    auto r = run_check(QELTTcpHealthCheckProvider{}, "127.0.0.1:" + bound.port_text());
    EXPECT_FALSE(r.healthy);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_NE(r.error->find("refused"), std::string::npos) << *r.error;
    EXPECT_FALSE(r.status_code.has_value());
}

TEST(TcpProvider, LocalhostTriesEveryAddress) {
    LoopbackSocket v4(SocketState::Listening);
    ASSERT_TRUE(v4.ok());
    EXPECT_TRUE(run_check(QELTTcpHealthCheckProvider{}, "localhost:" + v4.port_text()).healthy);
    if (!testing::ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback";
    // Only ::1 listens: the IPv4 attempt is refused and the next address answers.
    LoopbackSocket v6(SocketState::Listening, true);
    ASSERT_TRUE(v6.ok());
    EXPECT_TRUE(run_check(QELTTcpHealthCheckProvider{}, "localhost:" + v6.port_text()).healthy);
    EXPECT_TRUE(run_check(QELTTcpHealthCheckProvider{}, "[::1]:" + v6.port_text()).healthy);
}

TEST(TcpProvider, MalformedAddressesAreUnhealthy) {
    const std::vector<std::string> cases = {
        "",
        "nohostport",
        "127.0.0.1:",
        "127.0.0.1:99999",
        "[::1",
        ":80",
        "[::1]x:80",
        "[nothex]:80",
        "127.0.0.1:-1",
        "127.0.0.1:8o",
        "host.invalid:80",
        std::string(10 * 1024, 'a'),
        std::string(10 * 1024, 'a') + ":80",
        std::string("127.0.0.1\0x:80", 14),
    };
    for (const auto& text : cases) {
        auto r = run_check(QELTTcpHealthCheckProvider{}, text);
        EXPECT_FALSE(r.healthy) << text.substr(0, 40);
        EXPECT_TRUE(r.error.has_value() && !r.error->empty()) << text.substr(0, 40);
        EXPECT_EQ(r.endpoint, text);
    }
}

TEST(TcpProvider, HangingConnectEndsAtTheConfiguredTimeout) {
    FullBacklogListener hang;
    ASSERT_TRUE(hang.full());
    QELTHealthCheckConfig config;
    config.timeout = 300ms;
    for (const auto& ep : {hang.address(), "grpc://" + hang.address()}) {
        const QELTTcpHealthCheckProvider tcp;
        const QELTGrpcHealthCheckProvider grpc;
        const QELTHealthCheckProvider& provider =
            ep.starts_with("grpc") ? static_cast<const QELTHealthCheckProvider&>(grpc) : tcp;
        auto r = run_check(provider, ep, config);
        EXPECT_FALSE(r.healthy);
        ASSERT_TRUE(r.error.has_value());
        EXPECT_NE(r.error->find("timed out"), std::string::npos) << *r.error;
        EXPECT_GE(r.response_time, 250ms);
    }
}

TEST(TcpProvider, DefaultTimeoutIsFiveSeconds) {
    EXPECT_EQ(QELTHealthCheckConfig{}.timeout, 5s);
    EXPECT_EQ(QELTHealthCheckConfig{}.expected_status, 200);
    EXPECT_EQ(QELTHealthCheckConfig{}.path, "/health");
    EXPECT_EQ(QELTHealthCheckConfig{}.method, "GET");
}

TEST(GrpcProvider, ConnectsToTheAuthorityAfterThePrefix) {
    LoopbackSocket listener(SocketState::Listening);
    LoopbackSocket closed(SocketState::Bound);
    ASSERT_TRUE(listener.ok() && closed.ok());
    const std::string port = listener.port_text();
    for (const auto& ep : {"grpc://127.0.0.1:" + port, "grpcs://127.0.0.1:" + port,
                           "grpc://127.0.0.1:" + port + "/pkg.Service/Check", "grpc://localhost:" + port}) {
        auto r = run_check(QELTGrpcHealthCheckProvider{}, ep);
        EXPECT_TRUE(r.healthy) << ep << ": " << r.error.value_or("");
        EXPECT_EQ(r.endpoint, ep);
        EXPECT_FALSE(r.status_code.has_value());
    }
    for (const auto& ep :
         {"grpc://127.0.0.1:" + closed.port_text(), std::string("grpc://"), std::string("grpcs://:1")}) {
        auto r = run_check(QELTGrpcHealthCheckProvider{}, ep);
        EXPECT_FALSE(r.healthy) << ep;
        EXPECT_TRUE(r.error.has_value()) << ep;
    }
}

TEST(HttpProvider, HealthyWithoutAnyConnection) {
    LoopbackSocket listener(SocketState::Listening);
    ASSERT_TRUE(listener.ok());
    QELTHealthCheckConfig config;
    config.expected_status = 204;
    for (const auto& ep : {"http://127.0.0.1:" + listener.port_text() + "/health",
                           std::string("https://nosuch.invalid"), std::string("http://")}) {
        auto r = run_check(QELTHttpHealthCheckProvider{}, ep, config);
        EXPECT_TRUE(r.healthy);
        EXPECT_EQ(r.status_code, std::optional<std::uint16_t>(204));
        EXPECT_EQ(r.response_time, 0ns);
        EXPECT_FALSE(r.error.has_value());
        EXPECT_EQ(r.endpoint, ep);
    }
    EXPECT_FALSE(listener.has_pending_connection(200));
}

// ---- the check task on a test-owned runtime

// A provider that numbers its results and, after `limit` checks, never completes.
class CountingProvider final : public QELTHealthCheckProvider {
public:
    explicit CountingProvider(int limit, bool fail = false) : limit_(limit), fail_(fail) {}
    asio::awaitable<QELTResult<QELTHealthCheckResult>> check_health(std::string endpoint,
                                                                    QELTHealthCheckConfig) const override {
        const int n = ++calls_;
        if (n > limit_) {
            asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            co_await forever.async_wait(asio::use_awaitable);
        }
        if (fail_) co_return QELTError(QELTErrorKind::ServiceMesh, "boom " + std::to_string(n));
        QELTHealthCheckResult r;
        r.service_name = "unknown";
        r.endpoint = endpoint + "#" + std::to_string(n);
        r.healthy = true;
        co_return r;
    }
    int calls() const { return calls_.load(); }

private:
    int limit_;
    bool fail_;
    mutable std::atomic<int> calls_{0};
};

void install(QELTHealthChecker& checker, QELTHealthCheckType type, std::shared_ptr<const QELTHealthCheckProvider> p) {
    auto map = checker.providers()->write_safe("test");
    (**map)[type] = std::move(p);
}

QELTStatus start_on(QELTRuntime& rt, QELTHealthChecker& checker, const std::string& service, const std::string& ep) {
    QELTRuntime::Scope scope(rt);
    return checker.start_health_check(service, ep);
}

TEST(CheckTask, FirstTickIsImmediateAndCarriesTheServiceName) {
    QELTHealthChecker checker(QELTMeshDuration::from_secs(3600));
    QELTRuntime rt;
    ASSERT_TRUE(start_on(rt, checker, "svc", "http://a").ok());
    ASSERT_TRUE(eventually([&] { return checker.results_for("svc").size() == 1; }));
    rt.shutdown();
    auto results = checker.results_for("svc");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].service_name, "svc");
    EXPECT_EQ(results[0].endpoint, "http://a");
    EXPECT_EQ(results[0].status_code, std::optional<std::uint16_t>(200));
}

TEST(CheckTask, ResultsAccumulateAndEndpointsOfOneServiceShareAList) {
    QELTHealthChecker checker(QELTMeshDuration{0, 2'000'000});  // 2 ms
    QELTRuntime rt;
    ASSERT_TRUE(start_on(rt, checker, "svc", "http://a").ok());
    ASSERT_TRUE(start_on(rt, checker, "svc", "http://b").ok());
    ASSERT_TRUE(start_on(rt, checker, "other", "http://c").ok());
    auto has_both = [&] {
        bool a = false, b = false;
        for (const auto& r : checker.results_for("svc")) (r.endpoint == "http://a" ? a : b) = true;
        return a && b && checker.results_for("svc").size() >= 6;
    };
    ASSERT_TRUE(eventually(has_both));
    rt.shutdown();
    for (const auto& r : checker.results_for("svc")) EXPECT_TRUE(r.endpoint == "http://a" || r.endpoint == "http://b");
    for (const auto& r : checker.results_for("other")) EXPECT_EQ(r.endpoint, "http://c");
}

TEST(CheckTask, KeepsTheLastHundredResults) {
    QELTHealthChecker checker(QELTMeshDuration{0, 1'000'000});
    auto provider = std::make_shared<CountingProvider>(101);
    install(checker, QELTHealthCheckType::Tcp, provider);
    QELTRuntime rt;
    ASSERT_TRUE(start_on(rt, checker, "svc", "ep").ok());
    ASSERT_TRUE(eventually([&] { return provider->calls() == 102; }));
    rt.shutdown();
    auto results = checker.results_for("svc");
    ASSERT_EQ(results.size(), 100u);
    for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].endpoint, "ep#" + std::to_string(i + 2));
}

TEST(CheckTask, ProviderErrorIsLoggedAndDropped) {
    std::mutex mu;
    std::vector<std::string> warnings;
    facade::set_sink([&](facade::Level level, std::string_view target, std::string_view message) {
        if (level == facade::Level::Warn && target == "qelt::service_mesh::health_check") {
            std::lock_guard lk(mu);
            warnings.emplace_back(message);
        }
    });
    QELTHealthChecker checker(QELTMeshDuration::from_secs(3600));
    install(checker, QELTHealthCheckType::Tcp, std::make_shared<CountingProvider>(1, true));
    QELTRuntime rt;
    ASSERT_TRUE(start_on(rt, checker, "svc", "10.0.0.1:1").ok());
    const bool logged = eventually([&] {
        std::lock_guard lk(mu);
        return !warnings.empty();
    });
    rt.shutdown();
    facade::set_sink({});
    ASSERT_TRUE(logged);
    EXPECT_EQ(warnings[0], "Health check failed for 10.0.0.1:1: Service mesh error: boom 1");
    EXPECT_TRUE(checker.results_for("svc").empty());
}

TEST(CheckTask, ZeroIntervalEndsQuietly) {
    QELTHealthChecker checker(QELTMeshDuration{});
    QELTRuntime rt;
    ASSERT_TRUE(start_on(rt, checker, "svc", "http://a").ok());
    EXPECT_TRUE(eventually([&] { return checker.live_task_count() == 0; }));
    rt.shutdown();
    EXPECT_TRUE(checker.results_for("svc").empty());
}

TEST(CheckTask, ShutdownCancelsAHangingConnect) {
    FullBacklogListener hang;
    ASSERT_TRUE(hang.full());
    const auto waiting_before = hang.connects_waiting();
    const auto threads_before = test::thread_count();
    QELTHealthChecker checker(QELTMeshDuration::from_secs(3600));
    {
        QELTRuntime rt;
        ASSERT_TRUE(start_on(rt, checker, "svc", hang.address()).ok());
        EXPECT_EQ(checker.live_task_count(), 1u);
        EXPECT_TRUE(eventually([&] { return hang.connects_waiting() > waiting_before; }));  // the connect is under way
        const auto t0 = std::chrono::steady_clock::now();
        rt.shutdown();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);  // far below the 5 s connect timeout
    }
    EXPECT_EQ(test::thread_count(), threads_before);
    EXPECT_EQ(checker.live_task_count(), 0u);
    EXPECT_TRUE(checker.results_for("svc").empty());
}

TEST(CheckTask, FinishedHandlesArePruned) {
    QELTHealthChecker checker(QELTMeshDuration::from_secs(3600));
    for (int i = 0; i < 20; ++i) {
        QELTRuntime rt;
        ASSERT_TRUE(start_on(rt, checker, "svc", "http://a").ok());
        EXPECT_EQ(checker.live_task_count(), 1u);
    }
    EXPECT_EQ(checker.live_task_count(), 0u);
}

TEST(CheckTask, NoCurrentRuntimeIsAnError) {
    QELTHealthChecker checker(QELTMeshDuration::from_secs(1));
    EXPECT_FALSE(checker.start_health_check("svc", "http://a").ok());
}

}  // namespace
}  // namespace qelt
