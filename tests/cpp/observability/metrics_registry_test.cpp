#include "observability/metrics_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <thread>
#include <type_traits>

#include "observability/observability.hpp"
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

// A monotonic clock in milliseconds that moves only when the test moves it; safe to read from any thread.
struct ManualClock {
    std::shared_ptr<std::atomic<std::uint64_t>> ms = std::make_shared<std::atomic<std::uint64_t>>(1'000'000'000);
    MonotonicClock fn() const {
        return [ms = ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load())); };
    }
    void advance(std::uint64_t by) const { ms->fetch_add(by); }
    std::uint64_t now() const { return ms->load(); }
};

QELTObservabilityConfig window_config(std::uint64_t window_secs, std::uint64_t bucket_secs) {
    QELTObservabilityConfig c;
    c.metrics_window_size_secs = window_secs;
    c.metrics_bucket_size_secs = bucket_secs;
    return c;
}

// Bit for bit, signed zeros included; but any NaN equals any NaN, since which
// NaN's sign survives a sum of several is up to the compiler's operand order.
bool same_bits(const QELTWindowStats& a, const QELTWindowStats& b) {
    const double x[] = {a.sum, a.min, a.max, a.mean, a.p50, a.p90, a.p95, a.p99};
    const double y[] = {b.sum, b.min, b.max, b.mean, b.p50, b.p90, b.p95, b.p99};
    for (std::size_t i = 0; i < std::size(x); ++i)
        if (!(std::isnan(x[i]) && std::isnan(y[i])) && std::memcmp(&x[i], &y[i], sizeof(double)) != 0) return false;
    return a.count == b.count;
}

std::string histogram_block(const std::string& name, const QELTWindowStats& s) {
    std::string out = "# HELP " + name + " H\n# TYPE " + name + " Histogram\n";
    out += name + "_count " + std::to_string(s.count) + "\n";
    const std::pair<const char*, double> lines[] = {{"_sum ", s.sum},  {"_min ", s.min}, {"_max ", s.max},
                                                    {"_avg ", s.mean}, {"_p50 ", s.p50}, {"_p90 ", s.p90},
                                                    {"_p95 ", s.p95},  {"_p99 ", s.p99}};
    for (const auto& [suffix, value] : lines) out += name + suffix + format_metric_number(value) + "\n";
    return out + "\n";
}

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

// Samples fall into buckets by time; the statistics read every bucket front
// to back, then the open one.
TEST(MetricsWindow, BucketsCloseWhenTheirTimeIsUp) {
    ManualClock clock;
    QELTMetricsRegistry reg(window_config(300, 10), clock.fn());
    auto m = add(reg, "w", "W", T::Histogram, {1, 2});
    clock.advance(10'000);
    add(reg, "w", "W", T::Histogram, {3});
    clock.advance(10'000);
    add(reg, "w", "W", T::Histogram, {5});
    {
        auto w = m->window.read_safe("t");
        ASSERT_EQ((*w)->buckets.size(), 2u);
        EXPECT_EQ((*w)->buckets[0].size(), 2u);
        EXPECT_EQ((*w)->buckets[1].size(), 1u);
        EXPECT_EQ((*w)->current.size(), 1u);
    }
    const auto s = m->window_stats();
    EXPECT_EQ(s.count, 4u);
    EXPECT_EQ(s.sum, 11.0);
    EXPECT_EQ(s.max, 5.0);
}

// Samples leave once their bucket opened a whole window ago, also when
// nothing is recorded any more: an export alone lets them go.
TEST(MetricsWindow, SamplesOlderThanTheWindowLeaveTheExport) {
    ManualClock clock;
    QELTMetricsRegistry reg(window_config(30, 10), clock.fn());
    auto m = add(reg, "g", "G", T::Gauge, {100});
    clock.advance(10'000);
    add(reg, "g", "G", T::Gauge, {2});
    clock.advance(10'000);
    add(reg, "g", "G", T::Gauge, {4});
    EXPECT_EQ(reg.export_prometheus(), "# HELP g G\n# TYPE g Gauge\ng 35.333333333333336\n\n");
    clock.advance(9'999);
    EXPECT_EQ(m->window_stats().count, 3u);
    clock.advance(1);  // the first bucket opened 30 s ago
    EXPECT_EQ(reg.export_prometheus(), "# HELP g G\n# TYPE g Gauge\ng 3\n\n");
    clock.advance(20'000);
    EXPECT_EQ(reg.export_prometheus(), "# HELP g G\n# TYPE g Gauge\ng 0\n\n");
    {
        auto w = m->window.read_safe("t");
        EXPECT_EQ((*w)->sample_count(), 0u);
        EXPECT_TRUE((*w)->closed_values.empty());
    }
    // The total count is of every sample ever recorded; the window only of recent ones.
    EXPECT_EQ(reg.get_metric_value("g"), 3.0);
    add(reg, "g", "G", T::Gauge, {8});
    EXPECT_EQ(reg.export_prometheus(), "# HELP g G\n# TYPE g Gauge\ng 8\n\n");
}

// Whatever the process's age, a window holds what arrived within one window.
TEST(MetricsWindow, MemoryStaysBoundedByOneWindow) {
    ManualClock clock;
    QELTMetricsRegistry reg(window_config(60, 5), clock.fn());
    auto m = add(reg, "h", "H", T::Histogram);
    // Four samples a second for two hours.
    for (int i = 0; i < 4 * 7200; ++i) {
        clock.advance(250);
        ASSERT_TRUE(m->record({static_cast<double>(i % 97), {}}).ok());
        if (i % 1000 == 0) (void)m->window_stats();
        auto w = m->window.read_safe("t");
        ASSERT_LE((*w)->sample_count(), 4u * 60u);
        ASSERT_LE((*w)->buckets.size(), 60u / 5u);
        ASSERT_EQ((*w)->closed_values.size(), (*w)->sample_count() - (*w)->current.size());
    }
    EXPECT_EQ(**m->total_count.read_safe("t"), 4u * 7200u);
    EXPECT_GE(m->window_stats().count, 4u * 55u);
}

// The statistics of a sliding window are exactly those of sorting what it
// holds: ties between 0 and -0, NaN and infinities included, over buckets
// that close and leave (one at a time or several at once), with exports in
// between and without. The sorted values kept for the closed buckets are,
// bit for bit, one stable sort of those buckets.
TEST(MetricsWindow, StatisticsMatchASortOfTheWindow) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double pool[] = {0.0, -0.0, 1.5, -2.25, 3.0, 1e300, -1e-300, 7.0, nan, inf, -inf, 0.1, 0.2, 0.3};
    struct Case {
        std::uint64_t window_secs, bucket_secs, step_ms;
        std::size_t pool_size;
        std::uint64_t jitter_ms = 3;  // added to each step, at random below this
    };
    const Case cases[] = {
        {30, 10, 700, 8},         // numbers with signed zeros
        {30, 10, 700, 14},        // NaN and infinities too
        {5, 1, 97, 14},           // many small buckets
        {10, 10, 3'000, 14},      // one bucket per window
        {40, 7, 0, 8},            // a clock that barely moves: one open bucket
        {40, 7, 0, 14},           // the same with NaN and infinities
        {20, 10, 20, 14},         // a long closed bucket, then a long open one
        {10, 1, 0, 14, 4'000},    // pauses that let several buckets go at once
        {1000, 1, 1'000, 14, 1},  // one sample per bucket: every sample closes one
    };
    for (const auto& c : cases) {
        ManualClock clock;
        QELTMetricsRegistry reg(window_config(c.window_secs, c.bucket_secs), clock.fn());
        auto m = add(reg, "h", "H", T::Histogram);
        std::mt19937_64 gen(c.step_ms + c.pool_size + c.jitter_ms);
        std::vector<std::pair<std::uint64_t, double>> recorded;  // time, value
        const std::uint64_t window_ms = c.window_secs * 1000;
        const std::uint64_t bucket_ms = c.bucket_secs * 1000;
        for (int i = 0; i < 600; ++i) {
            clock.advance(c.step_ms + gen() % c.jitter_ms);
            const double v = pool[gen() % c.pool_size];
            ASSERT_TRUE(m->record({v, {}}).ok());
            recorded.emplace_back(clock.now(), v);
            {
                auto w = m->window.read_safe("t");
                std::vector<double> closed;
                for (const auto& bucket : (*w)->buckets)
                    for (const auto& sample : bucket) closed.push_back(sample.value);
                (void)compute_window_stats(closed);  // sorts them
                ASSERT_EQ(closed.size(), (*w)->closed_values.size()) << i;
                // An empty vector's data() may be null, which memcmp must not be given.
                ASSERT_TRUE(closed.empty() ||
                            std::memcmp(closed.data(), (*w)->closed_values.data(), closed.size() * sizeof(double)) == 0)
                    << c.window_secs << "/" << c.bucket_secs << " at " << i;
            }
            if (gen() % 4 != 0) continue;
            std::vector<double> kept;
            for (const auto& [t, value] : recorded)
                if (t - t % bucket_ms + window_ms > clock.now()) kept.push_back(value);
            const QELTWindowStats want = stats_of(kept);
            ASSERT_TRUE(same_bits(m->window_stats(), want)) << c.window_secs << "/" << c.bucket_secs << " at " << i;
            ASSERT_EQ(reg.export_prometheus(), histogram_block("h", want));
        }
    }
}

// Merging the sorted closed values with the sorted open ones gives exactly
// the statistics of one stable sort of the whole window (closed first), for
// every split between the two sides: the signs of zeros (which decide the
// sum's sign and the "-0" of the minimum), where NaN values stand, and the
// order of the additions.
TEST(MetricsWindow, MergedStatisticsMatchOneSortOfBothSides) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> zeros = {0.0, -0.0};
    const std::vector<double> ties = {0.0, -0.0, 1.0, -1.0, 2.0, 0.1, 0.2, 0.3, 1e16, -1e16};
    const std::vector<double> odd = {0.0, -0.0, 1.5, nan, inf, -inf, 1e300, -1e-300, 0.1, 3.0, -nan};
    enum class Layout { Mixed, LaterBelow, LaterAbove, Runs };
    struct Case {
        std::size_t earlier, later;
        const std::vector<double>* pool;
        Layout layout;
    };
    const Case cases[] = {
        {0, 1000, &ties, Layout::Mixed},  // all in the open bucket
        {1000, 0, &ties, Layout::Mixed},  // all in closed buckets
        {999, 1, &odd, Layout::Mixed},    // one new sample
        {1, 999, &odd, Layout::Mixed},
        {0, 700, &odd, Layout::Mixed},
        {700, 0, &odd, Layout::Mixed},
        {500, 500, &odd, Layout::Mixed},
        {500, 500, &zeros, Layout::Mixed},  // only signed zeros: order alone
                                            // decides
        {400, 300, &ties, Layout::LaterBelow},
        {400, 300, &ties, Layout::LaterAbove},
        {400, 300, &odd, Layout::Runs},
        {1, 1, &zeros, Layout::Mixed},
        {2, 3, &odd, Layout::Mixed},  // few values: ranks out of ascending order
        {3, 2, &odd, Layout::Mixed},
        {0, 1, &odd, Layout::Mixed},
        {1, 0, &odd, Layout::Mixed},
    };
    std::mt19937_64 gen(11);
    for (const auto& c : cases) {
        for (int round = 0; round < 20; ++round) {
            const auto& pool = *c.pool;
            auto pick = [&] { return pool[gen() % pool.size()]; };
            std::vector<double> earlier(c.earlier);
            std::vector<double> later(c.later);
            for (auto& v : earlier) v = pick();
            for (auto& v : later) v = pick();
            if (c.layout == Layout::LaterBelow || c.layout == Layout::LaterAbove) {
                const bool below = c.layout == Layout::LaterBelow;
                for (auto& v : earlier) v = std::fabs(v) + (below ? 1e17 : 0.0);
                for (auto& v : later) v = std::fabs(v) + (below ? 0.0 : 1e17);
            } else if (c.layout == Layout::Runs) {
                // Alternating bands of 50 values, so each side holds long runs.
                for (std::size_t i = 0; i < earlier.size(); ++i)
                    earlier[i] = static_cast<double>(i / 50 * 2 * 100 + i % 7);
                for (std::size_t i = 0; i < later.size(); ++i)
                    later[i] = static_cast<double>((i / 50 * 2 + 1) * 100 + i % 5);
                if (!later.empty()) later[gen() % later.size()] = nan;
                if (!earlier.empty()) earlier[gen() % earlier.size()] = -0.0;
            }
            std::vector<double> whole = earlier;
            whole.insert(whole.end(), later.begin(), later.end());
            const QELTWindowStats want = stats_of(whole);
            // Each side in statistics order, as the window keeps them.
            (void)compute_window_stats(earlier);
            (void)compute_window_stats(later);
            const QELTWindowStats got = merged_window_stats(earlier, later);
            ASSERT_TRUE(same_bits(got, want)) << c.earlier << "+" << c.later << " round " << round;
            ASSERT_EQ(histogram_block("h", got), histogram_block("h", want)) << c.earlier << "+" << c.later;
        }
    }
}

// Any configuration gives a window that works: too small values are raised,
// a bucket never outlasts its window, huge values saturate.
TEST(MetricsWindow, TimingFromAnyConfiguration) {
    struct Row {
        std::uint64_t window_secs, bucket_secs, window_ms, bucket_ms;
    };
    const Row rows[] = {
        {300, 10, 300'000, 10'000},
        {0, 0, 1'000, 1'000},
        {0, 10, 1'000, 1'000},
        {10, 0, 10'000, 1'000},
        {10, 20, 10'000, 10'000},
        {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX},
        {UINT64_MAX / 1000, 1, UINT64_MAX / 1000 * 1000, 1'000},
        {UINT64_MAX / 1000 + 1, 1, UINT64_MAX, 1'000},
    };
    for (const auto& r : rows) {
        const auto t = QELTMetricsRegistry(window_config(r.window_secs, r.bucket_secs)).timing();
        EXPECT_EQ(t.window_ms, r.window_ms) << r.window_secs << "/" << r.bucket_secs;
        EXPECT_EQ(t.bucket_ms, r.bucket_ms) << r.window_secs << "/" << r.bucket_secs;
    }
    const auto d = QELTMetricsRegistry().timing();
    EXPECT_EQ(d.window_ms, 300'000u);
    EXPECT_EQ(d.bucket_ms, 10'000u);

    // A zero-length configuration still keeps the last second; a huge one never lets go.
    for (auto [secs, kept] : {std::pair<std::uint64_t, std::uint64_t>{0, 1}, {UINT64_MAX, 3}}) {
        ManualClock clock;
        QELTMetricsRegistry reg(window_config(secs, secs), clock.fn());
        auto m = add(reg, "g", "G", T::Gauge, {1});
        clock.advance(1'000'000'000);
        add(reg, "g", "G", T::Gauge, {2});
        clock.advance(1'000'000'000'000);
        add(reg, "g", "G", T::Gauge, {3});
        EXPECT_EQ(m->window_stats().count, kept) << secs;
    }
}

// A clock that goes back (an injected one; the steady clock never does)
// loses nothing and breaks nothing.
TEST(MetricsWindow, ClockGoingBackKeepsSamples) {
    auto ms = std::make_shared<std::atomic<std::uint64_t>>(100'000'000);
    const MonotonicClock clock = [ms] {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load()));
    };
    QELTMetricsRegistry reg(window_config(30, 10), clock);
    auto m = add(reg, "g", "G", T::Gauge, {1});
    ms->store(100'015'000);
    add(reg, "g", "G", T::Gauge, {2});
    ms->store(50'000'000);
    add(reg, "g", "G", T::Gauge, {3, 6});
    EXPECT_EQ(m->window_stats().count, 4u);
    EXPECT_EQ(reg.export_prometheus(), "# HELP g G\n# TYPE g Gauge\ng 3\n\n");
}

// The window ages its buckets by elapsed time and reads no wall clock, so a
// wall clock set back an hour (or forward an hour and then corrected) can
// neither hold samples past the window nor drop them early.
static_assert(!std::is_constructible_v<QELTMetricsRegistry, const QELTObservabilityConfig&, WallClock>);
static_assert(!std::is_constructible_v<QELTMetric, QELTMetricConfig, QELTWindowTiming, WallClock>);

// What such steps did to a window that went by the wall clock: every sample
// kept until the clock passed the step again. By elapsed time, buckets close
// and leave once a window has passed, and the export covers only the window.
TEST(MetricsWindow, BucketsCloseAndLeaveByElapsedTime) {
    struct Event {
        std::uint64_t at_ms;     // elapsed since the start
        double value;            // recorded; NaN: none, check instead
        std::uint64_t count;     // what the window then holds
        const char* value_line;  // the gauge's export value
    };
    const double none = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<Event> events;
    };
    const Case cases[] = {
        // The wall clock went back an hour after 5 s.
        {"wall clock back an hour",
         {{0, 1, 0, ""},
          {0, 2, 0, ""},
          {5'000, 3, 0, ""},
          {12'000, 4, 0, ""},
          {29'999, none, 4, "2.5"},
          {30'000, none, 1, "4"},
          {40'000, none, 0, "0"}}},
        // The wall clock jumped an hour ahead after 2 s and was put right at 3 s.
        {"wall clock forward an hour, then corrected",
         {{0, 1, 0, ""},
          {2'000, 2, 0, ""},
          {3'000, 3, 0, ""},
          {15'000, 4, 0, ""},
          {35'000, none, 1, "4"},
          {45'000, none, 0, "0"}}},
    };
    for (const auto& c : cases) {
        ManualClock clock;  // starts on a bucket boundary
        const std::uint64_t start = clock.now();
        QELTMetricsRegistry reg(window_config(30, 10), clock.fn());
        auto m = add(reg, "g", "G", T::Gauge);
        for (const auto& e : c.events) {
            clock.ms->store(start + e.at_ms);
            if (!std::isnan(e.value)) {
                ASSERT_TRUE(m->record({e.value, {}}).ok());
                continue;
            }
            EXPECT_EQ(reg.export_prometheus(), std::string("# HELP g G\n# TYPE g Gauge\ng ") + e.value_line + "\n\n")
                << c.name << " at " << e.at_ms;
            EXPECT_EQ(m->window_stats().count, e.count) << c.name << " at " << e.at_ms;
        }
        // Nothing stays behind once every sample is past the window.
        auto w = m->window.read_safe("t");
        EXPECT_EQ((*w)->sample_count(), 0u) << c.name;
        EXPECT_TRUE((*w)->buckets.empty()) << c.name;
        EXPECT_TRUE((*w)->closed_values.empty()) << c.name;
    }
}

TEST(MetricsWindow, ObservabilityModuleHandsItsWindowToItsRegistry) {
    QELTObservabilityModule module(window_config(120, 15));
    ASSERT_NE(module.metrics_registry, nullptr);
    EXPECT_EQ(module.metrics_registry->timing().window_ms, 120'000u);
    EXPECT_EQ(module.metrics_registry->timing().bucket_ms, 15'000u);
    EXPECT_EQ(module.tracer, nullptr);
    EXPECT_EQ(module.config.metrics_window_size_secs, 120u);
}

// Threads recording into shared metrics while others export and time moves on.
TEST(MetricsConcurrency, RecordAndExportFromManyThreads) {
    ManualClock clock;
    QELTMetricsRegistry reg(window_config(2, 1), clock.fn());
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            auto m = reg.register_metric({"m" + std::to_string(t % 2), "M", t % 2 ? T::Histogram : T::Gauge});
            for (int i = 0; i < 5000; ++i) {
                ASSERT_TRUE((*m)->record({static_cast<double>(i % 13), {}}).ok());
                if (i % 50 == 0) clock.advance(37);
            }
        });
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            while (!stop.load()) {
                const auto text = reg.export_prometheus();
                EXPECT_EQ(text.find("NaN"), std::string::npos);
            }
        });
    for (int t = 0; t < 4; ++t) threads[t].join();
    stop = true;
    for (int t = 4; t < 6; ++t) threads[t].join();
    EXPECT_EQ(reg.get_metric_value("m0"), 10000.0);
    EXPECT_EQ(reg.get_metric_value("m1"), 10000.0);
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
