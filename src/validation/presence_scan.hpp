// Before one plain search of a pattern the scan does not serve, whether the
// text holds, for some branch, the rarest piece each match of that branch
// holds (piece_choice.hpp): a text where each branch lacks its piece holds
// no match, and is refused without the engine, whatever the number of
// branches.
//
// All the branches' pieces are looked for in one pass, by their first bytes
// sixteen bytes at a time, a stretch of the text at a time; once one is
// found the plain search decides. No match ends before its branch's piece,
// so the plain search would have read at least as far as the pass; the
// pass spends at most an eighth of what the plain search would have cost to
// read as far (search_budget.hpp), and leaves the text to it past that.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <memory>
#include <vector>

#include "validation/byte_finders.hpp"
#include "validation/piece_choice.hpp"
#include "validation/search_budget.hpp"

namespace qelt::pattern_search_internals {

class Presence {
public:
    Presence() = default;
    // From each branch's presence_piece; a branch without one may match any
    // text, and leaves every text to the plain search.
    explicit Presence(std::vector<Branch> branches);

    bool empty() const { return pieces_.empty(); }

    // False where the text holds no match of any branch; true where it may.
    bool may_match(std::string_view text, Budget& budget) const;

private:
    std::vector<std::unique_ptr<Required>> pieces_;  // one a branch
    // By first byte, the pieces it may start: those of byte b are
    // entries_[first_[b]] to entries_[first_[b + 1]].
    std::array<std::uint32_t, 257> first_{};
    std::vector<std::uint32_t> entries_;
    // All the pieces' first bytes, four ranges to a set: at most kMostSets
    // sets (`sets_` past that: the pass leaves every text to the plain
    // search).
    static constexpr std::size_t kMostSets = 4;
    std::array<ByteRanges, kMostSets> leads_{};
    std::size_t sets_ = 0;
};

}  // namespace qelt::pattern_search_internals
