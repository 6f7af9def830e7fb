// Observability settings, the module that holds them with an optional tracer
// and metrics registry, and the record of exported observability figures.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "observability/metrics_registry.hpp"
#include "observability/tracer.hpp"

namespace qelt {

// Shortest round-trip text with at least one fractional digit ("0.1", "1.0");
// exponent form ("5e-5") for non-zero magnitudes below 0.0001.
std::string debug_float(double value);

// The two metrics lengths set the windows of a registry made from these
// settings; the others are stored and handed back, and nothing acts on them.
struct QELTObservabilityConfig {
    bool tracing_enabled = true;
    bool metrics_enabled = true;
    double tracing_sampling_rate = 0.1;
    std::string tracing_sampling_strategy = "rate";
    std::uint64_t metrics_window_size_secs = 300;
    std::uint64_t metrics_bucket_size_secs = 10;

    // Refuses (and keeps the old rate) anything outside [0, 1], NaN included.
    QELTStatus set_tracing_sampling_rate(double rate);

    // "QELTObservabilityConfig { tracing_enabled: true, ... }"
    std::string debug() const;
};

inline constexpr const char* kSamplingRateRangeText = "Tracing sampling rate must be between 0.0 and 1.0";

struct QELTObservabilityModule {
    QELTObservabilityModule() = default;
    // Owns a metrics registry whose windows take the configuration's lengths.
    explicit QELTObservabilityModule(QELTObservabilityConfig config, std::shared_ptr<QELTTracer> tracer = nullptr);

    QELTObservabilityConfig config;
    std::shared_ptr<QELTTracer> tracer;
    std::shared_ptr<QELTMetricsRegistry> metrics_registry;

    std::string get_metrics() const { return "ObservabilityModule with config: " + config.debug(); }
};

struct QELTObservabilityData {
    std::string metrics;
    std::uint64_t active_traces = 0;
    std::uint64_t active_spans = 0;
};

}  // namespace qelt
