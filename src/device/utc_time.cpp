#include "device/utc_time.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>

namespace qelt {
namespace {

std::atomic<UtcClock> g_clock{nullptr};

UtcTime system_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    UtcTime t{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
    if (t.secs < kUtcMinSecs) return {kUtcMinSecs, 0};
    if (t.secs > kUtcMaxSecs) return {kUtcMaxSecs, 999'999'999};
    return t;
}

struct Civil {
    std::int64_t year;
    unsigned month, day, hour, minute, second;
};

// Days since the epoch to a proleptic Gregorian date (H. Hinnant's algorithm).
Civil civil_from_secs(std::int64_t secs) {
    std::int64_t days = secs / 86'400;
    std::int64_t rem = secs % 86'400;
    if (rem < 0) {
        rem += 86'400;
        --days;
    }
    days += 719'468;
    const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
    const auto doe = static_cast<unsigned>(days - era * 146'097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
    const auto r = static_cast<unsigned>(rem);
    return {year, month, day, r / 3600, r / 60 % 60, r % 60};
}

std::string fraction(std::uint32_t nanos) {
    char buf[16];
    if (nanos == 0) return {};
    if (nanos % 1'000'000 == 0)
        std::snprintf(buf, sizeof buf, ".%03u", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
        std::snprintf(buf, sizeof buf, ".%06u", nanos / 1'000);
    else
        std::snprintf(buf, sizeof buf, ".%09u", nanos);
    return buf;
}

std::string format(UtcTime t, char date_time_sep, const char* suffix) {
    const Civil c = civil_from_secs(t.secs);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u%c%02u:%02u:%02u", static_cast<long long>(c.year), c.month, c.day,
                  date_time_sep, c.hour, c.minute, c.second);
    return buf + fraction(t.nanos) + suffix;
}

}  // namespace

UtcTime utc_now() {
    const UtcClock clock = g_clock.load(std::memory_order_acquire);
    return clock ? clock() : system_now();
}

void set_utc_clock(UtcClock clock) { g_clock.store(clock, std::memory_order_release); }

const char* utc_add_error_text(UtcAddError error) {
    switch (error) {
        case UtcAddError::SecondCountOutOfBounds:
            return "second count out of bounds";
        case UtcAddError::Overflow:
            break;
    }
    return "adding the duration to the date-time overflowed";
}

std::variant<UtcTime, UtcAddError> utc_add_secs(UtcTime start, std::uint64_t secs) {
    if (secs > kMaxDurationSecs) return UtcAddError::SecondCountOutOfBounds;
    // Both terms are far below the signed 64-bit limit here.
    const std::int64_t sum = start.secs + static_cast<std::int64_t>(secs);
    if (sum > kUtcMaxSecs || sum < kUtcMinSecs) return UtcAddError::Overflow;
    return UtcTime{sum, start.nanos};
}

std::int64_t utc_whole_secs_between(UtcTime from, UtcTime to) {
    std::int64_t secs = to.secs - from.secs;
    const std::int64_t nanos = static_cast<std::int64_t>(to.nanos) - static_cast<std::int64_t>(from.nanos);
    if (secs > 0 && nanos < 0) --secs;
    if (secs < 0 && nanos > 0) ++secs;
    return secs;
}

std::string utc_rfc3339(UtcTime t) { return format(t, 'T', "+00:00"); }

std::string utc_display(UtcTime t) { return format(t, ' ', " UTC"); }

}  // namespace qelt
