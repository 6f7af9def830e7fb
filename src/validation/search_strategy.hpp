// The strategy a pattern's searches take, chosen once when it is built
// (pattern_search.hpp lists them), each holding what its searches read.
#pragma once

#include <re2/re2.h>
#include <re2/set.h>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "validation/pattern_search.hpp"
#include "validation/piece_scan.hpp"
#include "validation/presence_scan.hpp"

namespace qelt::pattern_search_internals {

// The pattern is one run of bytes.
struct LiteralRun {
    std::string run;
};

// Every match starts at the start of the text and is at most `longest`
// bytes (kUnbounded where the reader does not bound it).
struct StartAnchored {
    std::uint64_t longest;
};

// One branch whose matches end at the end of the text: RE2 searches it
// backwards from there.
struct EndAnchored {};

// The scan for each branch's required pieces.
struct PieceScan {
    std::vector<Branch> branches;
    std::vector<ScanBranch> lanes;  // one a branch, pointing into `branches`
    std::uint64_t rate;             // plain_rate
    // What looking through a text for each branch's preferred piece costs
    // a byte, all the looks together.
    std::uint64_t looks = 0;
};

// One plain search, after the presence scan.
struct PlainSearch {
    Presence presence;
    std::uint64_t rate;
};

// As PlainSearch, with the pattern's automaton built as a set of one.
struct SetSearch {
    std::unique_ptr<RE2::Set> set;
    Presence presence;
    std::uint64_t rate;
};

using Strategy = std::variant<LiteralRun, StartAnchored, EndAnchored, PieceScan, PlainSearch, SetSearch>;

}  // namespace qelt::pattern_search_internals

namespace qelt {

struct PatternSearch::Impl {
    // The pattern's automaton; missing only for a SetSearch.
    std::unique_ptr<const RE2> whole;
    std::uint64_t longest = pattern_search_internals::kUnbounded;
    bool anchored = false;
    Path path = Path::Plain;
    Why why = Why::None;
    pattern_search_internals::Strategy strategy;

    // Chooses the strategy; nullptr where RE2 refuses the pattern, with why.
    static std::shared_ptr<const Impl> build(std::string_view pattern, bool anchored_at_start, std::int64_t max_mem,
                                             Failure& failure);

    // `trace` is fresh (value-initialised).
    bool search(std::string_view text, Trace& trace) const;

private:
    bool scan_pieces(const pattern_search_internals::PieceScan& scan, std::string_view text, Trace& trace) const;
};

}  // namespace qelt
