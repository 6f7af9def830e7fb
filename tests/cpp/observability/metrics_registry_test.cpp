#include "observability/metrics_registry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "poison.hpp"

namespace qelt {
namespace {

using T = QELTMetricType;

std::shared_ptr<QELTMetric> add(QELTMetricsRegistry& reg, const std::string& name, const std::string& help, T type,
                                std::initializer_list<double> values = {}) {
    auto metric = reg.register_metric({name, help, type});
    EXPECT_TRUE(metric.ok());
    for (double v : values) EXPECT_TRUE((*metric)->record({v, {}}).ok());
    return *metric;
}

QELTWindowStats stats_of(std::vector<double> values) { return compute_window_stats(values); }

TEST(MetricsExport, WorkedHistogramExampleIsByteExact) {
    QELTMetricsRegistry reg;
    add(reg, "req", "Requests", T::Histogram, {4, 1, 3, 2});
    EXPECT_EQ(reg.export_prometheus(),
              "# HELP req Requests\n"
              "# TYPE req Histogram\n"
              "req_count 4\n"
              "req_sum 10\n"
              "req_min 1\n"
              "req_max 4\n"
              "req_avg 2.5\n"
              "req_p50 2.5\n"
              "req_p90 3.7\n"
              "req_p95 3.8499999999999996\n"
              "req_p99 3.9699999999999998\n"
              "\n");
}

TEST(MetricsExport, GaugeSummaryAndCounterValueLines) {
    for (T type : {T::Gauge, T::Summary}) {
        QELTMetricsRegistry reg;
        add(reg, "req", "Requests", type, {4, 1, 3, 2});
        const std::string word = type == T::Gauge ? "Gauge" : "Summary";
        EXPECT_EQ(reg.export_prometheus(), "# HELP req Requests\n# TYPE req " + word + "\nreq 2.5\n\n");
    }
    // A counter shows its total count whatever its window holds.
    QELTMetricsRegistry reg;
    auto counter = add(reg, "req", "Requests", T::Counter, {100.5, -3});
    **counter->total_count.write_safe("t") = 7;
    EXPECT_EQ(reg.export_prometheus(), "# HELP req Requests\n# TYPE req Counter\nreq 7\n\n");
    EXPECT_EQ(reg.get_metric_value("req"), 7.0);
}

TEST(MetricsExport, EmptyWindowGivesZeros) {
    QELTMetricsRegistry reg;
    add(reg, "h", "H", T::Histogram);
    EXPECT_EQ(reg.export_prometheus(),
              "# HELP h H\n# TYPE h Histogram\nh_count 0\nh_sum 0\nh_min 0\nh_max 0\nh_avg 0\n"
              "h_p50 0\nh_p90 0\nh_p95 0\nh_p99 0\n\n");
    QELTMetricsRegistry g;
    add(g, "g", "G", T::Gauge);
    EXPECT_EQ(g.export_prometheus(), "# HELP g G\n# TYPE g Gauge\ng 0\n\n");
}

TEST(MetricsExport, EmptyRegistry) {
    QELTMetricsRegistry reg;
    EXPECT_EQ(reg.export_prometheus(), "");
    EXPECT_EQ(reg.get_metric_count(), 0u);
    EXPECT_TRUE(reg.get_all_metric_names().empty());
    EXPECT_EQ(reg.get_metric_value("anything"), std::nullopt);
}

TEST(MetricsExport, NumberTexts) {
    struct Row {
        double value;
        const char* text;
    };
    const Row rows[] = {
        {10.0, "10"},
        {0.1, "0.1"},
        {2.5, "2.5"},
        {-2.5, "-2.5"},
        {1e21, "1000000000000000000000"},
        {2.5e-7, "0.00000025"},
        {-0.0, "-0"},
        {0.0, "0"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {19.900000000000002, "19.900000000000002"},
    };
    for (const auto& r : rows) EXPECT_EQ(format_metric_number(r.value), r.text) << r.text;
    // The extremes still fit.
    EXPECT_EQ(format_metric_number(std::numeric_limits<double>::denorm_min()).size(), 326u);
    EXPECT_EQ(format_metric_number(std::numeric_limits<double>::max()).size(), 309u);
}

TEST(MetricsExport, PercentileInterpolation) {
    auto two = stats_of({20, 10});
    EXPECT_EQ(two.count, 2u);
    EXPECT_EQ(format_metric_number(two.mean), "15");
    EXPECT_EQ(format_metric_number(two.p50), "15");
    EXPECT_EQ(format_metric_number(two.p90), "19");
    EXPECT_EQ(format_metric_number(two.p95), "19.5");
    EXPECT_EQ(format_metric_number(two.p99), "19.900000000000002");

    // Whole-number ranks take the sorted value itself: p50 the 6th, p90 the 10th of eleven.
    auto eleven = stats_of({110, 100, 90, 80, 70, 60, 50, 40, 30, 20, 10});
    EXPECT_EQ(eleven.p50, 60.0);
    EXPECT_EQ(eleven.p90, 100.0);
    EXPECT_EQ(eleven.min, 10.0);
    EXPECT_EQ(eleven.max, 110.0);

    auto one = stats_of({7.25});
    for (double v : {one.sum, one.min, one.max, one.mean, one.p50, one.p90, one.p95, one.p99}) EXPECT_EQ(v, 7.25);
}

TEST(MetricsExport, SignedZeroSample) {
    for (auto [value, text] : {std::pair{-0.0, "-0"}, std::pair{0.0, "0"}}) {
        QELTMetricsRegistry reg;
        add(reg, "z", "Z", T::Histogram, {value});
        const std::string t = text;
        EXPECT_EQ(reg.export_prometheus(), "# HELP z Z\n# TYPE z Histogram\nz_count 1\nz_sum " + t + "\nz_min " + t +
                                               "\nz_max " + t + "\nz_avg " + t + "\nz_p50 " + t + "\nz_p90 " + t +
                                               "\nz_p95 " + t + "\nz_p99 " + t + "\n\n");
    }
}

TEST(MetricsExport, NanSamplesStillSortAndExport) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto s = stats_of({nan, 3, nan, 1, 2, nan});
    EXPECT_EQ(s.count, 6u);
    EXPECT_TRUE(std::isnan(s.sum));
    QELTMetricsRegistry reg;
    add(reg, "n", "N", T::Histogram, {nan, 5, nan});
    EXPECT_NE(reg.export_prometheus().find("n_count 3\nn_sum NaN\n"), std::string::npos);
}

TEST(MetricsExport, WindowReadsBucketsThenCurrent) {
    QELTMetricsRegistry reg;
    auto m = add(reg, "w", "W", T::Histogram, {5});
    {
        auto w = m->window.write_safe("t");
        (*w)->buckets.push_back({{1, {}}, {2, {{"a", "b"}}}});
        (*w)->buckets.push_back({{3, {}}});
    }
    const auto s = m->window_stats();
    EXPECT_EQ(s.count, 4u);
    EXPECT_EQ(s.sum, 11.0);
    EXPECT_EQ(s.max, 5.0);
}

// Statistics are kept between exports, yet every change of the window shows
// in the next one: a recorded sample, a direct write, a bucket taken away.
TEST(MetricsExport, EveryWindowChangeShowsInTheNextExport) {
    QELTMetricsRegistry reg;
    auto m = add(reg, "g", "G", T::Gauge, {1, 2});
    auto value_line = [&] {
        const auto text = reg.export_prometheus();
        return text.substr(text.find("\ng ") + 3);
    };
    EXPECT_EQ(value_line(), "1.5\n\n");
    EXPECT_EQ(value_line(), "1.5\n\n");
    ASSERT_TRUE(m->record({6, {}}).ok());
    EXPECT_EQ(value_line(), "3\n\n");
    {
        auto w = m->window.write_safe("t");
        (*w)->buckets.push_back({{-9, {}}});
    }
    EXPECT_EQ(value_line(), "0\n\n");
    {
        auto w = m->window.write_safe("t");
        (*w)->buckets.clear();
        (*w)->current.clear();
    }
    EXPECT_EQ(value_line(), "0\n\n");
    EXPECT_EQ(m->window_stats().count, 0u);
    ASSERT_TRUE(m->record({-0.0, {}}).ok());
    EXPECT_EQ(value_line(), "-0\n\n");
}

TEST(MetricsExport, NamesAndHelpWrittenUnchanged) {
    QELTMetricsRegistry reg;
    add(reg, "a b#\nc", "help with # and\nnewline", T::Gauge, {1});
    EXPECT_EQ(reg.export_prometheus(), "# HELP a b#\nc help with # and\nnewline\n# TYPE a b#\nc Gauge\na b#\nc 1\n\n");
}

TEST(MetricsExport, BlocksFollowNameOrder) {
    QELTMetricsRegistry reg;
    for (const char* name : {"alpha", "beta", "gamma", "delta"}) add(reg, name, "x", T::Counter);
    const auto names = reg.get_all_metric_names();
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"alpha", "beta", "gamma", "delta"}));
    std::string expected;
    for (const auto& n : names) expected += "# HELP " + n + " x\n# TYPE " + n + " Counter\n" + n + " 0\n\n";
    EXPECT_EQ(reg.export_prometheus(), expected);
    EXPECT_EQ(reg.get_metric_count(), 4u);
}

TEST(MetricsRegistry, CopiesShareOneMapAndNewRegistriesDoNot) {
    QELTMetricsRegistry a;
    QELTMetricsRegistry copy = a;
    QELTMetricsRegistry other;
    add(a, "m", "M", T::Counter, {1, 2});
    EXPECT_EQ(copy.get_metric_count(), 1u);
    EXPECT_EQ(copy.get_metric_value("m"), 2.0);
    EXPECT_EQ(other.get_metric_count(), 0u);
    EXPECT_EQ(a.get_metric_value("M"), std::nullopt);  // case-sensitive
    // Registering an existing name hands back the same metric.
    auto again = a.register_metric({"m", "other help", T::Gauge});
    ASSERT_TRUE(again.ok());
    EXPECT_EQ((*again)->config().help, "M");
    EXPECT_EQ(a.get_metric_count(), 1u);
}

TEST(MetricsRegistry, ValueAbove2Pow53IsNearestFloat) {
    QELTMetricsRegistry reg;
    auto m = add(reg, "c", "C", T::Histogram, {1});
    const std::uint64_t big = (1ULL << 53) + 1;
    **m->total_count.write_safe("t") = big;
    EXPECT_EQ(reg.get_metric_value("c"), static_cast<double>(1ULL << 53));
    **m->total_count.write_safe("t") = UINT64_MAX;
    EXPECT_TRUE(m->record({1, {}}).ok());  // saturates instead of wrapping
    EXPECT_EQ(**m->total_count.read_safe("t"), UINT64_MAX);
}

TEST(MetricsRegistry, BrokenLocksGiveFixedResults) {
    QELTMetricsRegistry reg;
    auto counter = add(reg, "c", "C", T::Counter, {1, 2, 3});
    auto hist = add(reg, "h", "H", T::Histogram, {1, 2, 3});
    test::poison(counter->total_count);
    test::poison(hist->window);
    EXPECT_EQ(reg.get_metric_value("c"), 0.0);
    const std::string text = reg.export_prometheus();
    EXPECT_NE(text.find("# TYPE c Counter\nc 0\n\n"), std::string::npos);
    EXPECT_NE(text.find("h_count 0\nh_sum 0\nh_min 0\nh_max 0\nh_avg 0\nh_p50 0\nh_p90 0\nh_p95 0\nh_p99 0\n\n"),
              std::string::npos);
    EXPECT_FALSE(hist->record({1, {}}).ok());

    test::poison(reg.map_lock());
    EXPECT_EQ(reg.export_prometheus(), "# Error: Failed to acquire metrics registry lock");
    EXPECT_EQ(reg.get_metric_count(), 0u);
    EXPECT_TRUE(reg.get_all_metric_names().empty());
    EXPECT_EQ(reg.get_metric_value("c"), std::nullopt);
    auto r = reg.register_metric({"x", "X", T::Gauge});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), QELTErrorKind::InvalidState);
}

}  // namespace
}  // namespace qelt
