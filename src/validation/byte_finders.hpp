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

// A piece of a branch as the scan looks for it: a run of bytes, one byte of
// a set, or one character whose first byte is of a set (`whole_char`),
// which ends where its UTF-8 does.
struct PieceFinder {
    std::string run;
    std::array<bool, 256> bytes{};
    // Where the piece may be found: for a run of more than one byte, the
    // pair of its bytes rarest in text people write, `pair_at` bytes into
    // it; for one byte of a set, `bytes`, as ranges, when that takes four or
    // fewer.
    ByteRanges starts;
    std::size_t pair_at = 0;
    std::size_t size = 0;  // the bytes a run holds; 1 for a byte or a character
    bool whole_char = false;

    // What looking costs, in the search's ticks (search_budget.hpp), as
    // measured (bench/pattern_budget.cpp): a byte at a time against a table
    // (0.6 ns a byte), a look begun (about 4 ns), a place where a run's pair
    // stood without the rest of the run (a comparison, about 4 ns), and
    // memmem over text that repeats the run's start (2.3 ns a byte). The
    // dearest a look reads a byte: memmem, after comparisons at most every
    // other byte.
    static constexpr std::uint64_t kTableTicks = 40;
    static constexpr std::uint64_t kCallTicks = 256;
    static constexpr std::uint64_t kMissTicks = 256;
    static constexpr std::uint64_t kMemmemTicks = 150;
    static constexpr std::uint64_t kDearestByteTicks = kMemmemTicks + kMissTicks / 2;

    // What a look costs a byte where the piece stands rarely, in the
    // search's ticks (search_budget.hpp); counting, and looking back.
    std::uint64_t ticks_per_byte() const { return a_byte_; }
    std::uint64_t count_ticks_per_byte() const;
    std::uint64_t back_ticks_per_byte() const;

    // Where the piece next starts at `from` or later and before `limit`
    // (limit <= n), or npos. A run must fit within the text. `ticks` grows
    // by what the look cost: the bytes it read at the finder's pace, each
    // place its first bytes stood without the rest, and what memmem read.
    std::size_t next(const char* d, std::size_t n, std::size_t from, std::size_t limit, std::uint64_t& ticks) const;
    std::size_t next(const char* d, std::size_t n, std::size_t from) const {
        std::uint64_t ticks = 0;
        return next(d, n, from, n, ticks);
    }

    // Where the piece found at `q` ends; npos for a character that is not
    // whole there, which no class of RE2's matches.
    std::size_t end_at(const char* d, std::size_t n, std::size_t q) const {
        if (!whole_char || static_cast<unsigned char>(d[q]) < 0x80) return q + size;
        return char_end(d, n, q);
    }

    // Where the piece last starts within [from, to), or npos.
    std::size_t last(const char* d, std::size_t n, std::size_t from, std::size_t to) const;

    // About how many times the piece stands in the text, for choosing among
    // pieces: exact for a byte, a pair or a set, the count of its first two
    // bytes for a longer run, of its first byte for a character. 0 only
    // where it is missing. Counting stops soon after it passes `limit`.
    std::size_t count(std::string_view text, std::size_t limit) const;

    // Sets what a look costs a byte, and counts the piece's first bytes,
    // once the piece is made.
    void price();

    std::size_t first_bytes() const { return first_bytes_; }

private:
    std::size_t char_end(const char* d, std::size_t n, std::size_t q) const;
    std::uint64_t a_byte_ = 0;
    std::size_t first_bytes_ = 0;
};

}  // namespace qelt::pattern_search_internals
