// Text export of a populated metrics registry: 100 metrics of 1,000 samples each.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "observability/metrics_registry.hpp"

namespace {

qelt::QELTMetricsRegistry make_registry(qelt::QELTMetricType type) {
    qelt::QELTMetricsRegistry reg;
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> dist(0.0, 10.0);
    for (int m = 0; m < 100; ++m) {
        auto metric = reg.register_metric({"metric_" + std::to_string(m), "Benchmark metric", type});
        auto w = (*metric)->window.write_safe("bench");
        // Ten closed buckets of 90 samples, then 100 in the open one.
        for (int b = 0; b < 10; ++b) {
            auto& bucket = (*w)->buckets.emplace_back();
            for (int i = 0; i < 90; ++i) bucket.push_back({dist(gen), {}});
        }
        for (int i = 0; i < 100; ++i) (*w)->current.push_back({dist(gen), {}});
        **(*metric)->total_count.write_safe("bench") = 1000;
    }
    return reg;
}

// One export per iteration of an unchanged registry, as a scrape would see it.
void export_loop(benchmark::State& state, qelt::QELTMetricType type) {
    const auto reg = make_registry(type);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = reg.export_prometheus();
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_ExportHistograms(benchmark::State& state) { export_loop(state, qelt::QELTMetricType::Histogram); }
BENCHMARK(BM_ExportHistograms)->Unit(benchmark::kMicrosecond);

void BM_ExportGauges(benchmark::State& state) { export_loop(state, qelt::QELTMetricType::Gauge); }
BENCHMARK(BM_ExportGauges)->Unit(benchmark::kMicrosecond);

void BM_ExportSummaries(benchmark::State& state) { export_loop(state, qelt::QELTMetricType::Summary); }
BENCHMARK(BM_ExportSummaries)->Unit(benchmark::kMicrosecond);

void BM_ExportCounters(benchmark::State& state) { export_loop(state, qelt::QELTMetricType::Counter); }
BENCHMARK(BM_ExportCounters)->Unit(benchmark::kMicrosecond);

// A sample recorded into one metric between exports: that metric's window
// statistics are computed again, the other 99 are not.
void BM_RecordThenExportHistograms(benchmark::State& state) {
    auto reg = make_registry(qelt::QELTMetricType::Histogram);
    auto metric = reg.register_metric({"metric_0", "Benchmark metric", qelt::QELTMetricType::Histogram}).value();
    for (auto _ : state) {
        (void)metric->record({1.5, {}});
        benchmark::DoNotOptimize(reg.export_prometheus());
    }
}
BENCHMARK(BM_RecordThenExportHistograms)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
