// What the searcher knows of a pattern, read from its text as RE2 reads it:
// the longest match in bytes, and each top-level branch as the pieces of its
// concatenation (an atom and how often it repeats). Used only by the
// searcher's sources; whatever the reader does not know (`\C`, an escape it
// has no table for) makes it give up, and the search then takes one plain
// RE2 search.
#pragma once

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qelt::pattern_search_internals {

constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

inline std::uint64_t plus(std::uint64_t a, std::uint64_t b) { return a > kUnbounded - b ? kUnbounded : a + b; }
inline std::uint64_t times(std::uint64_t a, std::uint64_t b) {
    if (a == 0 || b == 0) return 0;
    return a > kUnbounded / b ? kUnbounded : a * b;
}

using ByteSet = std::bitset<256>;

inline unsigned first_byte(const ByteSet& bytes) {
    return static_cast<unsigned>(std::min<std::size_t>(bytes._Find_first(), 255));
}

// RE2's flags, as `(?imsU)` sets them.
constexpr unsigned kFoldCase = 1, kMultiLine = 2, kDotNewline = 4, kNonGreedy = 8;

// What an atom (a piece before any repetition) matches: at most `max_bytes`,
// and when `one_byte`, exactly one byte of `bytes`. When `one_char`, exactly
// one character: if ASCII, one of `ascii` (which may hold more); beyond
// ASCII, only when `beyond`, and then one whose UTF-8 begins with a byte of
// `leads`.
struct Atom {
    std::uint64_t max_bytes = 0;
    bool one_byte = false;
    ByteSet bytes;
    bool one_char = false;
    ByteSet ascii;
    bool beyond = false;
    ByteSet leads;
    bool quoted = false;         // \Q..\E of more than one character: a repetition takes its last one only
    bool end_of_text = false;    // `$` outside (?m), or `\z`: matches only where the text ends
    bool start_of_text = false;  // `^` outside (?m), or `\A`: matches only where the text starts
    // One character written literally (or escaped), with its case partners
    // under (?i): what RE2 may look for with memchr before it runs its
    // automaton.
    bool literal = false;
};

// Anything of at most `max_bytes`.
Atom spanning(std::uint64_t max_bytes);

// One piece of a branch's concatenation: an atom repeated from `min_copies`
// to `max_copies` times.
struct Piece {
    std::size_t begin = 0, end = 0;  // its text, repetitions included
    std::size_t base_end = 0;        // the end of its text before the repetitions
    unsigned flags = 0;              // the flags in force where it starts
    Atom base;
    std::uint64_t min_copies = 1, max_copies = 1;
    std::string text;  // when not empty, the piece's text in place of the pattern's (a cut repetition)
    bool apart = false;  // an empty group stood before it, keeping it apart from the piece before
    // A group of one branch: its pieces, which stand for it where it is not
    // repeated.
    std::shared_ptr<const std::vector<Piece>> inner;

    // The piece as a whole: its atom when it stands once. (Worked out where
    // asked for, not kept: a pattern may be thousands of pieces.)
    Atom atom() const {
        return min_copies == 1 && max_copies == 1 ? base : spanning(times(base.max_bytes, max_copies));
    }
};

using Pieces = std::vector<Piece>;

struct ReadPattern {
    std::uint64_t longest = 0;  // kUnbounded where a repetition has no upper bound
    std::vector<Pieces> branches;
};

// The pattern's facts, or nullopt where the reader does not know it.
std::optional<ReadPattern> read_pattern(std::string_view pattern);

// The longest stretch of text `pieces` match, in bytes.
std::uint64_t longest_of(const Pieces& pieces);

// Leaves out what an unanchored search does not need: a piece at either end
// of a branch that may match nothing, and a repetition at an end beyond its
// least count. Groups of one branch are opened, so that what they hold may
// be required and trimmed too.
void trim_ends(std::string_view pattern, Pieces& pieces);

// Pieces `from` to `to` (exclusive) as a pattern of their own, each under
// the flags in force where it stood.
std::string pieces_text(std::string_view pattern, const Pieces& pieces, std::size_t from, std::size_t to);

// Whether every match of a branch ends where the text ends (its last piece
// is `$` outside (?m), or `\z`), or starts where it starts (`^` outside
// (?m), or `\A`), also within groups.
bool ends_at_end(const Pieces& pieces);
bool starts_at_start(const Pieces& pieces);

// The piece a branch's matches begin with, where one piece must stand
// first (nullptr where the branch may begin otherwise).
const Piece* first_piece(const Pieces& pieces);

}  // namespace qelt::pattern_search_internals
