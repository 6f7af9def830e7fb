// The scan over the places where each branch's required piece stands, in
// the order of the stretches around them: a place whose neighbours cannot
// be what a match needs, or whose stretch lacks one of the branch's other
// pieces, is passed over; around the others the engine searches, anchored,
// and where places crowd one unanchored search of the whole pattern covers
// the cluster their stretches make. Every part of the work is spent from the
// search's budget; once it is spent, the scan hands over to one plain
// search from the first stretch still to be searched.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "validation/pattern_search.hpp"
#include "validation/piece_choice.hpp"
#include "validation/search_budget.hpp"

namespace re2 {
class RE2;
}

namespace qelt::pattern_search_internals {

// A piece of more first bytes than this (a word character) stands nearly
// everywhere: looking for it where another piece of its branch was found
// costs more than it could spare.
constexpr std::size_t kMostLookedFor = 16;

// A branch as the scan reads it.
struct ScanBranch {
    const Branch* pieces = nullptr;  // its required pieces, the preferred first
    bool from_start = false;         // every match of it starts where the text starts
    bool at_end = false;             // every match of it ends where the text ends
    bool looks_for_others = false;   // a piece but the first has at most kMostLookedFor first bytes
};

// Branches past this many take the plain search: each is a lane the scan
// keeps on the stack.
constexpr std::size_t kMaxBranches = 8;

// What the scan found: a match, none, or that one plain search must take
// the text from `from` on, and why. `reached`: how far one plain search
// would have read by then at least (the first place still ahead).
struct ScanOutcome {
    enum class Verdict { Match, NoMatch, HandOver };
    Verdict verdict = Verdict::NoMatch;
    std::size_t from = 0;
    PatternSearch::Why why = PatternSearch::Why::None;
    std::size_t reached = 0;
};

// `first`, where given: each branch's preferred piece's first place in the
// whole text (npos where it stands nowhere), already looked for and paid.
ScanOutcome scan_for_pieces(std::string_view text, const std::vector<ScanBranch>& branches, const re2::RE2& whole,
                            Budget& budget, PatternSearch::Trace& trace, const std::size_t* first = nullptr);

}  // namespace qelt::pattern_search_internals
