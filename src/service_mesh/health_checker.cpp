#include "service_mesh/health_checker.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>

#include "core/log_facade.hpp"
#include "core/runtime.hpp"

namespace qelt {

namespace {

constexpr std::string_view kHealthTarget = "qelt::service_mesh::health_check";

// Periods beyond this are treated as this (about 31 years): the timer's
// arithmetic never overflows.
constexpr std::uint64_t kMaxPeriodSecs = 1'000'000'000;

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string describe(const asio::error_code& ec) {
    std::string text = ec.message();
    if (ec.category() == asio::system_category()) text += " (os error " + std::to_string(ec.value()) + ")";
    return text;
}

std::chrono::nanoseconds elapsed_since(std::chrono::system_clock::time_point start) {
    const auto d = std::chrono::system_clock::now() - start;
    return d < decltype(d)::zero() ? std::chrono::nanoseconds(0)
                                   : std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

bool is_localhost(std::string_view host) {
    constexpr std::string_view name = "localhost";
    if (host.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = host[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != name[i]) return false;
    }
    return true;
}

// What a connect needs: fixed endpoints, or a name for the resolver.
struct ConnectTarget {
    std::optional<std::string> refusal;
    std::vector<asio::ip::tcp::endpoint> endpoints;
    std::string host_to_resolve;
    std::string port_text;
};

ConnectTarget parse_address(std::string_view address) {
    ConnectTarget t;
    if (address.find('\0') != std::string_view::npos) {
        t.refusal = "invalid socket address: the text holds a NUL byte";
        return t;
    }
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        t.refusal = "invalid socket address";
        return t;
    }
    std::string_view host = address.substr(0, colon);
    const std::string_view port_text = address.substr(colon + 1);
    unsigned port = 0;
    const auto* end = port_text.data() + port_text.size();
    if (port_text.empty() || port_text.size() > 5 ||
        !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::from_chars(port_text.data(), end, port).ptr != end || port > 65535) {
        t.refusal = "invalid port value";
        return t;
    }
    const auto port16 = static_cast<std::uint16_t>(port);
    asio::error_code ec;
    if (!host.empty() && host.front() == '[') {
        if (host.size() < 2 || host.back() != ']') {
            t.refusal = "invalid socket address";
            return t;
        }
        auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
        if (ec) {
            t.refusal = "invalid socket address";
            return t;
        }
        t.endpoints.emplace_back(v6, port16);
        return t;
    }
    if (host.empty()) {
        t.refusal = "invalid socket address";
        return t;
    }
    auto ip = asio::ip::make_address(std::string(host), ec);
    if (!ec) {
        t.endpoints.emplace_back(ip, port16);
        return t;
    }
    if (is_localhost(host)) {
        // The loopback addresses directly: a local name never waits on the resolver.
        t.endpoints.emplace_back(asio::ip::address_v4::loopback(), port16);
        t.endpoints.emplace_back(asio::ip::address_v6::loopback(), port16);
        return t;
    }
    t.host_to_resolve = std::string(host);
    t.port_text = std::string(port_text);
    return t;
}

// The objects of one attempt, shared with the deadline's handler.
struct Attempt {
    explicit Attempt(const asio::any_io_executor& ex) : resolver(ex), socket(ex), deadline(ex) {}
    asio::ip::tcp::resolver resolver;
    asio::ip::tcp::socket socket;
    asio::steady_timer deadline;
    bool timed_out = false;
};

asio::awaitable<QELTHealthCheckResult> connect_check(std::string endpoint, std::string address,
                                                     std::chrono::nanoseconds timeout) {
    const auto start = std::chrono::system_clock::now();
    auto failure = co_await tcp_connect_once(std::move(address), timeout);
    QELTHealthCheckResult r;
    r.service_name = "unknown";
    r.endpoint = std::move(endpoint);
    r.healthy = !failure.has_value();
    r.response_time = elapsed_since(start);
    r.error = std::move(failure);
    r.timestamp = std::chrono::system_clock::now();
    co_return r;
}

struct TaskArgs {
    std::string service_name;
    std::string endpoint;
    QELTMeshDuration interval;
    QELTHealthCheckType type;
    std::shared_ptr<RwLock<QELTHealthChecker::ProviderMap>> providers;
    std::shared_ptr<RwLock<QELTHealthChecker::ResultMap>> results;
};

}  // namespace

struct QELTHealthChecker::TaskHandle {
    std::string service_name;
    std::string endpoint;
    QELTHealthCheckType type;
};

namespace {

// Repeats the check at a fixed period until its runtime ends (the frame is
// then destroyed at a suspension point, which releases `handle`).
asio::awaitable<void> run_check_task(std::shared_ptr<const void> handle, TaskArgs args) {
    (void)handle;
    if (args.interval.is_zero()) co_return;  // a zero period cannot tick
    const auto period = args.interval.saturated();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const QELTHealthCheckConfig config;
    // First tick at once; missed ticks follow back to back.
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(next);
        asio::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);

        // Copy the provider out: no lock is held across the check.
        std::shared_ptr<const QELTHealthCheckProvider> provider;
        {
            auto map = args.providers->read_safe("health check providers");
            if (!map.ok()) continue;
            auto it = (*map)->find(args.type);
            if (it != (*map)->end()) provider = it->second;
        }
        if (!provider) continue;

        auto outcome = co_await provider->check_health(args.endpoint, config);
        if (!outcome.ok()) {
            facade::log(facade::Level::Warn, kHealthTarget,
                        "Health check failed for " + args.endpoint + ": " + outcome.error().fmt());
            continue;
        }
        QELTHealthCheckResult result = std::move(outcome.value());
        result.service_name = args.service_name;
        auto results = args.results->write_safe("health check results");
        if (!results.ok()) continue;
        auto& list = (**results)[args.service_name];
        list.push_back(std::move(result));
        while (list.size() > kMaxHealthHistory) list.pop_front();
    }
}

}  // namespace

std::chrono::nanoseconds QELTMeshDuration::saturated() const {
    if (secs >= kMaxPeriodSecs) return std::chrono::seconds(kMaxPeriodSecs);
    return std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos);
}

QELTHealthCheckType health_check_type_for(std::string_view endpoint) {
    if (starts_with(endpoint, "grpc://") || starts_with(endpoint, "grpcs://")) return QELTHealthCheckType::Grpc;
    if (starts_with(endpoint, "http://") || starts_with(endpoint, "https://")) return QELTHealthCheckType::Http;
    return QELTHealthCheckType::Tcp;
}

asio::awaitable<std::optional<std::string>> tcp_connect_once(std::string address, std::chrono::nanoseconds timeout) {
    ConnectTarget target = parse_address(address);
    if (target.refusal) co_return target.refusal;

    auto st = std::make_shared<Attempt>(co_await asio::this_coro::executor);
    st->deadline.expires_after(timeout);
    st->deadline.async_wait([weak = std::weak_ptr<Attempt>(st)](const asio::error_code& ec) {
        if (ec) return;
        auto s = weak.lock();
        if (!s) return;
        s->timed_out = true;
        s->resolver.cancel();
        asio::error_code ignored;
        s->socket.close(ignored);
    });
    const std::string timeout_text =
        "connection timed out after " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()) + " ms";

    if (!target.host_to_resolve.empty()) {
        asio::error_code ec;
        auto found = co_await st->resolver.async_resolve(target.host_to_resolve, target.port_text,
                                                         asio::ip::resolver_base::numeric_service,
                                                         asio::redirect_error(asio::use_awaitable, ec));
        if (st->timed_out) co_return timeout_text;
        if (ec) co_return describe(ec);
        for (const auto& entry : found) target.endpoints.push_back(entry.endpoint());
    }

    std::optional<std::string> last = "could not resolve to any address";
    for (const auto& ep : target.endpoints) {
        asio::error_code ec;
        st->socket.close(ec);
        st->socket.open(ep.protocol(), ec);
        if (ec) {
            last = describe(ec);
            continue;
        }
        co_await st->socket.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
        if (st->timed_out) co_return timeout_text;
        if (!ec) {
            st->socket.close(ec);
            co_return std::nullopt;
        }
        last = describe(ec);
    }
    co_return last;
}

asio::awaitable<QELTResult<QELTHealthCheckResult>> QELTHttpHealthCheckProvider::check_health(
    std::string endpoint, QELTHealthCheckConfig config) const {
    QELTHealthCheckResult r;
    r.service_name = "unknown";
    r.endpoint = std::move(endpoint);
    r.healthy = true;
    r.status_code = config.expected_status;
    r.timestamp = std::chrono::system_clock::now();
    co_return r;
}

asio::awaitable<QELTResult<QELTHealthCheckResult>> QELTTcpHealthCheckProvider::check_health(
    std::string endpoint, QELTHealthCheckConfig config) const {
    std::string address = endpoint;
    co_return co_await connect_check(std::move(endpoint), std::move(address), config.timeout);
}

asio::awaitable<QELTResult<QELTHealthCheckResult>> QELTGrpcHealthCheckProvider::check_health(
    std::string endpoint, QELTHealthCheckConfig config) const {
    std::string_view rest = endpoint;
    if (starts_with(rest, "grpc://"))
        rest.remove_prefix(7);
    else if (starts_with(rest, "grpcs://"))
        rest.remove_prefix(8);
    rest = rest.substr(0, rest.find('/'));  // the authority only
    std::string address(rest);
    co_return co_await connect_check(std::move(endpoint), std::move(address), config.timeout);
}

QELTHealthChecker::QELTHealthChecker(QELTMeshDuration check_interval)
    : providers_(std::make_shared<RwLock<ProviderMap>>()),
      results_(std::make_shared<RwLock<ResultMap>>()),
      tasks_(std::make_shared<RwLock<std::vector<std::weak_ptr<const TaskHandle>>>>()),
      check_interval_(check_interval) {
    auto map = providers_->write_safe("health check providers");
    (**map)[QELTHealthCheckType::Http] = std::make_shared<QELTHttpHealthCheckProvider>();
    (**map)[QELTHealthCheckType::Tcp] = std::make_shared<QELTTcpHealthCheckProvider>();
    (**map)[QELTHealthCheckType::Grpc] = std::make_shared<QELTGrpcHealthCheckProvider>();
}

QELTStatus QELTHealthChecker::start_health_check(const std::string& service_name, const std::string& endpoint) {
    QELTRuntime* rt = QELTRuntime::current();
    if (!rt) return QELTError::invalid_state("health checks run on the runtime of a call, and none is current");
    auto tasks = tasks_->write_safe("health check tasks");
    if (!tasks.ok()) return QELTError::from_lock(tasks.error());

    const auto type = health_check_type_for(endpoint);
    auto handle = std::make_shared<const TaskHandle>(TaskHandle{service_name, endpoint, type});
    TaskArgs args{service_name, endpoint, check_interval_, type, providers_, results_};
    // Posted to the loop: nothing here waits for it.
    const bool spawned = rt->spawn(
        [handle, args](asio::io_context& io) { asio::co_spawn(io, run_check_task(handle, args), asio::detached); });
    if (!spawned) return QELTError::other(rt->failure().value_or("the runtime could not start its loop"));
    std::erase_if(**tasks, [](const std::weak_ptr<const TaskHandle>& w) { return w.expired(); });
    (*tasks)->push_back(handle);
    return {};
}

std::vector<QELTHealthCheckResult> QELTHealthChecker::results_for(const std::string& service_name) const {
    auto map = results_->read_safe("health check results");
    if (!map.ok()) return {};
    auto it = (*map)->find(service_name);
    if (it == (*map)->end()) return {};
    return {it->second.begin(), it->second.end()};
}

std::size_t QELTHealthChecker::live_task_count() const {
    auto tasks = tasks_->read_safe("health check tasks");
    if (!tasks.ok()) return 0;
    return static_cast<std::size_t>(
        std::count_if((*tasks)->begin(), (*tasks)->end(), [](const auto& w) { return !w.expired(); }));
}

}  // namespace qelt
