#include "observability/observability.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace qelt {
namespace {

TEST(ObservabilityModule, DefaultMetricsText) {
    QELTObservabilityModule module;
    EXPECT_EQ(module.get_metrics(),
              "ObservabilityModule with config: QELTObservabilityConfig { tracing_enabled: true, "
              "metrics_enabled: true, tracing_sampling_rate: 0.1, tracing_sampling_strategy: \"rate\", "
              "metrics_window_size_secs: 300, metrics_bucket_size_secs: 10 }");
}

TEST(ObservabilityModule, ChangedConfigText) {
    QELTObservabilityModule module;
    module.tracer = std::make_shared<QELTTracer>(1.0);
    module.metrics_registry = std::make_shared<QELTMetricsRegistry>();
    auto& c = module.config;
    c.tracing_enabled = false;
    ASSERT_TRUE(c.set_tracing_sampling_rate(5e-5).ok());
    c.tracing_sampling_strategy = "a\"b\\\t\x01\u00e9\u0301";
    c.metrics_window_size_secs = UINT64_MAX;
    c.metrics_bucket_size_secs = 0;
    EXPECT_EQ(module.get_metrics(),
              "ObservabilityModule with config: QELTObservabilityConfig { tracing_enabled: false, "
              "metrics_enabled: true, tracing_sampling_rate: 5e-5, "
              "tracing_sampling_strategy: \"a\\\"b\\\\\\t\\u{1}\u00e9\\u{301}\", "
              "metrics_window_size_secs: 18446744073709551615, metrics_bucket_size_secs: 0 }");
}

TEST(ObservabilityConfig, RateFloatText) {
    struct Row {
        double value;
        const char* text;
    };
    const Row rows[] = {
        {0.1, "0.1"},
        {1.0, "1.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.5, "0.5"},
        {5e-5, "5e-5"},
        {1.5e-7, "1.5e-7"},
        {1e-4, "0.0001"},
        {0.30000000000000004, "0.30000000000000004"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
    };
    for (const auto& r : rows) EXPECT_EQ(debug_float(r.value), r.text) << r.text;
}

TEST(ObservabilityConfig, RateSetterRefusesOutOfRange) {
    QELTObservabilityConfig c;
    for (double bad : {1.5, -0.1, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        auto r = c.set_tracing_sampling_rate(bad);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(), "Tracing sampling rate must be between 0.0 and 1.0");
        EXPECT_EQ(c.tracing_sampling_rate, 0.1);
    }
    for (double good : {0.0, 1.0, 0.25}) {
        ASSERT_TRUE(c.set_tracing_sampling_rate(good).ok());
        EXPECT_EQ(c.tracing_sampling_rate, good);
    }
}

}  // namespace
}  // namespace qelt
