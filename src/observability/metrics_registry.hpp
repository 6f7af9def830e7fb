// Named metrics over a bucketed sample window, and their text export in the
// Prometheus exposition style.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/lock.hpp"

namespace qelt {

enum class QELTMetricType : std::uint8_t { Counter, Gauge, Histogram, Summary };

// The word on the export's type line (the variant name, capital letter included).
const char* metric_type_text(QELTMetricType type);

struct QELTMetricConfig {
    std::string name;
    std::string help;
    QELTMetricType metric_type = QELTMetricType::Counter;
};

struct QELTMetricSample {
    double value = 0.0;
    std::vector<std::pair<std::string, std::string>> labels;
};

// The samples of one metric: every bucket front to back, then `current`.
struct QELTSlidingWindow {
    std::deque<std::vector<QELTMetricSample>> buckets;
    std::vector<QELTMetricSample> current;
};

struct QELTWindowStats {
    std::uint64_t count = 0;
    double sum = 0.0;
    double min = 0.0;
    double max = 0.0;
    double mean = 0.0;
    double p50 = 0.0;
    double p90 = 0.0;
    double p95 = 0.0;
    double p99 = 0.0;
};

// The window's lock. Every exclusive access through it counts as a change,
// so statistics computed from the window stay valid until the next one.
class QELTWindowLock : public RwLock<QELTSlidingWindow> {
public:
    LockResult<WriteGuard> write_safe(std::string_view context) {
        auto guard = RwLock::write_safe(context);
        // Counted under the exclusive lock; readers read it under the shared one.
        if (guard) changes_.fetch_add(1, std::memory_order_relaxed);
        return guard;
    }
    std::uint64_t changes() const { return changes_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> changes_{0};
};

// Statistics of a list of values (all zero for none); the list is sorted in place.
QELTWindowStats compute_window_stats(std::vector<double>& values);

// Shortest round-trip text in positional notation; "NaN", "inf", "-inf".
std::string format_metric_number(double value);
void append_metric_number(std::string& out, double value);

class QELTMetric {
public:
    explicit QELTMetric(QELTMetricConfig config) : config_(std::move(config)) {}

    const QELTMetricConfig& config() const { return config_; }

    // Appends a sample to the open bucket and counts it.
    QELTStatus record(QELTMetricSample sample);

    // Statistics of the window; all zero when its lock is broken. Computed
    // once per change of the window and kept until the next.
    QELTWindowStats window_stats() const;

    QELTWindowLock window;
    RwLock<std::uint64_t> total_count;

private:
    QELTMetricConfig config_;
    struct CachedStats {
        std::uint64_t changes = 0;
        QELTWindowStats stats;
    };
    mutable std::mutex stats_mutex_;
    mutable std::optional<CachedStats> stats_;  // guarded by stats_mutex_
};

// A handle on a shared set of metrics: copies share one map and one lock.
class QELTMetricsRegistry {
public:
    using Map = std::unordered_map<std::string, std::shared_ptr<QELTMetric>>;

    QELTMetricsRegistry() : metrics_(std::make_shared<RwLock<Map>>()) {}

    // The metric under `config.name`, made on first use.
    QELTResult<std::shared_ptr<QELTMetric>> register_metric(QELTMetricConfig config);

    // Readers: a broken lock gives a fixed result, never an error.
    std::uint64_t get_metric_count() const;
    std::optional<double> get_metric_value(std::string_view name) const;
    std::vector<std::string> get_all_metric_names() const;
    std::string export_prometheus() const;

    RwLock<Map>& map_lock() const { return *metrics_; }

private:
    std::shared_ptr<RwLock<Map>> metrics_;
};

}  // namespace qelt
