#include "observability/span.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace qelt {
namespace {

using namespace std::chrono;

TEST(SpanIds, AreDistinctLowerCaseUuidV4) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = new_uuid_v4();
        ASSERT_EQ(id.size(), 36u);
        for (std::size_t k = 0; k < id.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23)
                EXPECT_EQ(id[k], '-');
            else
                EXPECT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
        }
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(SpanTimes, MicrosecondsSinceEpoch) {
    const system_clock::time_point epoch{};
    EXPECT_EQ(micros_since_epoch(epoch), 0u);
    EXPECT_EQ(micros_since_epoch(epoch - seconds(5)), 0u);
    EXPECT_EQ(micros_since_epoch(epoch + seconds(2) + nanoseconds(1'500'999)), 2'001'500u);
    EXPECT_GT(now_micros(), 1'600'000'000'000'000u);
}

TEST(SpanKind, FromAndToText) {
    struct Row {
        const char* text;
        QELTSpanKind kind;
    };
    const Row rows[] = {
        {"Server", QELTSpanKind::Server},      {"Client", QELTSpanKind::Client},
        {"Producer", QELTSpanKind::Producer},  {"Consumer", QELTSpanKind::Consumer},
        {"Internal", QELTSpanKind::Internal},  {"server", QELTSpanKind::Internal},
        {"Consumer ", QELTSpanKind::Internal}, {"", QELTSpanKind::Internal},
    };
    for (const auto& r : rows) EXPECT_EQ(span_kind_from_text(r.text), r.kind) << r.text;
    for (const char* word : {"Server", "Client", "Producer", "Consumer", "Internal"})
        EXPECT_STREQ(span_kind_text(span_kind_from_text(word)), word);
}

TEST(SpanStatus, FromAndToText) {
    struct Row {
        const char* text;
        const char* shown;
    };
    const Row rows[] = {
        {"Ok", "Ok"},       {"Error", "Error(\"Python error\")"},
        {"OK", "Unset"},    {"ok", "Unset"},
        {"error", "Unset"}, {"", "Unset"},
        {"Unset", "Unset"},
    };
    for (const auto& r : rows) EXPECT_EQ(span_status_text(span_status_from_text(r.text)), r.shown) << r.text;
    EXPECT_EQ(span_status_text(span_status_from_text("Error")).size(), 21u);
    EXPECT_EQ(span_status_from_text("Error"), QELTSpanStatus::error("Python error"));
    EXPECT_EQ(span_status_text(QELTSpanStatus::error(std::string("a\"b\\c\td\ne\rf\0g", 13))),
              R"(Error("a\"b\\c\td\ne\rf\0g"))");
}

TEST(Span, CreateGivesOpenSpanWithOwnId) {
    auto a = QELTSpan::create("t", std::nullopt, "a", QELTSpanKind::Client, 42);
    auto b = QELTSpan::create("t", "p", "b", QELTSpanKind::Server, 42);
    EXPECT_NE(a.span_id, b.span_id);
    EXPECT_EQ(a.start_time, b.start_time);
    EXPECT_FALSE(a.parent_span_id);
    EXPECT_EQ(b.parent_span_id, "p");
    EXPECT_FALSE(a.end_time);
    EXPECT_TRUE(a.attributes.empty() && a.events.empty());
    EXPECT_EQ(a.status, QELTSpanStatus::unset());
}

TEST(TracingContext, PerThreadSlot) {
    std::optional<QELTTracingContext> seen_before, seen_after;
    std::thread([&] {
        seen_before = QELTTracingContext::current();
        QELTTracingContext::set_as_current({"t1", "s1", {{"k", "v"}}});
        seen_after = QELTTracingContext::current();
    }).join();
    EXPECT_FALSE(seen_before);
    ASSERT_TRUE(seen_after);
    EXPECT_EQ(seen_after->trace_id, "t1");

    std::optional<QELTTracingContext> other;
    bool other_had = true;
    std::thread([&] {
        other_had = QELTTracingContext::current().has_value();
        QELTTracingContext::set_as_current({});
        other = QELTTracingContext::current();
    }).join();
    EXPECT_FALSE(other_had);
    // An empty context is still a context, not an empty slot.
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, QELTTracingContext{});
}

TEST(TracingContext, NewChildKeepsTraceAndBaggage) {
    const QELTTracingContext parent{"t", "s", {{"k", "v"}}};
    const auto child = parent.new_child("c");
    EXPECT_EQ(child, (QELTTracingContext{"t", "c", {{"k", "v"}}}));
    EXPECT_EQ(parent.span_id, "s");
    const auto orphan = QELTTracingContext{}.new_child("c");
    EXPECT_FALSE(orphan.trace_id);
    EXPECT_EQ(orphan.span_id, "c");
}

}  // namespace
}  // namespace qelt
