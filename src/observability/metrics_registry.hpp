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

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/lock.hpp"
#include "core/seeded_hash.hpp"

namespace qelt {

struct QELTObservabilityConfig;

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

// How long a window reaches back and how long one bucket stays open, in
// milliseconds. Any configuration gives a usable pair: the window is at least
// a second, a bucket between a second and the window, and huge values
// saturate (a window that never slides).
struct QELTWindowTiming {
    std::uint64_t window_ms = 300'000;
    std::uint64_t bucket_ms = 10'000;

    static QELTWindowTiming from_secs(std::uint64_t window_secs, std::uint64_t bucket_secs);
};

// The samples of one metric: every bucket front to back, then `current`.
// Samples enter `current`; it closes once its bucket's time is up and joins
// `buckets`, sorted by value; a closed bucket leaves once it opened a whole
// window ago. Change it only through `add` and `roll`: `closed_values` must
// stay in step with `buckets` (a bucket added or taken away otherwise makes
// the statistics fall back to a full sort).
struct QELTSlidingWindow {
    std::deque<std::vector<QELTMetricSample>> buckets;
    std::vector<QELTMetricSample> current;
    std::deque<std::uint64_t> bucket_starts;  // opening time of each of `buckets`
    std::uint64_t current_start = 0;          // opening time of `current` when it holds samples
    std::uint64_t closes = 0;                 // how often `current` has closed
    std::vector<double> closed_values;        // the values of `buckets`, in statistics order

    // Whether `roll` at `now` would change anything.
    bool due(std::uint64_t now_ms, const QELTWindowTiming& timing) const;
    // Closes `current` when its time is up and lets go of buckets older than the window.
    void roll(std::uint64_t now_ms, const QELTWindowTiming& timing);
    // Rolls, then adds the sample to `current`.
    void add(QELTMetricSample sample, std::uint64_t now_ms, const QELTWindowTiming& timing);
    std::size_t sample_count() const;
    // Whether `closed_values` can stand for `buckets`.
    bool in_step() const;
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

// The same for two lists already in statistics order (ascending, NaN last,
// equal values in arrival order), `earlier` holding the older samples.
QELTWindowStats merged_window_stats(const std::vector<double>& earlier, const std::vector<double>& later);

// Shortest round-trip text in positional notation; "NaN", "inf", "-inf".
std::string format_metric_number(double value);
void append_metric_number(std::string& out, double value);

class QELTMetric {
public:
    // `clock` ages the buckets (empty: the steady clock).
    explicit QELTMetric(QELTMetricConfig config, QELTWindowTiming timing = {}, MonotonicClock clock = {})
        : config_(std::move(config)), timing_(timing), clock_(std::move(clock)) {}

    const QELTMetricConfig& config() const { return config_; }
    const QELTWindowTiming& timing() const { return timing_; }

    // Appends a sample to the open bucket and counts it.
    QELTStatus record(QELTMetricSample sample);

    // Statistics of the window as of now (buckets past the window let go
    // first); all zero when its lock is broken. Kept until the window changes;
    // a change costs a merge of what is already sorted, not a new sort.
    QELTWindowStats window_stats();

    QELTWindowLock window;
    RwLock<std::uint64_t> total_count;

private:
    std::uint64_t now_ms() const;
    QELTWindowStats stats_of(const QELTSlidingWindow& w);

    QELTMetricConfig config_;
    QELTWindowTiming timing_;
    MonotonicClock clock_;
    struct CachedStats {
        std::optional<std::uint64_t> changes;  // of the window when `stats` was taken
        QELTWindowStats stats;
        // `current`'s values in statistics order, as far as `seen`, while it has not closed.
        std::uint64_t closes = 0;
        std::size_t seen = 0;
        std::vector<double> current_sorted;
        std::vector<double> fresh;  // room for the values that arrived since
    };
    std::mutex stats_mutex_;
    CachedStats cache_;  // guarded by stats_mutex_
};

// A handle on a shared set of metrics: copies share one map and one lock.
class QELTMetricsRegistry {
public:
    using Map = QELTSeededMap<std::shared_ptr<QELTMetric>>;

    // Windows of the configuration's defaults.
    QELTMetricsRegistry();
    // Windows of the configuration's lengths. Buckets age by `clock`, which
    // measures elapsed time (empty: the steady clock), so setting the wall
    // clock neither holds samples past the window nor drops them early.
    explicit QELTMetricsRegistry(const QELTObservabilityConfig& config, MonotonicClock clock = {});

    const QELTWindowTiming& timing() const { return timing_; }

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
    QELTWindowTiming timing_;
    MonotonicClock clock_;
};

}  // namespace qelt
