// Periodic endpoint checks for the service mesh. The checker picks a check
// type from the endpoint text, spawns a check task on the runtime of the
// current call and keeps the last results per service name. The task ends
// with that runtime; it never changes the mesh's own view of an endpoint.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/lock.hpp"

namespace qelt {

// A duration as whole seconds and nanoseconds; wide enough for any whole
// number of seconds a caller can pass.
struct QELTMeshDuration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;

    static QELTMeshDuration from_secs(std::uint64_t s) { return {s, 0}; }
    bool is_zero() const { return secs == 0 && nanos == 0; }
    // The same span on the steady clock, capped far beyond any useful period.
    std::chrono::nanoseconds saturated() const;
};

enum class QELTHealthCheckType : std::uint8_t { Http = 0, Tcp = 1, Grpc = 2 };

// The check type for an endpoint text: byte-exact, case-sensitive prefixes.
QELTHealthCheckType health_check_type_for(std::string_view endpoint);

struct QELTHealthCheckConfig {
    std::string path = "/health";
    std::string method = "GET";
    std::chrono::nanoseconds timeout = std::chrono::seconds(5);
    std::uint16_t expected_status = 200;
    std::map<std::string, std::string> headers;
    std::optional<std::string> body;
};

struct QELTHealthCheckResult {
    std::string service_name;
    std::string endpoint;
    bool healthy = false;
    std::optional<std::uint16_t> status_code;
    std::chrono::nanoseconds response_time{0};
    std::optional<std::string> error;
    std::chrono::system_clock::time_point timestamp;
};

class QELTHealthCheckProvider {
public:
    virtual ~QELTHealthCheckProvider() = default;
    // Runs on the event loop of the current runtime.
    virtual asio::awaitable<QELTResult<QELTHealthCheckResult>> check_health(std::string endpoint,
                                                                            QELTHealthCheckConfig config) const = 0;
};

// Reports success without any network traffic.
class QELTHttpHealthCheckProvider final : public QELTHealthCheckProvider {
public:
    asio::awaitable<QELTResult<QELTHealthCheckResult>> check_health(std::string endpoint,
                                                                    QELTHealthCheckConfig config) const override;
};

// Opens a TCP connection to "host:port" (bounded by the configured timeout)
// and closes it at once.
class QELTTcpHealthCheckProvider final : public QELTHealthCheckProvider {
public:
    asio::awaitable<QELTResult<QELTHealthCheckResult>> check_health(std::string endpoint,
                                                                    QELTHealthCheckConfig config) const override;
};

// The TCP check against the authority after a "grpc://" or "grpcs://"
// prefix; a path after the authority is ignored.
class QELTGrpcHealthCheckProvider final : public QELTHealthCheckProvider {
public:
    asio::awaitable<QELTResult<QELTHealthCheckResult>> check_health(std::string endpoint,
                                                                    QELTHealthCheckConfig config) const override;
};

// One connection attempt to an address text "host:port" ("[v6]:port" for a
// bracketed IPv6 literal). Numeric hosts and "localhost" never reach the
// system resolver; other names are resolved asynchronously and every address
// is tried in order. Yields the failure text, or nothing on success.
asio::awaitable<std::optional<std::string>> tcp_connect_once(std::string address, std::chrono::nanoseconds timeout);

inline constexpr std::size_t kMaxHealthHistory = 100;

class QELTHealthChecker {
public:
    using ProviderMap = std::map<QELTHealthCheckType, std::shared_ptr<const QELTHealthCheckProvider>>;
    using ResultMap = std::map<std::string, std::deque<QELTHealthCheckResult>>;

    explicit QELTHealthChecker(QELTMeshDuration check_interval);

    // Spawns the check task for one endpoint on the current call's runtime
    // without waiting for its loop. Fails only when there is no current
    // runtime or it cannot start its loop.
    QELTStatus start_health_check(const std::string& service_name, const std::string& endpoint);

    QELTMeshDuration check_interval() const { return check_interval_; }
    const std::shared_ptr<RwLock<ProviderMap>>& providers() const { return providers_; }

    // A copy of the stored results of one service, oldest first.
    std::vector<QELTHealthCheckResult> results_for(const std::string& service_name) const;
    // Handles of check tasks that have not ended yet.
    std::size_t live_task_count() const;

private:
    struct TaskHandle;

    std::shared_ptr<RwLock<ProviderMap>> providers_;
    std::shared_ptr<RwLock<ResultMap>> results_;
    // Finished handles are pruned whenever a task is added.
    std::shared_ptr<RwLock<std::vector<std::weak_ptr<const TaskHandle>>>> tasks_;
    QELTMeshDuration check_interval_;
};

}  // namespace qelt
