// Checks of the characters that must stand next to a required piece, made
// without the engine: where they cannot be what a match needs, no match
// holds the piece there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "validation/byte_finders.hpp"
#include "validation/pattern_reader.hpp"

namespace qelt::pattern_search_internals {

// Characters that must stand beside a required piece, checked without the
// engine: `count` of them, each an ASCII byte of `ascii` or, when `beyond`,
// a character past ASCII. Where the text is ill-formed the engine decides.
struct Neighbours {
    std::array<bool, 128> ascii{};
    bool beyond = false;
    std::uint64_t count = 0;
    // `ascii` as ranges, when it is four or fewer, so that sixteen bytes
    // are checked at a time.
    ByteRanges ranges;

    // The step a piece makes, where it is one character repeated.
    static std::optional<Neighbours> of(const Piece& p);
};

// What a check read: bytes one at a time, and blocks of sixteen.
struct CheckedBytes {
    std::size_t single = 0, blocks = 0;
};

// False when the characters before `at` cannot be those `steps` need,
// nearest first; false when those from `at` on cannot be those `steps`
// need. `at` is left where the check stopped; `read` grows by what it read.
// A character that is not well-formed UTF-8 fits: the engine decides.
bool fits_before(const std::vector<Neighbours>& steps, const char* d, std::size_t& at, CheckedBytes& read);
bool fits_after(const std::vector<Neighbours>& steps, const char* d, std::size_t n, std::size_t& at,
                CheckedBytes& read);

}  // namespace qelt::pattern_search_internals
