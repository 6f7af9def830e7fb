// Text export of a populated metrics registry: 100 metrics holding 1,000
// samples each in their window, exported unchanged and after one new sample
// per metric; and one metric holding 10^6 samples, exported after a change.
//
// Time is a test clock: samples arrive at a steady pace that fills the window
// with the wanted number, so the windows slide (buckets close and leave) while
// the benchmark runs, as they would in a long-running process.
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

// A clock that moves only when told, one step per sample.
struct StepClock {
    std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000'000);
    qelt::MonotonicClock fn() const {
        return [ms = ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load())); };
    }
    void step(std::int64_t by) const { ms->fetch_add(by); }
};

struct Setup {
    StepClock clock;
    qelt::QELTMetricsRegistry reg;
    std::vector<std::shared_ptr<qelt::QELTMetric>> metrics;
    std::int64_t step_ms = 0;
    std::mt19937_64 gen{7};
    std::uniform_real_distribution<double> dist{0.0, 10.0};

    // `samples` per metric in a window of `window_secs` (buckets of 10 s).
    Setup(QELTMetricType type, int count, std::uint64_t window_secs, std::int64_t samples)
        : reg(config(window_secs), clock.fn()), step_ms(static_cast<std::int64_t>(window_secs) * 1000 / samples) {
        for (int m = 0; m < count; ++m)
            metrics.push_back(reg.register_metric({"metric_" + std::to_string(m), "Benchmark metric", type}).value());
        for (std::int64_t i = 0; i < samples; ++i) record_each();
    }

    static qelt::QELTObservabilityConfig config(std::uint64_t window_secs) {
        qelt::QELTObservabilityConfig c;
        c.metrics_window_size_secs = window_secs;
        c.metrics_bucket_size_secs = 10;
        return c;
    }

    // One new sample in every metric.
    void record_each() {
        clock.step(step_ms);
        for (auto& metric : metrics) (void)metric->record({dist(gen), {}});
    }
};

// One export per iteration of an unchanged registry, as a scrape would see it.
void export_loop(benchmark::State& state, QELTMetricType type) {
    Setup s(type, 100, 300, 1000);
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
void changed_loop(benchmark::State& state, QELTMetricType type) {
    Setup s(type, 100, 300, 1000);
    for (auto _ : state) {
        s.record_each();
        benchmark::DoNotOptimize(s.reg.export_prometheus());
    }
}

void BM_ExportHistograms(benchmark::State& state) { export_loop(state, QELTMetricType::Histogram); }
BENCHMARK(BM_ExportHistograms)->Unit(benchmark::kMicrosecond);

void BM_ExportGauges(benchmark::State& state) { export_loop(state, QELTMetricType::Gauge); }
BENCHMARK(BM_ExportGauges)->Unit(benchmark::kMicrosecond);

void BM_ExportSummaries(benchmark::State& state) { export_loop(state, QELTMetricType::Summary); }
BENCHMARK(BM_ExportSummaries)->Unit(benchmark::kMicrosecond);

void BM_ExportCounters(benchmark::State& state) { export_loop(state, QELTMetricType::Counter); }
BENCHMARK(BM_ExportCounters)->Unit(benchmark::kMicrosecond);

void BM_ChangedExportHistograms(benchmark::State& state) { changed_loop(state, QELTMetricType::Histogram); }
BENCHMARK(BM_ChangedExportHistograms)->Unit(benchmark::kMicrosecond);

void BM_ChangedExportGauges(benchmark::State& state) { changed_loop(state, QELTMetricType::Gauge); }
BENCHMARK(BM_ChangedExportGauges)->Unit(benchmark::kMicrosecond);

void BM_ChangedExportSummaries(benchmark::State& state) { changed_loop(state, QELTMetricType::Summary); }
BENCHMARK(BM_ChangedExportSummaries)->Unit(benchmark::kMicrosecond);

void BM_ChangedExportCounters(benchmark::State& state) { changed_loop(state, QELTMetricType::Counter); }
BENCHMARK(BM_ChangedExportCounters)->Unit(benchmark::kMicrosecond);

// One histogram holding 10^6 samples (a 1,000 s window, one sample a
// millisecond): one new sample, then an export.
void BM_ChangedExportMillion(benchmark::State& state) {
    Setup s(QELTMetricType::Histogram, 1, 1000, 1'000'000);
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
