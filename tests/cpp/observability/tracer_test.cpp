#include "observability/tracer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include <unistd.h>

#include "poison.hpp"
#include "support/fork_child.hpp"

namespace qelt {
namespace {

using namespace std::chrono;
using Ctx = QELTTracingContext;

// Each test runs on a fresh thread so the per-thread context starts empty.
template <class F>
void on_fresh_thread(F body) {
    std::thread(body).join();
}

const QELTSpan* find_span(const QELTTracer::TraceMap& traces, const std::string& id) {
    for (const auto& [trace, spans] : traces)
        for (const auto& s : spans)
            if (s.span_id == id) return &s;
    return nullptr;
}

// A random value whose uniform draw is exactly u (u a multiple of 2^-53).
std::uint64_t value_for(double u) { return static_cast<std::uint64_t>(u * 0x1.0p53) << 11; }

TEST(Tracer, NestedSpansMoveTheContext) {
    on_fresh_thread([] {
        QELTTracer tracer(1.0);
        auto t = tracer.start_trace("req");
        ASSERT_TRUE(t);
        EXPECT_EQ(t->size(), 36u);
        const auto root = Ctx::current()->span_id;
        ASSERT_TRUE(root);
        EXPECT_EQ(tracer.active_trace_count(), 1u);
        EXPECT_EQ(tracer.active_span_count(), 1u);
        EXPECT_EQ(tracer.export_traces().at(*t).size(), 0u);

        auto a = tracer.start_span_from_context("A", "Client");
        auto b = tracer.start_span_from_context("B", "Producer");
        ASSERT_TRUE(a && b);
        EXPECT_EQ(*Ctx::current(), (Ctx{*t, *b, {}}));
        ASSERT_TRUE(tracer.end_span(*b, "Ok").ok());
        EXPECT_EQ(*Ctx::current(), (Ctx{*t, *a, {}}));
        ASSERT_TRUE(tracer.end_span(*a, "Ok").ok());
        EXPECT_EQ(*Ctx::current(), (Ctx{*t, *root, {}}));

        auto c = tracer.start_span_from_context("C", "Internal");
        ASSERT_TRUE(c);
        ASSERT_TRUE(tracer.end_span(*c, "").ok());
        const auto traces = tracer.export_traces();
        const auto& spans = traces.at(*t);
        ASSERT_EQ(spans.size(), 3u);
        EXPECT_EQ(spans[0].span_id, *b);
        EXPECT_EQ(spans[1].span_id, *a);
        EXPECT_EQ(spans[0].parent_span_id, *a);
        EXPECT_EQ(spans[1].parent_span_id, *root);
        EXPECT_EQ(spans[2].parent_span_id, *root);
        EXPECT_EQ(spans[0].kind, QELTSpanKind::Producer);
        EXPECT_EQ(spans[2].status, QELTSpanStatus::unset());
        EXPECT_EQ(spans[1].status, QELTSpanStatus::ok());
        // The export copies: a second one gives the same traces.
        EXPECT_EQ(tracer.export_traces().at(*t).size(), 3u);
    });
}

TEST(Tracer, EndingParentFirstLeavesContextOnChildEnd) {
    on_fresh_thread([] {
        QELTTracer tracer(1.0);
        auto t = tracer.start_trace("req");
        const auto root = *Ctx::current()->span_id;
        auto a = tracer.start_span_from_context("A", "Client");
        auto b = tracer.start_span_from_context("B", "Client");
        ASSERT_TRUE(tracer.end_span(*a, "Ok").ok());
        EXPECT_EQ(*Ctx::current(), (Ctx{*t, root, {}}));
        ASSERT_TRUE(tracer.end_span(*b, "Error").ok());
        EXPECT_EQ(*Ctx::current(), (Ctx{*t, root, {}}));
        const auto spans = tracer.export_traces().at(*t);
        ASSERT_EQ(spans.size(), 2u);
        EXPECT_EQ(spans[0].span_id, *a);
        EXPECT_EQ(spans[1].span_id, *b);
        EXPECT_EQ(spans[1].status, QELTSpanStatus::error("Python error"));
    });
}

TEST(Tracer, EndingTheRootClearsTheContext) {
    on_fresh_thread([] {
        QELTTracer tracer(1.0);
        auto t = tracer.start_trace("req");
        auto a = tracer.start_span_from_context("A", "Client");
        ASSERT_TRUE(tracer.end_span(*a, "Ok").ok());
        const auto root = *tracer.export_traces().at(*t)[0].parent_span_id;
        ASSERT_TRUE(tracer.end_span(root, "Ok").ok());
        EXPECT_EQ(*Ctx::current(), Ctx{});
        EXPECT_FALSE(tracer.start_span_from_context("late", "Client"));
        const auto traces = tracer.export_traces();
        const QELTSpan* r = find_span(traces, root);
        ASSERT_NE(r, nullptr);
        EXPECT_FALSE(r->parent_span_id);
        EXPECT_EQ(r->kind, QELTSpanKind::Server);
        EXPECT_EQ(r->name, "req");
        EXPECT_EQ(tracer.active_span_count(), 0u);
        EXPECT_EQ(tracer.active_trace_count(), 1u);  // a trace stays recorded
    });
}

TEST(Tracer, NoSpanWithoutARecordedTraceOfThisTracer) {
    on_fresh_thread([] {
        QELTTracer first(1.0), second(1.0);
        EXPECT_FALSE(first.start_span_from_context("x", "Client"));
        auto t = first.start_trace("req");
        const Ctx before = *Ctx::current();
        EXPECT_FALSE(second.start_span_from_context("x", "Client"));
        EXPECT_EQ(*Ctx::current(), before);
        EXPECT_EQ(second.active_span_count(), 0u);
        ASSERT_TRUE(t);
    });
}

TEST(Tracer, UnsampledTraceClearsTheContext) {
    on_fresh_thread([] {
        QELTTracer sampled(1.0), never(0.0);
        auto t = sampled.start_trace("first");
        ASSERT_TRUE(t);
        EXPECT_FALSE(never.start_trace("second"));
        // A later span must not land in the earlier, unrelated trace.
        EXPECT_EQ(*Ctx::current(), Ctx{});
        EXPECT_FALSE(sampled.start_span_from_context("child", "Client"));
        EXPECT_EQ(sampled.active_span_count(), 1u);
    });
}

TEST(Tracer, EndSpanOfUnknownOrEndedIdChangesNothing) {
    on_fresh_thread([] {
        QELTTracer tracer(1.0);
        auto t = tracer.start_trace("req");
        auto a = tracer.start_span_from_context("A", "Client");
        ASSERT_TRUE(tracer.end_span(*a, "Ok").ok());
        const Ctx ctx = *Ctx::current();
        for (const std::string& id : {*a, std::string("nope"), std::string()}) {
            EXPECT_TRUE(tracer.end_span(id, "Error").ok());
            EXPECT_EQ(*Ctx::current(), ctx);
        }
        EXPECT_EQ(tracer.export_traces().at(*t).size(), 1u);
        EXPECT_EQ(tracer.export_traces().at(*t)[0].status, QELTSpanStatus::ok());
    });
}

TEST(Tracer, AttributesAndEventsOnOpenSpansOnly) {
    on_fresh_thread([] {
        auto clock_us = std::make_shared<std::uint64_t>(1'000'000);
        QELTTracerSeams seams;
        seams.clock = [clock_us] { return system_clock::time_point(microseconds(*clock_us)); };
        QELTTracer tracer(1.0, SamplingStrategy::Probabilistic, seams);
        auto t = tracer.start_trace("req");
        *clock_us = 2'000'000;
        auto a = tracer.start_span_from_context("A", "Client");
        ASSERT_TRUE(tracer.span_set_attribute_impl(*a, "k", "v1").ok());
        ASSERT_TRUE(tracer.span_set_attribute_impl(*a, "k", "v2").ok());
        ASSERT_TRUE(tracer.span_set_attribute_impl(*a, "other", "x").ok());
        *clock_us = 2'500'000;
        ASSERT_TRUE(tracer.span_add_event_impl(*a, "e1", {{"ek", "ev"}}).ok());
        ASSERT_TRUE(tracer.span_add_event_impl(*a, "e2", {}).ok());
        ASSERT_TRUE(tracer.span_add_event_impl(*a, "e3", {}).ok());
        *clock_us = 3'000'000;
        ASSERT_TRUE(tracer.end_span(*a, "Ok").ok());

        const auto spans = tracer.export_traces().at(*t);
        ASSERT_EQ(spans.size(), 1u);
        const auto& s = spans[0];
        EXPECT_EQ(s.attributes, (QELTAttributes{{"k", "v2"}, {"other", "x"}}));
        ASSERT_EQ(s.events.size(), 3u);
        EXPECT_EQ(s.events[0].name, "e1");
        EXPECT_EQ(s.events[0].timestamp, 2'500'000u);
        EXPECT_EQ(s.events[0].attributes, (QELTAttributes{{"ek", "ev"}}));
        EXPECT_EQ(s.start_time, 2'000'000u);
        EXPECT_EQ(s.end_time, 3'000'000u);

        for (const std::string& id : {*a, std::string("unknown")}) {
            auto r1 = tracer.span_set_attribute_impl(id, "k", "v");
            auto r2 = tracer.span_add_event_impl(id, "e", {});
            ASSERT_FALSE(r1.ok());
            ASSERT_FALSE(r2.ok());
            EXPECT_EQ(r1.error().kind(), QELTErrorKind::Other);
            EXPECT_EQ(r1.error().fmt(), "Span not found");
            EXPECT_EQ(r2.error().fmt(), "Span not found");
        }
    });
}

TEST(TracerSampling, RatesAtAndBeyondTheEnds) {
    on_fresh_thread([] {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (double rate : {-2.0, 0.0, -0.0, nan}) {
            for (auto strategy :
                 {SamplingStrategy::Probabilistic, SamplingStrategy::HashBased, SamplingStrategy::Adaptive}) {
                QELTTracer tracer(rate, strategy);
                for (int i = 0; i < 50; ++i) EXPECT_FALSE(tracer.start_trace("t")) << rate;
                EXPECT_EQ(tracer.active_trace_count(), 0u);
                EXPECT_EQ(tracer.active_span_count(), 0u);
            }
        }
        QELTTracer high(1.5);
        EXPECT_EQ(high.sampling_rate(), 1.0);
        EXPECT_EQ(QELTTracer(-2).sampling_rate(), 0.0);
        EXPECT_TRUE(std::isnan(QELTTracer(nan).sampling_rate()));
        for (int i = 0; i < 50; ++i) EXPECT_TRUE(high.start_trace("t"));
        EXPECT_EQ(high.active_trace_count(), 50u);
        EXPECT_EQ(high.strategy(), SamplingStrategy::Probabilistic);
    });
}

TEST(TracerSampling, ProbabilisticComparesRateWithDraw) {
    on_fresh_thread([] {
        auto next = std::make_shared<std::uint64_t>(0);
        QELTTracerSeams seams;
        seams.random = [next] { return *next; };
        QELTTracer tracer(0.5, SamplingStrategy::Probabilistic, seams);
        *next = value_for(0.5);
        EXPECT_FALSE(tracer.start_trace("equal"));
        *next = value_for(0.5) - (1ULL << 11);
        EXPECT_TRUE(tracer.start_trace("below"));
        *next = UINT64_MAX;
        EXPECT_FALSE(tracer.start_trace("top"));
        *next = 0;
        EXPECT_TRUE(tracer.start_trace("bottom"));
    });
}

// 64 probabilistic decisions at rate 0.5 as a bit mask.
std::uint64_t sampling_pattern(QELTTracer& tracer) {
    std::uint64_t bits = 0;
    for (int i = 0; i < 64; ++i)
        if (tracer.start_trace("t")) bits |= 1ULL << i;
    return bits;
}

TEST(TracerSampling, ChildAfterForkDrawsOtherDecisions) {
    QELTTracer tracer(0.5, SamplingStrategy::Probabilistic);
    (void)sampling_pattern(tracer);  // this thread's generator is in use before the fork
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::uint64_t child = sampling_pattern(tracer);
        (void)!write(fds[1], &child, sizeof child);
        _exit(0);
    }
    close(fds[1]);
    const std::uint64_t parent = sampling_pattern(tracer);
    std::uint64_t child = 0;
    ASSERT_EQ(read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    close(fds[0]);
    EXPECT_EQ(test::child_exit_status(pid), 0);
    EXPECT_NE(child, parent);
}

TEST(TracerSampling, HashBasedMixesThreadAndClock) {
    on_fresh_thread([] {
        const std::uint64_t ns = 1'700'000'000'123'456'789ULL;
        QELTTracerSeams seams;
        seams.clock = [ns] { return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(ns))); };
        std::uint64_t h = 0;
        for (unsigned char b : thread_id_text()) h = h * 31 + b;
        const std::uint64_t x = (h + ns) * 5871781006564002453ULL;
        const double threshold = static_cast<double>(x) * 0x1.0p-64;
        ASSERT_GT(threshold, 0.0);
        ASSERT_LT(threshold, 1.0);
        EXPECT_TRUE(QELTTracer(std::nextafter(threshold, 1.0), SamplingStrategy::HashBased, seams).start_trace("t"));
        EXPECT_FALSE(QELTTracer(threshold, SamplingStrategy::HashBased, seams).start_trace("t"));
        EXPECT_EQ(thread_id_text().rfind("ThreadId(", 0), 0u);
        EXPECT_EQ(thread_id_text().back(), ')');
    });
}

TEST(TracerSampling, AdaptiveEffectiveRate) {
    struct Row {
        double rate, avg, expected;
    };
    const Row rows[] = {
        {0.5, 0, 1.0},    {0.5, 100, 0.5}, {0.5, 50, 0.75}, {0.5, 199, 0.01},
        {0.5, 250, 0.01}, {0.1, 0, 0.2},   {0.1, 100, 0.1}, {0.9, 0, 1.0},
    };
    for (const auto& r : rows) EXPECT_DOUBLE_EQ(adaptive_effective_rate(r.rate, r.avg), r.expected) << r.avg;
    EXPECT_TRUE(std::isnan(adaptive_effective_rate(std::numeric_limits<double>::quiet_NaN(), 0.0)));
}

TEST(TracerSampling, AdaptiveWindowWithSeededGenerator) {
    on_fresh_thread([] {
        auto gen = std::make_shared<std::mt19937_64>(12345);
        QELTTracerSeams seams;
        seams.random = [gen] { return (*gen)(); };
        for (int run = 0; run < 20; ++run) {
            QELTTracer tracer(0.5, SamplingStrategy::Adaptive, seams);
            // With no open spans the effective rate is 1.0: the first trace always records.
            EXPECT_TRUE(tracer.start_trace("first"));
        }
        QELTTracer tracer(0.5, SamplingStrategy::Adaptive, seams);
        std::vector<std::uint64_t> seen;
        for (int i = 0; i < 250; ++i) {
            seen.push_back(tracer.active_span_count());
            (void)tracer.start_trace("t");
            auto w = tracer.adaptive_window_lock().read_safe("test");
            ASSERT_LE((*w)->size(), 100u);
            EXPECT_EQ((*w)->size(), std::min<std::size_t>(i + 1, 100));
            EXPECT_EQ((*w)->back(), seen.back());
        }
        auto w = tracer.adaptive_window_lock().read_safe("test");
        EXPECT_TRUE(std::equal((*w)->begin(), (*w)->end(), seen.end() - 100));

        QELTTracer full(1.0, SamplingStrategy::Adaptive, seams);
        for (int i = 0; i < 10; ++i) EXPECT_TRUE(full.start_trace("t"));
        EXPECT_TRUE((*full.adaptive_window_lock().read_safe("test"))->empty());
    });
}

// Keeps `open` spans open, then fills the window with that count while drawing
// values that never record, so the window's average is exactly `open`.
void hold_open_spans(QELTTracer& tracer, std::uint64_t& next, int open) {
    next = 0;
    ASSERT_TRUE(tracer.start_trace("root"));
    for (int i = 1; i < open; ++i) ASSERT_TRUE(tracer.start_span_from_context("s", "Internal"));
    ASSERT_EQ(tracer.active_span_count(), static_cast<std::uint64_t>(open));
    next = UINT64_MAX;
    for (int i = 0; i < 100; ++i) ASSERT_FALSE(tracer.start_trace("fill"));
}

TEST(TracerSampling, AdaptiveRateFollowsOpenSpans) {
    on_fresh_thread([] {
        auto next = std::make_shared<std::uint64_t>(0);
        QELTTracerSeams seams;
        seams.random = [next] { return *next; };

        // Average 100: the base rate 0.5.
        QELTTracer at100(0.5, SamplingStrategy::Adaptive, seams);
        hold_open_spans(at100, *next, 100);
        *next = value_for(0.5);
        EXPECT_FALSE(at100.start_trace("t"));
        *next = value_for(0.5) - (1ULL << 11);
        EXPECT_TRUE(at100.start_trace("t"));

        // Average 199 or more: the floor 0.01.
        QELTTracer at199(0.5, SamplingStrategy::Adaptive, seams);
        hold_open_spans(at199, *next, 199);
        *next = value_for(0.0101);
        EXPECT_FALSE(at199.start_trace("t"));
        *next = value_for(0.0099);
        EXPECT_TRUE(at199.start_trace("t"));
        *next = value_for(0.0099);
        EXPECT_TRUE(at199.start_trace("t"));  // 200 open now: still the floor
    });
}

TEST(TracerLocks, BrokenLocksFailAsDocumented) {
    on_fresh_thread([] {
        const std::string prefix = "Invalid state: Lock error: Lock poisoned during acquisition: ";
        {
            QELTTracer tracer(1.0);
            auto t = tracer.start_trace("req");
            auto a = tracer.start_span_from_context("A", "Client");
            const Ctx ctx = *Ctx::current();
            test::poison(tracer.traces_lock());
            EXPECT_FALSE(tracer.start_trace("x"));
            EXPECT_EQ(*Ctx::current(), ctx);
            EXPECT_FALSE(tracer.start_span_from_context("y", "Client"));
            EXPECT_EQ(tracer.active_trace_count(), 0u);
            EXPECT_TRUE(tracer.export_traces().empty());
            auto r = tracer.end_span(*a, "Ok");
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().fmt(), prefix + "spans for end span");
            ASSERT_TRUE(t);
        }
        {
            QELTTracer tracer(1.0);
            auto t = tracer.start_trace("req");
            auto a = tracer.start_span_from_context("A", "Client");
            test::poison(tracer.active_spans_lock());
            EXPECT_EQ(tracer.end_span(*a, "Ok").error().fmt(), prefix + "active spans for end span");
            EXPECT_EQ(tracer.span_set_attribute_impl(*a, "k", "v").error().fmt(), prefix + "active spans for span_mut");
            EXPECT_EQ(tracer.span_add_event_impl(*a, "e", {}).error().fmt(), prefix + "active spans for span_mut");
            EXPECT_EQ(tracer.active_span_count(), 0u);
            EXPECT_FALSE(tracer.start_span_from_context("y", "Client"));
            const Ctx ctx = *Ctx::current();
            EXPECT_FALSE(tracer.start_trace("x"));
            EXPECT_EQ(*Ctx::current(), ctx);
            ASSERT_TRUE(t);
        }
        {
            auto next = std::make_shared<std::uint64_t>(0);
            QELTTracerSeams seams;
            seams.random = [next] { return *next; };
            QELTTracer tracer(0.5, SamplingStrategy::Adaptive, seams);
            ASSERT_TRUE(tracer.start_trace("req"));
            const Ctx ctx = *Ctx::current();
            test::poison(tracer.adaptive_window_lock());
            EXPECT_FALSE(tracer.start_trace("x"));
            EXPECT_EQ(*Ctx::current(), ctx);
        }
    });
}

TEST(Tracer, ContextsOfThreadsNeverMeet) {
    QELTTracer tracer(1.0);
    std::optional<QELTTraceId> t;
    std::optional<QELTSpanId> from_other;
    std::thread([&] { t = tracer.start_trace("req"); }).join();
    std::thread([&] { from_other = tracer.start_span_from_context("x", "Client"); }).join();
    EXPECT_TRUE(t);
    EXPECT_FALSE(from_other);
}

}  // namespace
}  // namespace qelt
