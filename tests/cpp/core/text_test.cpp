#include "core/text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "support/decimal_locale.hpp"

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

// Digits after the point as printf's "%.Nf" writes them in the C locale,
// whatever the process locale is.
TEST(FixedDecimals, MatchesPrintfInTheCLocale) {
    const double values[] = {0.0,
                             -0.0,
                             0.005,
                             0.015,
                             0.125,
                             2.675,
                             1.005,
                             -0.001,
                             33.333333333333336,
                             99.995,
                             49.5,
                             1e20,
                             -1e300,
                             1e-320,
                             5e-324,
                             123456.5,
                             0.5,
                             1.5,
                             2.5,
                             -2.5,
                             1e15 + 0.3,
                             std::numeric_limits<double>::max()};
    std::vector<std::string> printed;
    for (double v : values)
        for (int decimals : {0, 1, 2, 6}) {
            char buf[400];
            std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
            printed.push_back(buf);
        }
    EXPECT_EQ(fixed_decimals(0.005, 2), "0.01");
    EXPECT_EQ(fixed_decimals(2.675, 2), "2.67");  // 2.67499999... in binary
    EXPECT_EQ(fixed_decimals(-0.001, 2), "-0.00");
    EXPECT_EQ(fixed_decimals(1e20, 2), "100000000000000000000.00");
    EXPECT_EQ(fixed_decimals(std::numeric_limits<double>::quiet_NaN(), 2), "NaN");
    EXPECT_EQ(fixed_decimals(-std::numeric_limits<double>::quiet_NaN(), 2), "NaN");
    EXPECT_EQ(fixed_decimals(std::numeric_limits<double>::infinity(), 2), "inf");
    EXPECT_EQ(fixed_decimals(-std::numeric_limits<double>::infinity(), 2), "-inf");
    for (const auto point : test::kDecimalPoints) {
        test::DecimalLocale in_force(point);
        ASSERT_TRUE(in_force.ok()) << "could not build a locale with localedef";
        std::size_t i = 0;
        for (double v : values)
            for (int decimals : {0, 1, 2, 6}) EXPECT_EQ(fixed_decimals(v, decimals), printed[i++]) << v;
        std::string out = "x=";
        append_fixed_decimals(out, 0.25, 1);
        EXPECT_EQ(out, "x=0.2");
    }
}

// A number in JSON's form to the nearest double; beyond the range the signed
// infinity, below it the signed zero, in any process locale.
TEST(ReadJsonNumber, NearestDoubleOrTheSignedLimit) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<std::string, double> rows[] = {
        {"1.5e400", inf},
        {"-1.5e400", -inf},
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"0", 0.0},
        {"-0", -0.0},
        {"0.5", 0.5},
        {"-2.5E-3", -0.0025},
        {"12e+2", 1200.0},
        {"1.7976931348623157e308", std::numeric_limits<double>::max()},
        {"1.7976931348623159e308", inf},  // rounds beyond the largest double
        {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min()},
        {"2e-324", 0.0},  // rounds to zero
        {"1" + std::string(400, '0'), inf},
        {"-1" + std::string(400, '0') + "e-50", -inf},
        {"1" + std::string(400, '0') + "e-500", 1e-100},
        {"0." + std::string(400, '0') + "1", 0.0},
        {"0." + std::string(400, '0') + "1e500", 1e99},
        {"-0." + std::string(400, '0') + "1e99999999999999999999", -inf},
        {"0.000e99999", 0.0},
        {"-1e-99999999999999999999", -0.0},
    };
    const std::string bad[] = {"",
                               "-",
                               "01",
                               "-01",
                               "1.",
                               ".5",
                               "1e",
                               "1e+",
                               "+1",
                               "1.5e400x",
                               "inf",
                               "-inf",
                               "nan",
                               " 1",
                               "1 ",
                               "0x1",
                               "1,5",
                               "1\xd9\xab"
                               "5",
                               "--1",
                               "1e1.5"};
    auto check = [&] {
        for (const auto& [text, want] : rows) {
            SCOPED_TRACE(text.substr(0, 40));
            const auto got = read_json_number(text);
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, want);
            EXPECT_EQ(std::signbit(*got), std::signbit(want));
        }
        for (const auto& text : bad) EXPECT_FALSE(read_json_number(text).has_value()) << text;
    };
    check();
    for (const auto point : test::kDecimalPoints) {
        test::DecimalLocale in_force(point);
        ASSERT_TRUE(in_force.ok()) << "could not build a locale with localedef";
        check();
    }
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
