// Text export of a populated metrics registry: 100 metrics holding 1,000
// samples each in their window, exported unchanged and after one new sample
// per metric, with the samples in either of two places:
//   open    the clock stands still, so every sample sits in the open bucket
//           (a metric's first bucket span, or any span in which many arrive);
//           every 24 exports the window is emptied and filled again, untimed,
//           so the open bucket holds 1,000 to 1,024 samples (its room, 1,024
//           samples, then never grows inside the timed loop: growing is paid
//           once per bucket span in a real process, not once every few exports);
//   closed  one-second buckets and one sample a second: every sample but the
//           newest sits in a closed bucket, and each new sample closes a bucket
//           and lets the oldest go.
// And one metric holding 10^6 samples in a sliding window, exported after a
// change.
//
// Time is a test clock that moves only when the benchmark moves it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "observability/metrics_registry.hpp"
#include "observability/observability.hpp"

namespace {

using qelt::QELTMetricType;

enum class Placement { Open, Closed };

constexpr int kMetrics = 100;
constexpr int kSamples = 1000;
constexpr int kRefillEvery = 24;  // exports between two refills of an open bucket

struct StepClock {
    std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000'000);
    qelt::MonotonicClock fn() const {
        return [ms = ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load())); };
    }
    void step(std::int64_t by) const { ms->fetch_add(by); }
};

struct Shape {
    std::uint64_t window_secs;
    std::uint64_t bucket_secs;
    std::int64_t step_ms;  // clock step before each new sample
};

Shape shape_of(Placement placement) {
    return placement == Placement::Open ? Shape{300, 10, 0} : Shape{kSamples, 1, 1000};
}

struct Setup {
    StepClock clock;
    Shape shape;
    qelt::QELTMetricsRegistry reg;
    std::vector<std::shared_ptr<qelt::QELTMetric>> metrics;
    std::mt19937_64 gen{7};
    std::uniform_real_distribution<double> dist{0.0, 10.0};

    Setup(QELTMetricType type, int count, Shape s, std::int64_t samples) : shape(s), reg(config(s), clock.fn()) {
        for (int m = 0; m < count; ++m)
            metrics.push_back(reg.register_metric({"metric_" + std::to_string(m), "Benchmark metric", type}).value());
        fill(samples);
    }

    static qelt::QELTObservabilityConfig config(Shape s) {
        qelt::QELTObservabilityConfig c;
        c.metrics_window_size_secs = s.window_secs;
        c.metrics_bucket_size_secs = s.bucket_secs;
        return c;
    }

    // Lets everything go, records `samples` per metric and exports once, so
    // the statistics are up to date.
    void fill(std::int64_t samples) {
        clock.step(static_cast<std::int64_t>(shape.window_secs + shape.bucket_secs) * 1000);
        for (std::int64_t i = 0; i < samples; ++i) record_each();
        benchmark::DoNotOptimize(reg.export_prometheus());
    }

    // One new sample in every metric.
    void record_each() {
        clock.step(shape.step_ms);
        for (auto& metric : metrics) (void)metric->record({dist(gen), {}});
    }
};

// One export per iteration of an unchanged registry, as a scrape would see it.
void BM_Export(benchmark::State& state, QELTMetricType type, Placement placement) {
    Setup s(type, kMetrics, shape_of(placement), kSamples);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = s.reg.export_prometheus();
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

// One new sample in every metric, then an export: the statistics of every
// window are taken again.
void BM_ChangedExport(benchmark::State& state, QELTMetricType type, Placement placement) {
    Setup s(type, kMetrics, shape_of(placement), kSamples);
    int since_fill = 0;
    for (auto _ : state) {
        if (placement == Placement::Open && ++since_fill > kRefillEvery) {
            state.PauseTiming();
            s.fill(kSamples);
            since_fill = 1;
            state.ResumeTiming();
        }
        s.record_each();
        benchmark::DoNotOptimize(s.reg.export_prometheus());
    }
}

#define QELT_EXPORT_BENCHES(Name, Type)                                                                              \
    BENCHMARK_CAPTURE(BM_Export, Name##_open, QELTMetricType::Type, Placement::Open)->Unit(benchmark::kMicrosecond); \
    BENCHMARK_CAPTURE(BM_Export, Name##_closed, QELTMetricType::Type, Placement::Closed)                             \
        ->Unit(benchmark::kMicrosecond);                                                                             \
    BENCHMARK_CAPTURE(BM_ChangedExport, Name##_open, QELTMetricType::Type, Placement::Open)                          \
        ->Unit(benchmark::kMicrosecond);                                                                             \
    BENCHMARK_CAPTURE(BM_ChangedExport, Name##_closed, QELTMetricType::Type, Placement::Closed)                      \
        ->Unit(benchmark::kMicrosecond)

QELT_EXPORT_BENCHES(Counters, Counter);
QELT_EXPORT_BENCHES(Gauges, Gauge);
QELT_EXPORT_BENCHES(Histograms, Histogram);
QELT_EXPORT_BENCHES(Summaries, Summary);

// One histogram holding 10^6 samples (a 1,000 s window of 10 s buckets, one
// sample a millisecond): one new sample, then an export.
void BM_ChangedExportMillion(benchmark::State& state) {
    Setup s(QELTMetricType::Histogram, 1, Shape{1000, 10, 1}, 1'000'000);
    for (auto _ : state) {
        s.record_each();
        benchmark::DoNotOptimize(s.reg.export_prometheus());
    }
    // What the window holds at the end: one window's worth, however many iterations ran.
    state.counters["samples"] = static_cast<double>((*s.metrics[0]->window.read_safe("bench"))->sample_count());
}
BENCHMARK(BM_ChangedExportMillion)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
