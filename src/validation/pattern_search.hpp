// Searching a text for an RE2 pattern at no more than about what one plain
// RE2 search of it costs, and often far less.
//
// RE2's automaton meets a new state at almost every byte of some texts (a
// bounded repetition such as `a[ab]{20}c` over random a's and b's); its cache
// of states then fills again and again, and the search falls back to a
// simulation of the pattern that costs the pattern's width at each byte. So
// where every match of a branch holds a piece with a bounded stretch of the
// pattern before and after it (a byte from a small set, or a run of bytes),
// the search scans for that piece, sixteen bytes at a time or with memchr,
// and around each place it is found RE2 searches only that stretch:
// backwards from the piece, anchored there, for what comes before, and
// forwards, anchored, for what comes after. Anchored automata meet few
// states, and where no piece is found the text is refused at once. RE2
// stays the judge of every match: the scan only decides where it must look,
// and each engine call sees the text around its stretch, so `^ $ \b \B`
// read as they would in one search of the whole text.
//
// The strategy is chosen once, when the pattern is built (Path, and Why it
// was taken):
// - Literal: the pattern is one run of bytes, found by memchr and memmem.
// - AnchoredAtStart: every match starts at the start of the text; one
//   search reads no further than the longest match.
// - AnchoredAtEnd: one branch, ending in `$` outside (?m) or `\z`; one plain
//   search, which RE2 runs backwards from the end of the text.
// - Pieces: the scan above. A branch anchored at one end has its places
//   looked for only near that end.
// - Plain: one plain search, after looking for each branch's rarest pieces
//   (a text lacking one of every branch is refused without the engine).
// - Set: as Plain, where the pattern's automaton only fits RE2's budget
//   without the bookkeeping of where a match lies.
//
// What a search costs, and what bounds it (search_budget.hpp): every part of
// the work a search does before or instead of one plain search (places
// met, bytes scanned, checked, counted, and handed to the engine) is counted
// in one unit and may not pass what one plain search would have cost to
// reach as far through the text, at the fastest such a search runs; past
// that, one plain search takes the rest of the text. A search so costs at
// most about one plain search over the stretch its shortcut covered and one
// over the rest. The one exception is a grant the search makes its scan
// where a timed sample of the plain search over the rest is over twice as
// dear a byte as the scan has been: there the scan goes on over a stretch
// as long as the one it covered, for what the sample says the plain search
// would cost over it.
//
// A part at either end of a branch that may match nothing is left out, and a
// repetition at an end is cut to its least count (`a[ab]{20}c.*` scans as
// `a[ab]{20}c`): whether a search finds a match does not change. Texts of
// kShortText bytes or fewer take one plain search (a literal pattern
// excepted, which memchr finds at once), whose anchored paths are cheapest
// there.
//
// The pattern is RE2's syntax, as RE2 is handed it; its facts (longest match
// in bytes, the pieces every match holds) come from a small reader of that
// text (pattern_reader.hpp). Whatever the reader does not know makes it
// take the plain search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

namespace qelt {

class PatternSearch {
public:
    enum class Failure {
        Unparsed,  // RE2 did not read the pattern
        TooLarge,  // RE2 read it, but its automaton does not fit the budget
    };

    // The strategy a pattern takes (see above).
    enum class Path { Literal, AnchoredAtStart, AnchoredAtEnd, Pieces, Plain, Set };

    // Why a search took its path, or left it for one plain search.
    enum class Why {
        None,
        // Chosen once, when the pattern is built.
        OneRun,                // the pattern is one run of bytes
        AnchoredAtStart,       // every match starts at the start
        AnchoredAtEnd,         // one branch, every match ending at the end
        BoundedPieces,         // each branch holds a piece with a bounded stretch around it
        Unread,                // the reader does not know the pattern
        Unbounded,             // a branch has an unbounded part between required ones
        NoPiece,               // a branch holds no piece the scan can look for
        TooManyBranches,       // more branches than the scan keeps lanes for
        OnlyAsSet,             // the automaton fits only without the bookkeeping of where a match lies
        // Decided by a search.
        ShortText,             // kShortText bytes or fewer
        BudgetSpent,           // the shortcut's work reached what one plain search would have cost
        EngineNotBuilt,        // the engines around a piece could not be built
    };

    // How a search went. The scan steers on nothing here: it is read by the
    // tests, the fuzz target and the benchmarks.
    struct Trace {
        Path path = Path::Plain;
        Why taken = Why::None;       // why the pattern takes `path`
        Why left = Why::None;        // why the search left it for one plain search, if it did
        std::size_t candidates = 0;  // places the scan found a required piece at
        std::size_t engine_bytes = 0;  // bytes handed to the engine, summed over its calls
        std::size_t plain_bytes = 0;   // of those, bytes handed to unanchored searches of the whole pattern
        std::size_t checked_bytes = 0;   // bytes the checks of a piece's neighbours read
        // The budget (search_budget.hpp), in ticks: what the work came to,
        // what it was allowed where the search ended or handed over
        // (grants included), what was granted on samples of the plain
        // search, and how many samples were taken.
        std::uint64_t ticks_spent = 0;
        std::uint64_t ticks_allowed = 0;
        std::uint64_t ticks_granted = 0;
        std::size_t samples = 0;
    };

    // `anchored_at_start`: every match starts at the start of the text.
    // `max_mem`: RE2's budget for each automaton.
    static std::variant<PatternSearch, Failure> build(std::string_view pattern, bool anchored_at_start,
                                                      std::int64_t max_mem);

    // True when the pattern matches anywhere in `text`.
    bool search(std::string_view text, Trace* trace = nullptr) const;

    // The path every search of this pattern starts on, and why.
    Path path() const;
    Why why() const;

    // The longest match in bytes, when the reader bounds it.
    std::optional<std::uint64_t> longest_match() const;

    // For a pattern anchored at the start with a bounded longest match: how
    // many bytes from the start a search reads (the match and the byte after
    // it, which `\b` and `$` look at). Bytes past it only tell that the text
    // goes on.
    std::optional<std::uint64_t> reach() const;

    // Texts up to this size take one plain search, whatever the path, but a
    // literal run.
    static constexpr std::size_t kShortText = 64;

    // The largest excess of the work over its allowance one step of a
    // search may bring, for a pattern whose longest match is `longest`
    // bytes: the budget is checked between steps (a place, its checks and
    // engine calls), so the work ends within this of what it was allowed.
    static std::uint64_t step_ticks(std::uint64_t longest);

    struct Impl;

private:
    explicit PatternSearch(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

}  // namespace qelt
