#include "validation/search_strategy.hpp"

#include <algorithm>
#include <cstring>

#include "validation/pattern_reader.hpp"
#include "validation/re2_options.hpp"

namespace qelt {

using namespace pattern_search_internals;
using Why = PatternSearch::Why;
using Path = PatternSearch::Path;

namespace {

// Texts up to this long are first looked through for each branch's
// preferred piece alone.
constexpr std::size_t kQuickLook = 4096;

std::vector<Branch> presence_of(const std::vector<Pieces>& branches) {
    std::vector<Branch> out;
    for (const Pieces& pieces : branches) out.push_back(presence_piece(pieces));
    return out;
}

// The strategy for a pattern RE2 has compiled (`whole`), or built only as a
// set of one (`set`), from what the reader makes of it.
std::pair<Strategy, Why> choose(std::string_view pattern, bool anchored_at_start, std::int64_t max_mem,
                                std::unique_ptr<RE2::Set> set, std::optional<ReadPattern> read) {
    if (!read) {
        if (set) return {SetSearch{std::move(set), Presence(), ticks::kAutomatonByte}, Why::OnlyAsSet};
        if (anchored_at_start) return {StartAnchored{kUnbounded}, Why::AnchoredAtStart};
        return {PlainSearch{Presence(), ticks::kAutomatonByte}, Why::Unread};
    }
    // Anchored at either end, one search reads no further than it must.
    if (anchored_at_start && !set) return {StartAnchored{read->longest}, Why::AnchoredAtStart};
    const std::uint64_t rate = plain_rate(*read);
    std::vector<Pieces>& branches = read->branches;
    if (!set && branches.size() == 1 && ends_at_end(branches.front())) return {EndAnchored{}, Why::AnchoredAtEnd};
    for (Pieces& pieces : branches) trim_ends(pattern, pieces);
    if (set) return {SetSearch{std::move(set), Presence(presence_of(branches)), rate}, Why::OnlyAsSet};
    auto plain = [&](Why why) {
        return std::pair<Strategy, Why>{PlainSearch{Presence(presence_of(branches)), rate}, why};
    };
    if (branches.size() > kMaxBranches) return plain(Why::TooManyBranches);
    PieceScan scan{{}, {}, rate};
    for (const Pieces& pieces : branches) {
        // A branch without a bounded stretch around a piece leaves the whole
        // pattern to the plain search.
        if (longest_of(pieces) == kUnbounded) return plain(Why::Unbounded);
        Branch required = required_pieces(pattern, pieces, max_mem);
        if (required.empty()) return plain(Why::NoPiece);
        scan.branches.push_back(std::move(required));
    }
    const Branch& only = scan.branches.front();
    if (branches.size() == 1 && only.size() == 1 && only.front()->find.size == branches.front().size() &&
        !only.front()->find.run.empty())
        return {LiteralRun{only.front()->find.run}, Why::OneRun};
    for (std::size_t k = 0; k < branches.size(); ++k) {
        const Branch& pieces = scan.branches[k];
        const bool others = std::any_of(pieces.begin() + 1, pieces.end(), [](const std::unique_ptr<Required>& r) {
            return r->find.first_bytes() <= kMostLookedFor;
        });
        scan.lanes.push_back({&pieces, starts_at_start(branches[k]), ends_at_end(branches[k]), others});
        scan.looks += pieces.front()->find.ticks_per_byte();
    }
    return {std::move(scan), Why::BoundedPieces};
}

Path path_of(const Strategy& s) {
    constexpr Path paths[] = {Path::Literal, Path::AnchoredAtStart, Path::AnchoredAtEnd,
                              Path::Pieces,  Path::Plain,           Path::Set};
    return paths[s.index()];
}

}  // namespace

std::shared_ptr<const PatternSearch::Impl> PatternSearch::Impl::build(std::string_view pattern, bool anchored_at_start,
                                                                      std::int64_t max_mem, Failure& failure) {
    auto impl = std::make_shared<Impl>();
    impl->anchored = anchored_at_start;
    const re2::StringPiece text(pattern.data(), pattern.size());
    impl->whole = std::make_unique<const RE2>(text, pattern_engine_options(max_mem));
    std::unique_ptr<RE2::Set> set;
    if (!impl->whole->ok()) {
        failure = Failure::Unparsed;
        if (impl->whole->error_code() != RE2::ErrorPatternTooLarge) return nullptr;
        impl->whole.reset();
        // A one-pattern set needs no room for RE2's bookkeeping of where a
        // match lies.
        set = std::make_unique<RE2::Set>(pattern_engine_options(max_mem),
                                         anchored_at_start ? RE2::ANCHOR_START : RE2::UNANCHORED);
        if (set->Add(text, nullptr) < 0) return nullptr;
        failure = Failure::TooLarge;
        if (!set->Compile()) return nullptr;
    }
    std::optional<ReadPattern> read = read_pattern(pattern);
    if (read) impl->longest = read->longest;
    auto [strategy, why] = choose(pattern, anchored_at_start, max_mem, std::move(set), std::move(read));
    impl->strategy = std::move(strategy);
    impl->why = why;
    impl->path = path_of(impl->strategy);
    return impl;
}

namespace {

// One plain search of the text from `from` on.
bool plain_search(const RE2& whole, std::string_view text, std::size_t from, RE2::Anchor anchor,
                  PatternSearch::Trace& t) {
    t.engine_bytes += text.size() - from;
    t.plain_bytes += text.size() - from;
    return whole.Match(re2::StringPiece(text.data(), text.size()), from, text.size(), anchor, nullptr, 0);
}

void note_budget(const Budget& budget, std::size_t frontier, PatternSearch::Trace& t) {
    t.ticks_spent = budget.spent();
    t.ticks_allowed = budget.allowed(frontier);
    t.ticks_granted = budget.granted();
    t.samples = budget.samples();
    t.engine_bytes += budget.sampled_bytes();
}

// False where no branch's rarest piece stands in the text (presence_scan.hpp),
// the look counted in the trace; true where the text may match.
bool may_match(const Presence& presence, std::uint64_t rate, std::string_view text, PatternSearch::Trace& t) {
    Budget budget(rate);
    const bool may = presence.may_match(text, budget);
    note_budget(budget, text.size(), t);
    return may;
}

}  // namespace

bool PatternSearch::Impl::search(std::string_view text, Trace& t) const {
    t.path = path;
    t.taken = why;
    // The scan first, the commonest path; a short text takes one plain
    // search below.
    if (const auto* scan = std::get_if<PieceScan>(&strategy); scan && text.size() > kShortText)
        return scan_pieces(*scan, text, t);
    if (const auto* literal = std::get_if<LiteralRun>(&strategy)) {
        // The place of the run's first byte is tried first: memmem prepares
        // a long run before it looks anywhere, which costs more than one
        // comparison where the run stands at once.
        const std::string& run = literal->run;
        const void* first = std::memchr(text.data(), run[0], text.size());
        if (!first) return false;
        const auto at = static_cast<std::size_t>(static_cast<const char*>(first) - text.data());
        if (text.size() - at >= run.size() && std::memcmp(text.data() + at, run.data(), run.size()) == 0) return true;
        return memmem(text.data() + at, text.size() - at, run.data(), run.size()) != nullptr;
    }
    if (const auto* s = std::get_if<SetSearch>(&strategy)) {
        // Once built, the set's automaton always has room to go on; should
        // it still report a failure, the text counts as not matching, so
        // nothing passes unchecked.
        if (text.size() > kShortText && !may_match(s->presence, s->rate, text, t)) return false;
        t.engine_bytes += text.size();
        RE2::Set::ErrorInfo error{};
        return s->set->Match(re2::StringPiece(text.data(), text.size()), nullptr, &error) &&
               error.kind == RE2::Set::kNoError;
    }
    const RE2::Anchor anchor = anchored ? RE2::ANCHOR_START : RE2::UNANCHORED;
    if (text.size() <= kShortText) {
        // The plain search's anchored paths are cheapest on a short text.
        t.left = Why::ShortText;
        return plain_search(*whole, text, 0, anchor, t);
    }
    if (const auto* start = std::get_if<StartAnchored>(&strategy)) {
        // No match reaches past the longest one from the start.
        const auto reach = static_cast<std::size_t>(std::min<std::uint64_t>(text.size(), start->longest));
        t.engine_bytes = reach;
        return whole->Match(re2::StringPiece(text.data(), text.size()), 0, reach, RE2::ANCHOR_START, nullptr, 0);
    }
    if (std::holds_alternative<EndAnchored>(strategy)) return plain_search(*whole, text, 0, RE2::UNANCHORED, t);
    // The scan took every text past kShortText above: what is left is the
    // plain search.
    const auto& plain = std::get<PlainSearch>(strategy);
    return may_match(plain.presence, plain.rate, text, t) && plain_search(*whole, text, 0, RE2::UNANCHORED, t);
}

bool PatternSearch::Impl::scan_pieces(const PieceScan& scan, std::string_view text, Trace& t) const {
    // The commonest search of a value: no branch's preferred piece stands in
    // it at all. One look each over the whole of a short text tells, before
    // the scan is set up, which starts from what they found; only where the
    // looks cost no more than the plain search over the text is allowed, so
    // that they never cost more than the search they may spare. Otherwise
    // the scan's own looks, weighed step by step, go first.
    Budget budget(scan.rate, ticks::kHeadStart);
    std::size_t first[kMaxBranches];
    const bool quick = text.size() <= kQuickLook &&
                       scan.looks * text.size() + PieceFinder::kCallTicks * scan.lanes.size() <= budget.allowed(text.size());
    if (quick) {
        std::uint64_t ticks = 0;
        bool any = false;
        for (std::size_t k = 0; k < scan.lanes.size(); ++k) {
            first[k] = scan.lanes[k].pieces->front()->find.next(text.data(), text.size(), 0, text.size(), ticks);
            any = any || first[k] != npos;
        }
        budget.spend(ticks);
        if (!any) {
            note_budget(budget, text.size(), t);
            return false;
        }
    }
    if (text.size() >= Budget::kLeastSampled) budget.start_clock();
    const ScanOutcome outcome = scan_for_pieces(text, scan.lanes, *whole, budget, t, quick ? first : nullptr);
    note_budget(budget, outcome.reached, t);
    switch (outcome.verdict) {
        case ScanOutcome::Verdict::Match:
            return true;
        case ScanOutcome::Verdict::NoMatch:
            return false;
        case ScanOutcome::Verdict::HandOver:
            break;
    }
    t.left = outcome.why;
    return plain_search(*whole, text, outcome.from, RE2::UNANCHORED, t);
}

// The face the rest of the code uses (pattern_search.hpp).

std::variant<PatternSearch, PatternSearch::Failure> PatternSearch::build(std::string_view pattern,
                                                                         bool anchored_at_start, std::int64_t max_mem) {
    Failure failure = Failure::Unparsed;
    auto impl = Impl::build(pattern, anchored_at_start, max_mem, failure);
    if (!impl) return failure;
    return PatternSearch(std::move(impl));
}

bool PatternSearch::search(std::string_view text, Trace* trace) const {
    // The strategy writes to a fresh trace.
    if (!trace) {
        Trace local;
        return impl_->search(text, local);
    }
    *trace = Trace{};
    return impl_->search(text, *trace);
}

PatternSearch::Path PatternSearch::path() const { return impl_->path; }
PatternSearch::Why PatternSearch::why() const { return impl_->why; }

std::optional<std::uint64_t> PatternSearch::longest_match() const {
    if (impl_->longest == pattern_search_internals::kUnbounded) return std::nullopt;
    return impl_->longest;
}

std::optional<std::uint64_t> PatternSearch::reach() const {
    const auto longest = longest_match();
    if (!impl_->anchored || !longest) return std::nullopt;
    return *longest + 1;
}

}  // namespace qelt
