#include "core/text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "core/clock.hpp"

namespace qelt {
namespace {

std::string quoted(std::string_view text, DebugQuoteStyle style) {
    std::string out;
    append_debug_quoted(out, text, style);
    return out;
}

// The two quoted forms agree on everything but other spaces and stray bytes.
TEST(DebugQuoted, StylesDifferOnlyWhereTheySay) {
    struct Row {
        const char* text;
        const char* error_form;
        const char* log_form;
    };
    const Row rows[] = {
        {"a \"b\" \\ \t\r\n", R"("a \"b\" \\ \t\r\n")", R"("a \"b\" \\ \t\r\n")"},
        {"e\xcc\x81 \xe2\x83\x9d", R"("e\u{301} \u{20dd}")", R"("e\u{301} \u{20dd}")"},  // combining, enclosing
        {"\xef\xbb\xbf\xee\x80\x80", R"("\u{feff}\u{e000}")", R"("\u{feff}\u{e000}")"},  // format, private use
        {"\xc2\xa0|\xe3\x80\x80", R"("\u{a0}|\u{3000}")", "\"\xc2\xa0|\xe3\x80\x80\""},
        {"x\xff", R"("x\u{fffd}")", "\"x\xef\xbf\xbd\""},
        // A truncated sequence is one unit, as in utf8_lossy.
        {"\xe2\x82z", R"("\u{fffd}z")", "\"\xef\xbf\xbdz\""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(quoted(r.text, kDebugQuote), r.error_form) << r.text;
        EXPECT_EQ(quoted(r.text, kLogQuote), r.log_form) << r.text;
    }
}

TEST(Utf8, DecodeStepsOverTheLongestValidPrefix) {
    const std::string_view s = "\xf0\x9f\x98\x80\xf0\x9f\x98z\xc0";
    std::size_t i = 0;
    EXPECT_EQ(decode_utf8(s, i), U'\U0001F600');
    EXPECT_EQ(i, 4u);
    EXPECT_EQ(decode_utf8(s, i), kInvalidUtf8);
    EXPECT_EQ(i, 7u);
    EXPECT_EQ(decode_utf8(s, i), U'z');
    EXPECT_EQ(decode_utf8(s, i), kInvalidUtf8);
    EXPECT_EQ(i, s.size());
}

TEST(JsonString, EscapesControlsAndRepairsStrayBytes) {
    std::string out;
    append_json_string(out, "q\"\\\b\f\n\r\t\x01\x7f\xc3\xa9\xff");
    EXPECT_EQ(out, "\"q\\\"\\\\\\b\\f\\n\\r\\t\\u0001\x7f\xc3\xa9\xef\xbf\xbd\"");
}

TEST(AsciiCase, OnlyAsciiLettersFold) {
    EXPECT_EQ(ascii_lower("MiXeD-\xc3\x89"), "mixed-\xc3\x89");
    EXPECT_TRUE(ascii_iequals("SiZe", "size"));
    EXPECT_FALSE(ascii_iequals("size ", "size"));
    EXPECT_FALSE(ascii_iequals("\xc3\x89", "\xc3\xa9"));
}

TEST(ShortestFixed, ReadsBackAsTheSameDouble) {
    EXPECT_EQ(shortest_fixed(1.0), "1");
    EXPECT_EQ(shortest_fixed(1e-7), "0.0000001");
    EXPECT_EQ(shortest_fixed(-0.0), "-0");
    EXPECT_EQ(shortest_fixed(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(shortest_fixed(std::numeric_limits<double>::quiet_NaN()), "NaN");
    EXPECT_EQ(shortest_fixed(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(SinceEpoch, ClampsBeforeTheEpochAndTruncates) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    EXPECT_EQ(since_epoch_clamped<seconds>(epoch - nanoseconds(1)), 0u);
    EXPECT_EQ(since_epoch_clamped<seconds>(epoch + milliseconds(1999)), 1u);
    EXPECT_EQ(since_epoch_clamped<microseconds>(epoch + nanoseconds(2500)), 2u);
    EXPECT_EQ(wall_now([&] { return epoch + seconds(7); }), epoch + seconds(7));
}

}  // namespace
}  // namespace qelt
