#include "validation/pattern_search.hpp"

#include "validation/search_budget.hpp"
#include "validation/search_strategy.hpp"

namespace qelt {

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

std::uint64_t PatternSearch::step_ticks(std::uint64_t longest) {
    namespace t = pattern_search_internals::ticks;
    using pattern_search_internals::plus;
    using pattern_search_internals::times;
    // A step of the scan for a place: reading ahead (kScanStep bytes at the
    // dearest finder), the place, its checks either side, the other pieces
    // looked for across its stretch, the engine either side; or the close of
    // a cluster's unanchored search, and the look back for its last places.
    const std::uint64_t stretch = plus(longest, 64);
    // Looking reads 4 KiB a step; memmem, the dearest, 150 ticks a byte, and
    // a comparison at most every other byte before it.
    std::uint64_t step = 4096 * (150 + 128);
    step = plus(step, t::kPlace + 3 * t::kEngineCall);
    step = plus(step, times(stretch, 2 * t::kCheckedByte + 5 * 40 + 2 * t::kAutomatonByte));
    return plus(step, times(times(stretch, 2), 8 * 40));
}

}  // namespace qelt
