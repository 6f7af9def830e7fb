// When one plain search takes over: the budget every shortcut of a search
// spends from.
//
// All the work a search does before or instead of one plain RE2 search of
// the text (scanning for pieces, meeting places, checking their neighbours,
// counting pieces, looking for a branch's other pieces, calls to the engine
// around a place) is counted in ticks, one unit for all of it. Every match
// still to be found holds a place still ahead of the scan, so one plain
// search would have read at least as far as the first of those (`reached`)
// before it could report anything. The work may come to what that reading
// costs at the fastest such a search runs over this pattern (plain_rate):
// one call to the engine, and then, a byte at a time, RE2's automaton over
// cached states, or the memchr or shift automaton RE2 skips ahead with where
// every match begins with one literal character. It is weighed between the
// scan's steps; once it is past that, one plain search takes the rest of the
// text from the first stretch still to be searched. So the work never
// exceeds what the plain search it stands in for would have cost to read as
// far, by more than one step (PatternSearch::step_ticks), and a search costs
// about one plain search over the stretch the scan covered and one over the
// rest at most, wherever the scan stops.
//
// The costs are measured ones (bench/pattern_budget.cpp prints how the
// counted ticks stand to the time taken). A call to the engine around a
// place is counted at the automaton's pace over the stretch handed to it;
// the stretches are chosen so that their automata meet few states (see
// required_piece.hpp), and each is at most the pattern's longest match.
//
// Where the work has passed that mark, the plain search can still be far
// dearer than the scan: where the text keeps RE2's automaton meeting new
// states, it falls back to simulating the pattern, hundreds or thousands of
// times slower a byte. No fact of the pattern tells that apart from a text
// whose states repeat, so the search then times the engine over short
// samples of what is left, one at a place drawn in each half of a stretch
// four times as long as the one covered (4 KiB at least), and, where the
// cheaper sample took more than twice what the scan has taken a byte, grants
// the scan what the plain search would take over that stretch at the
// sample's rate; past it, another sample decides. (Until the scan has
// covered 4 KiB its own pace is not yet known, and the first grant is made on
// the samples alone.) A grant rests on samples, so it is only as good as they
// are: a text dear to the plain search exactly where it is sampled and cheap
// elsewhere can make the scan cost more than the plain search over one such
// stretch.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "validation/byte_finders.hpp"
#include "validation/pattern_reader.hpp"

namespace re2 {
class RE2;
}

namespace qelt::pattern_search_internals {

// Costs in ticks, about a sixty-fourth of a nanosecond each on the machines
// they were measured on (bench/pattern_budget.cpp); what matters is how they
// stand to each other.
namespace ticks {
// One plain search: a call, and its automaton a byte at a time over cached
// states (at least 1.8 ns a byte over any text), or RE2's skip ahead to a
// literal first character (memchr, 0.01 ns a byte; its shift automaton for
// a letter of either case, 0.5 ns a byte).
constexpr std::uint64_t kEngineCall = 3200;
// What a scan's work may come to before the plain search has read a byte:
// its call, and a few steps of the scan (a microsecond), so that a place
// or two near the start of a text is searched around before samples are
// taken of the plain search.
constexpr std::uint64_t kHeadStart = 64000;
constexpr std::uint64_t kAutomatonByte = 112;
constexpr std::uint64_t kSkippedByte = 1;
constexpr std::uint64_t kFoldedSkippedByte = 30;
// The scan: a place met (choosing the lane, its stretch, the checks of the
// branch's other pieces), and bytes its checks read one at a time (about
// 1 ns) and sixteen at a time (2 ns). What looking for a piece costs is the
// finder's (byte_finders.hpp).
constexpr std::uint64_t kPlace = 960;
constexpr std::uint64_t kCheckedByte = 64;
constexpr std::uint64_t kCheckedBlock = 128;

}  // namespace ticks

// What one plain search of a pattern costs a byte at its fastest.
std::uint64_t plain_rate(const ReadPattern& read);

class Budget {
public:
    // `rate`: plain_rate of the pattern; `head`: what the work may come to
    // before the plain search has read a byte.
    explicit Budget(std::uint64_t rate, std::uint64_t head = ticks::kEngineCall) : rate_(rate), head_(head) {}

    void spend(std::uint64_t ticks) { spent_ += ticks; }

    // What the work may come to once one plain search would have read
    // `reached` bytes at least: every match still to be found ends past them.
    std::uint64_t allowed(std::size_t reached) const {
        return head_ + rate_ * static_cast<std::uint64_t>(reached) + granted_;
    }
    bool within(std::size_t reached) const { return spent_ <= allowed(reached); }

    // What is left to spend at `reached`, in ticks, and how far a look-ahead
    // costing `a_byte` ticks a byte may read with it.
    std::uint64_t left(std::size_t reached) const {
        const std::uint64_t may = allowed(reached);
        return spent_ < may ? may - spent_ : 0;
    }
    std::size_t affordable(std::size_t reached, std::uint64_t a_byte) const {
        return static_cast<std::size_t>(left(reached) / std::max<std::uint64_t>(a_byte, 1));
    }

    std::uint64_t rate() const { return rate_; }

    // Reads the clock for the samples' comparison: a search of a text long
    // enough to sample (kLeastSampled) does so before its scan starts.
    void start_clock();
    static constexpr std::size_t kLeastSampled = 4096;

    // The work is past what it may come to at `reached`: whether the scan
    // goes on, with a grant (see above), or hands over to one plain search
    // from `from`. A sample that finds a match settles the search.
    enum class Extension { Granted, Found, Refused };
    Extension extend(const re2::RE2& whole, std::string_view text, std::size_t from, std::size_t reached);

    std::uint64_t spent() const { return spent_; }
    std::uint64_t granted() const { return granted_; }
    std::size_t samples() const { return samples_; }
    std::size_t sampled_bytes() const { return sampled_bytes_; }

private:
    std::uint64_t rate_;
    std::uint64_t head_;
    std::uint64_t spent_ = 0;
    std::uint64_t granted_ = 0;
    std::size_t samples_ = 0;
    std::size_t sampled_bytes_ = 0;
    // When the scan started, and the time its samples took since.
    std::chrono::steady_clock::time_point started_{};
    std::chrono::steady_clock::duration sampling_{};
    bool timing_ = false;
};

}  // namespace qelt::pattern_search_internals
