// Searching a text for an RE2 pattern at a cost bounded by the text.
//
// RE2's automaton meets a new state at almost every byte of some texts (a
// bounded repetition such as `a[ab]{20}c` over random a's and b's); its cache
// of states then fills again and again, and the search falls back to a
// simulation of the pattern that costs the pattern's width at each byte. So
// the search first looks, sixteen bytes at a time or with memchr, for a piece
// every match must hold: a byte from a small set, or a run of bytes, with a
// bounded stretch of the pattern before and after it. Around a place it is
// found, RE2 searches only that stretch: backwards from the piece, anchored
// there, for what comes before, and forwards, anchored, for what comes
// after. Anchored automata meet few states, and where no piece is found the
// text is refused at once. RE2 stays the judge of every match: the scan only
// decides where it must look, and each engine call sees the text around its
// stretch, so `^ $ \b \B` read as they would in one search of the whole text.
//
// What is bounded, and by what:
// - The engine is handed at most twice the text, however the places crowd:
//   places whose stretches overlap form a cluster, and once the anchored
//   searches in a cluster have been handed as much as the cluster spans, or
//   a thirty-second of the stretch one unanchored search of it would take
//   if that is more, one unanchored search of the whole pattern takes the
//   rest of the cluster.
// - Checks of the characters that must stand next to a piece, made without
//   the engine, pass over places no match can hold. They read at most
//   max(32, P / 8) times the text, P the size of the pattern's program:
//   about what RE2's simulation of the pattern would cost over the text,
//   where a check costs a byte and the simulation a tenth of a byte an
//   instruction. Past that, one unanchored search takes the rest of the text.
// - A branch scans for the piece rarest in text people write, and learns
//   from the scan itself whether that was a good choice: only once the piece
//   stands more often than once every 64 bytes (and more than 16 times) are
//   its other pieces counted, over the rest of the text, for the one it
//   holds least of. So a short text, or one where the piece is rare, costs
//   no count and no allocation; counting costs no more than a few passes
//   over what is left where the places would have cost more; no part of the
//   text steers the choice for the rest. Before the engine first runs for a
//   branch, its other pieces are looked for once, until found.
// - A character beyond ASCII is only found by its first byte, which leads
//   many characters: such a piece never steers the scan; a text that lacks
//   it is ruled out by it.
// - An unanchored search of a cluster, like the plain search below, is one
//   RE2 search: linear in what it is handed, and as slow per byte as RE2's
//   simulation where the text keeps its automaton meeting new states. Where
//   the places crowd too, the search costs no more than one plain search of
//   the text and the scan.
//
// A part at either end of the pattern that may match nothing is left out,
// and a repetition at an end is cut to its least count (`a[ab]{20}c.*` scans
// as `a[ab]{20}c`): whether a search finds a match does not change. Each
// top-level branch of an alternation scans for a piece of its own. Patterns
// with no such piece, or with an unbounded part between required ones
// (`a[ab]{20}c[ab]*d`), run as one plain RE2 search, bounded only as that is,
// after one scan for the rarest piece every match holds (a text without it
// is refused) and, within one more pass, for a few others; patterns anchored
// at the start search only as far as their longest match reaches, and those
// anchored at the end (`$` outside (?m), `\z`) take one plain search, which
// RE2 runs backwards from the end of the text; a pattern that is one literal
// run is found by memmem; short texts go straight to the plain search, whose
// anchored paths are cheapest there.
//
// The pattern is RE2's syntax, as RE2 is handed it; its facts (longest match
// in bytes, the pieces every match holds) come from a small reader of that
// text. Whatever the reader does not know makes it take the plain search.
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

    // How a search went, for tests.
    enum class Path { Literal, Short, Anchored, Pieces, Plain, Set };
    struct Trace {
        Path path = Path::Plain;
        std::size_t candidates = 0;      // places the scan found the required piece
        std::size_t engine_bytes = 0;    // bytes handed to the engine, summed over its calls
        std::size_t plain_bytes = 0;     // of those, bytes the scan left to unanchored searches
        std::size_t checked_bytes = 0;   // bytes the checks of a piece's neighbours looked at
        std::size_t checks_allowed = 0;  // what they may look at before one unanchored search takes the rest
    };

    // `anchored_at_start`: every match starts at the start of the text.
    // `max_mem`: RE2's budget for each automaton.
    static std::variant<PatternSearch, Failure> build(std::string_view pattern, bool anchored_at_start,
                                                      std::int64_t max_mem);

    // True when the pattern matches anywhere in `text`.
    bool search(std::string_view text, Trace* trace = nullptr) const;

    // The longest match in bytes, when the reader bounds it.
    std::optional<std::uint64_t> longest_match() const;

    // For a pattern anchored at the start with a bounded longest match: how
    // many bytes from the start a search reads (the match and the byte after
    // it, which `\b` and `$` look at). Bytes past it only tell that the text
    // goes on.
    std::optional<std::uint64_t> reach() const;

    // Texts up to this size go straight to the plain search.
    static constexpr std::size_t kShortText = 64;

private:
    struct Impl;
    explicit PatternSearch(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

}  // namespace qelt
