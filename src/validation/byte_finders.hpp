// The byte finders the searcher scans a text with: for one byte, the C
// library's memchr; for a small set of bytes, sixteen bytes at a time; for
// a run of bytes, its first two bytes sixteen at a time, then memmem. Each
// kind has its own cost per byte, which the search's budget counts
// (search_budget.hpp).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "validation/byte_ranges.hpp"

namespace qelt::pattern_search_internals {

inline constexpr std::size_t npos = std::string_view::npos;

// The length of the UTF-8 sequence a byte leads, or 0.
inline std::size_t lead_length(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0xF8 ? 0 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
}

// How a piece is looked for; what a byte of the scan costs depends on it.
enum class FinderKind {
    OneByte,  // memchr
    Ranges,   // a set of up to four ranges, sixteen bytes at a time
    Table,    // any other set, a byte at a time
    Run,      // a run of bytes: its first two, sixteen at a time, then the rest
};

// A piece of a branch as the scan looks for it: a run of bytes, one byte of
// a set, or one character whose first byte is of a set (`whole_char`),
// which ends where its UTF-8 does.
struct PieceFinder {
    std::string run;
    std::array<bool, 256> bytes{};
    // Where the piece may start: its first byte (and second, for a run of
    // more), or `bytes`, as ranges, when that takes four or fewer.
    ByteRanges starts;
    std::size_t size = 0;  // the bytes a run holds; 1 for a byte or a character
    bool whole_char = false;

    FinderKind kind() const;

    // Where the piece next starts at `from` or later and before `limit`
    // (limit <= n), or npos. A run must fit within the text.
    std::size_t next(const char* d, std::size_t n, std::size_t from, std::size_t limit) const;
    std::size_t next(const char* d, std::size_t n, std::size_t from) const { return next(d, n, from, n); }

    // Where the piece found at `q` ends; npos for a character that is not
    // whole there, which no class of RE2's matches.
    std::size_t end_at(const char* d, std::size_t n, std::size_t q) const;

    // Where the piece last starts within [from, to), or npos.
    std::size_t last(const char* d, std::size_t n, std::size_t from, std::size_t to) const;

    // About how many times the piece stands in the text, for choosing among
    // pieces: exact for a byte, a pair or a set, the count of its first two
    // bytes for a longer run, of its first byte for a character. 0 only
    // where it is missing. Counting stops soon after it passes `limit`.
    std::size_t count(std::string_view text, std::size_t limit) const;
};

}  // namespace qelt::pattern_search_internals
