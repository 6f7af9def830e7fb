#include "validation/search_budget.hpp"

#include <re2/re2.h>

#include <algorithm>

namespace qelt::pattern_search_internals {

namespace {

// Samples are taken of what is left where it is this long at least, at
// most this many to a search, each this share of what is left and within
// these bounds: long enough that the call's own cost does not swamp it,
// short enough to cost little where the plain search crawls.
constexpr std::size_t kMostSamples = 32;
constexpr std::size_t kSampleShare = 64;
constexpr std::size_t kLeastSample = 64, kMostSample = 256;

// A grant covers a stretch this many times as long as the one the scan has
// covered: samples grow fewer as the scan goes on, a few a search.
constexpr std::size_t kStretchGrowth = 4;

// A sample must take more than this many times what the scan has taken a
// byte for the scan to go on.
constexpr double kSampleMargin = 2.0;

// Ticks a nanosecond, as the costs below were measured.
constexpr double kModelTicksPerNs = 64.0;

}  // namespace

std::uint64_t plain_rate(const ReadPattern& read) {
    // RE2 skips ahead only where every match begins with one literal
    // character: with memchr, or under (?i) with its shift automaton, also
    // for a character without case. Branches must all begin with the same
    // one; where a branch begins with quoted text, it is taken that they do.
    const Piece* shared = nullptr;
    bool differ = false, quoted = false;
    for (const Pieces& branch : read.branches) {
        const Piece* first = first_piece(branch);
        if (!first || first->min_copies != 1 || first->max_copies != 1 || !first->base.literal)
            return ticks::kAutomatonByte;
        quoted = quoted || first->base.quoted;
        differ = differ || (shared && (shared->base.bytes != first->base.bytes ||
                                       shared->base.leads != first->base.leads || shared->flags != first->flags));
        shared = first;
    }
    if (!shared || (differ && !quoted)) return ticks::kAutomatonByte;
    return (shared->flags & kFoldCase) ? ticks::kFoldedSkippedByte : ticks::kSkippedByte;
}

void Budget::start_clock() {
    started_ = std::chrono::steady_clock::now();
    timing_ = true;
}

Budget::Extension Budget::extend(const RE2& whole, std::string_view text, std::size_t from, std::size_t reached) {
    using Clock = std::chrono::steady_clock;
    const std::size_t n = text.size();
    if (!timing_ || from >= n || n - from < kLeastSampled || samples_ >= kMostSamples) return Extension::Refused;
    const std::size_t size = std::clamp((n - from) / kSampleShare, kLeastSample, kMostSample);
    // The engine's time a byte over [at, at + size); true where it found a
    // match there.
    auto sample = [&](std::size_t at, double& ns_a_byte) {
        const auto t0 = Clock::now();
        const bool found = whole.Match(re2::StringPiece(text.data(), n), at, at + size, RE2::UNANCHORED, nullptr, 0);
        const auto took = Clock::now() - t0;
        sampling_ += took;
        ++samples_;
        sampled_bytes_ += size;
        ns_a_byte = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()) /
                    static_cast<double>(size);
        return found;
    };
    const auto scan_ns = static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started_ - sampling_).count());
    // What the scan has taken a byte, once it has gone far enough to tell;
    // before, the first grant lets it show that.
    const bool told = reached >= kLeastSampled;
    const double scan_a_byte = told ? scan_ns / static_cast<double>(reached) : 0.0;
    // The grant covers a stretch kStretchGrowth times as long as the one
    // covered. Two samples, one in each half of it, the cheaper standing for
    // it: one where the first paid for states RE2 had not built before, or
    // where the text changes within the stretch, does not grant the scan
    // what the plain search would cost only there. Each lies at a place
    // drawn afresh, so that searching one text again does not sample where
    // an earlier search left RE2's states built, which would make the plain
    // search look cheap where it is not.
    const std::size_t stretch = std::min(std::max(kStretchGrowth * reached, kLeastSampled), n - from);
    const std::size_t half = stretch / 2 > size ? stretch / 2 - size : 0;
    std::uint64_t draw = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) ^ (samples_ * 0x9E3779B97F4A7C15u);
    auto place = [&](std::size_t first) {
        draw ^= draw << 13;
        draw ^= draw >> 7;
        draw ^= draw << 17;
        return first + (half > 0 ? static_cast<std::size_t>(draw % (half + 1)) : 0);
    };
    double plain_a_byte = 0;
    if (sample(place(from), plain_a_byte)) return Extension::Found;
    if (plain_a_byte <= kSampleMargin * scan_a_byte) return Extension::Refused;
    if (stretch >= 2 * size) {
        double again = 0;
        if (sample(place(from + stretch / 2), again)) return Extension::Found;
        plain_a_byte = std::min(plain_a_byte, again);
        if (plain_a_byte <= kSampleMargin * scan_a_byte) return Extension::Refused;
    }
    // What the plain search would take over the stretch, in the scan's own
    // ticks a nanosecond (the model's, until the scan has gone far enough
    // to tell).
    const double ticks_a_ns = told && scan_ns > 0 ? static_cast<double>(spent_) / scan_ns : kModelTicksPerNs;
    const auto grant =
        static_cast<std::uint64_t>(std::min(plain_a_byte * static_cast<double>(stretch) * ticks_a_ns, 1e18));
    granted_ += (spent_ - std::min(spent_, allowed(reached))) + grant;
    return Extension::Granted;
}

}  // namespace qelt::pattern_search_internals
