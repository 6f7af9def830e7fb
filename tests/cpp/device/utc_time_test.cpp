#include "device/utc_time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace qelt {
namespace {

TEST(UtcTime, Rfc3339AndDisplayFractionRule) {
    struct Case {
        UtcTime t;
        const char* rfc;
        const char* display;
    };
    const Case cases[] = {
        {{0, 0}, "1970-01-01T00:00:00+00:00", "1970-01-01 00:00:00 UTC"},
        {{1'740'824'430, 123'000'000}, "2025-03-01T10:20:30.123+00:00", "2025-03-01 10:20:30.123 UTC"},
        {{1'740'824'430, 123'456'000}, "2025-03-01T10:20:30.123456+00:00", "2025-03-01 10:20:30.123456 UTC"},
        {{1'740'824'430, 123'456'789}, "2025-03-01T10:20:30.123456789+00:00", "2025-03-01 10:20:30.123456789 UTC"},
        {{1'740'824'430, 1}, "2025-03-01T10:20:30.000000001+00:00", "2025-03-01 10:20:30.000000001 UTC"},
        {{951'782'400, 0}, "2000-02-29T00:00:00+00:00", "2000-02-29 00:00:00 UTC"},
        {{-1, 500'000'000}, "1969-12-31T23:59:59.500+00:00", "1969-12-31 23:59:59.500 UTC"},
        {{kUtcMinSecs, 0}, "0001-01-01T00:00:00+00:00", "0001-01-01 00:00:00 UTC"},
        {{kUtcMaxSecs, 999'999'999}, "9999-12-31T23:59:59.999999999+00:00", "9999-12-31 23:59:59.999999999 UTC"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utc_rfc3339(c.t), c.rfc);
        EXPECT_EQ(utc_display(c.t), c.display);
    }
}

TEST(UtcTime, AddKeepsNanosAndRefusesLeavingTheRange) {
    const UtcTime start{1'000, 42};
    auto sum = utc_add_secs(start, 60);
    ASSERT_TRUE(std::holds_alternative<UtcTime>(sum));
    EXPECT_EQ(std::get<UtcTime>(sum), (UtcTime{1'060, 42}));

    // The last representable second is reachable, one past it is not.
    const UtcTime late{kUtcMaxSecs - 10, 999'999'999};
    EXPECT_EQ(std::get<UtcTime>(utc_add_secs(late, 10)).secs, kUtcMaxSecs);
    EXPECT_EQ(std::get<UtcAddError>(utc_add_secs(late, 11)), UtcAddError::Overflow);

    EXPECT_EQ(std::get<UtcAddError>(utc_add_secs(start, kMaxDurationSecs)), UtcAddError::Overflow);
    for (std::uint64_t secs : {kMaxDurationSecs + 1, std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()})
        EXPECT_EQ(std::get<UtcAddError>(utc_add_secs(start, secs)), UtcAddError::SecondCountOutOfBounds) << secs;

    EXPECT_STREQ(utc_add_error_text(UtcAddError::SecondCountOutOfBounds), "second count out of bounds");
    EXPECT_STREQ(utc_add_error_text(UtcAddError::Overflow), "adding the duration to the date-time overflowed");
}

TEST(UtcTime, WholeSecondsTruncateTowardZero) {
    struct Case {
        UtcTime from, to;
        std::int64_t secs;
    };
    const Case cases[] = {
        {{10, 0}, {10, 0}, 0},      {{10, 0}, {10, 999'999'999}, 0},
        {{10, 500}, {11, 499}, 0},  {{10, 500}, {11, 500}, 1},
        {{10, 0}, {70, 1}, 60},     {{10, 1}, {70, 0}, 59},
        {{70, 0}, {10, 1}, -59},    {{11, 499}, {10, 500}, 0},
        {{11, 500}, {10, 500}, -1}, {{kUtcMinSecs, 0}, {kUtcMaxSecs, 999'999'999}, kUtcMaxSecs - kUtcMinSecs},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utc_whole_secs_between(c.from, c.to), c.secs) << c.from.secs << " -> " << c.to.secs;
}

TEST(UtcTime, SystemClockIsNearTheStandardClock) {
    const auto sys =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const UtcTime now = utc_now();
    EXPECT_LT(now.nanos, 1'000'000'000u);
    EXPECT_LE(std::abs(now.secs - sys), 5);
}

}  // namespace
}  // namespace qelt
