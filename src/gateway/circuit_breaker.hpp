// Circuit-breaker settings, states, the shared statistics block and the
// breaker record. Breakers are built by the gateway and by the service mesh;
// state transitions are not performed here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/lock.hpp"

namespace qelt {

struct QELTCircuitBreakerConfig {
    std::uint32_t failure_threshold = 5;
    std::uint32_t success_threshold = 3;
    std::uint64_t timeout_seconds = 60;
    std::uint64_t monitoring_period_seconds = 30;

    static QELTCircuitBreakerConfig py_new_with_values(std::uint32_t failure_threshold, std::uint32_t success_threshold,
                                                       std::uint64_t timeout_seconds,
                                                       std::uint64_t monitoring_period_seconds) {
        return {failure_threshold, success_threshold, timeout_seconds, monitoring_period_seconds};
    }
};

enum class QELTCircuitBreakerState : std::uint8_t { Closed = 0, Open = 1, HalfOpen = 2 };

// The state block of one breaker, shared by everyone holding the breaker.
struct CircuitBreakerStats {
    using Instant = std::chrono::steady_clock::time_point;

    CircuitBreakerStats() : window_start(std::chrono::steady_clock::now()) {}

    RwLock<QELTCircuitBreakerState> state{QELTCircuitBreakerState::Closed};
    std::atomic<std::uint64_t> failure_count{0};
    std::atomic<std::uint64_t> success_count{0};
    std::atomic<std::uint64_t> consecutive_failures{0};
    std::atomic<std::uint64_t> consecutive_successes{0};
    RwLock<std::optional<Instant>> last_failure_time;
    RwLock<Instant> window_start;
};

class QELTCircuitBreaker {
public:
    // A fresh statistics block in its initial state; keeps a copy of `config`.
    explicit QELTCircuitBreaker(QELTCircuitBreakerConfig config)
        : stats_(std::make_shared<CircuitBreakerStats>()), config_(config) {}

    const std::shared_ptr<CircuitBreakerStats>& stats() const { return stats_; }
    const QELTCircuitBreakerConfig& config() const { return config_; }

private:
    std::shared_ptr<CircuitBreakerStats> stats_;
    QELTCircuitBreakerConfig config_;
};

// A snapshot handed to monitoring code; set only when built.
struct CircuitBreakerMetrics {
    std::string state;
    std::uint64_t failure_count = 0;
    std::uint64_t success_count = 0;
    std::uint64_t consecutive_failures = 0;
    std::uint64_t consecutive_successes = 0;
};

}  // namespace qelt
