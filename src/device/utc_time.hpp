// UTC instants of the device area: whole seconds since the Unix epoch plus a
// nanosecond part, limited to the years 1 to 9999. Held as two fields rather
// than one nanosecond count, which would end in 2262.
//
// The area reads the time through one replaceable clock, so tests can stand
// at any instant (a fixed time, a time near the end of the range).
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <variant>

namespace qelt {

struct UtcTime {
    std::int64_t secs = 0;    // since 1970-01-01T00:00:00Z
    std::uint32_t nanos = 0;  // 0 .. 999'999'999

    friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

// 0001-01-01T00:00:00 and 9999-12-31T23:59:59.
inline constexpr std::int64_t kUtcMinSecs = -62'135'596'800;
inline constexpr std::int64_t kUtcMaxSecs = 253'402'300'799;

// The largest second count a duration may carry (the largest signed 64-bit
// integer divided by 1000).
inline constexpr std::uint64_t kMaxDurationSecs = 9'223'372'036'854'775;

using UtcClock = UtcTime (*)();

// The current time from the area's clock: the system clock (kept inside the
// range above) unless a test clock is set.
UtcTime utc_now();
// Replaces the clock; nullptr restores the system clock.
void set_utc_clock(UtcClock clock);

enum class UtcAddError {
    SecondCountOutOfBounds,  // the duration exceeds kMaxDurationSecs
    Overflow,                // the sum leaves the years 1 to 9999
};
const char* utc_add_error_text(UtcAddError error);

// `start` plus `secs` seconds, nanoseconds unchanged.
std::variant<UtcTime, UtcAddError> utc_add_secs(UtcTime start, std::uint64_t secs);

// `to` minus `from` in whole seconds, truncated toward zero.
std::int64_t utc_whole_secs_between(UtcTime from, UtcTime to);

// "2025-03-01T10:20:30.123456+00:00": no fraction when the nanoseconds are
// zero, else 3, 6 or 9 digits, the fewest that hold them exactly.
std::string utc_rfc3339(UtcTime t);
// "2025-03-01 10:20:30.123456 UTC", with the same fraction rule.
std::string utc_display(UtcTime t);

}  // namespace qelt
