// Small integer helpers shared by the areas.
#pragma once

#include <cstdint>
#include <limits>

namespace qelt {

// a + b, held at the largest value instead of wrapping round.
constexpr std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace qelt
