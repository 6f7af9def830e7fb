#include "validation/presence_scan.hpp"

#include <algorithm>
#include <bitset>
#include <cstring>

namespace qelt::pattern_search_internals {

namespace {

// The pass goes a stretch this long at a time, weighing the budget between.
constexpr std::size_t kStep = 4096;

// What a search may spend on the pass, as a share of what the plain search
// would have cost to read as far.
constexpr std::uint64_t kShare = 8;

// What a place where a piece's first byte stands costs, in ticks, and each
// piece tested there.
constexpr std::uint64_t kHitTicks = 640, kPieceTicks = 256;

// The most first bytes a piece the pass looks for may have: one of many (a
// word character) stands nearly everywhere, and each place it stands costs
// the pass a test.
constexpr std::size_t kMostLeads = 4;

// The bytes a piece may start with.
std::bitset<256> leads_of(const Required& r) {
    std::bitset<256> out;
    if (!r.find.run.empty()) {
        out.set(static_cast<unsigned char>(r.find.run[0]));
        return out;
    }
    for (unsigned b = 0; b < 256; ++b)
        if (r.find.bytes[b]) out.set(b);
    return out;
}

// `bytes` as sets of up to four ranges each, into `out`; how many sets, or
// most + 1 where they take more.
std::size_t group_bytes(const std::bitset<256>& bytes, ByteRanges* out, std::size_t most) {
    std::pair<unsigned char, unsigned char> ranges[ByteRanges::kMost];
    std::size_t sets = 0, in_set = 0;
    for (std::size_t c = bytes._Find_first(); c < 256;) {
        std::size_t last = c;
        while (last + 1 < 256 && bytes[last + 1]) ++last;
        ranges[in_set++] = {static_cast<unsigned char>(c), static_cast<unsigned char>(last)};
        c = last + 1 < 256 ? bytes._Find_next(last) : 256;
        if (in_set == ByteRanges::kMost || c >= 256) {
            if (sets == most) return most + 1;
            out[sets++] = ByteRanges::of_ranges(ranges, in_set);
            in_set = 0;
        }
    }
    return sets;
}

}  // namespace

Presence::Presence(std::vector<Branch> branches) {
    for (Branch& b : branches) {
        if (b.empty() || leads_of(*b.front()).count() > kMostLeads) {
            pieces_.clear();
            return;
        }
        pieces_.push_back(std::move(b.front()));
    }
    std::bitset<256> all;
    std::array<std::vector<std::uint32_t>, 256> by_byte;
    for (std::size_t k = 0; k < pieces_.size(); ++k) {
        const std::bitset<256> leads = leads_of(*pieces_[k]);
        all |= leads;
        for (unsigned c = 0; c < 256; ++c)
            if (leads[c]) by_byte[c].push_back(static_cast<std::uint32_t>(k));
    }
    for (unsigned c = 0; c < 256; ++c) {
        first_[c] = static_cast<std::uint32_t>(entries_.size());
        entries_.insert(entries_.end(), by_byte[c].begin(), by_byte[c].end());
    }
    first_[256] = static_cast<std::uint32_t>(entries_.size());
    sets_ = group_bytes(all, leads_.data(), kMostSets);
}

bool Presence::may_match(std::string_view text, Budget& budget) const {
    const char* const d = text.data();
    const std::size_t n = text.size();
    // One first byte is looked for with memchr, never dearer than the plain
    // search's own skip ahead: such a pass may spend what the plain search
    // would. Others an eighth of it; where even their first stretch costs
    // more (the plain search skips ahead faster than they look), the plain
    // search decides at once.
    const bool one_byte = sets_ == 1 && leads_[0].is_one_byte();
    std::uint64_t a_byte = 0;
    for (std::size_t s = 0; s < std::min(sets_, kMostSets); ++s) a_byte += leads_[s].ticks_per_byte();
    const std::uint64_t share = one_byte ? 1 : kShare;
    if (pieces_.empty() || sets_ > kMostSets || a_byte * std::min(n, kStep) * share > budget.allowed(std::min(n, kStep)))
        return true;
    for (std::size_t p = 0; p < n; p += kStep) {
        // No match ends before p: the plain search would have read that far.
        // The pass may run a stretch ahead of what it has paid for.
        const std::size_t end = std::min(n, p + kStep);
        const std::uint64_t may = budget.allowed(end) / share;
        if (budget.spent() + a_byte * (end - p) > may) return true;
        for (std::size_t s = 0; s < sets_; ++s) {
            budget.spend(leads_[s].ticks_per_byte() * (end - p));
            for (std::size_t x = leads_[s].find(d, end, p); x < end; x = leads_[s].find(d, end, x + 1)) {
                budget.spend(kHitTicks);
                const auto c = static_cast<unsigned char>(d[x]);
                for (std::uint32_t e = first_[c]; e < first_[c + 1]; ++e) {
                    budget.spend(kPieceTicks);
                    const PieceFinder& f = pieces_[entries_[e]]->find;
                    if (f.run.empty() ? f.end_at(d, n, x) != npos
                                      : n - x >= f.run.size() && std::memcmp(d + x, f.run.data(), f.run.size()) == 0)
                        return true;
                }
                if (budget.spent() > may) return true;
            }
        }
    }
    return false;
}

}  // namespace qelt::pattern_search_internals
