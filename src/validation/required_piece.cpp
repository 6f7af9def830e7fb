#include "validation/required_piece.hpp"

#include "validation/re2_options.hpp"

namespace qelt::pattern_search_internals {

bool Required::ready() const {
    if (built_.load(std::memory_order_acquire)) return usable_;
    std::call_once(once_, [this] {
        const RE2::Options options = pattern_engine_options(max_mem);
        if (!before_text.empty()) before_ = std::make_unique<const RE2>(before_text, options);
        if (!after_text.empty()) after_ = std::make_unique<const RE2>(after_text, options);
        usable_ = (!before_ || before_->ok()) && (!after_ || after_->ok());
        built_.store(true, std::memory_order_release);
    });
    return usable_;
}

bool Required::fits(const char* d, std::size_t n, std::size_t q, CheckedBytes& read) const {
    std::size_t stop_before = q, stop_after = find.end_at(d, n, q);
    return fits_before(before_steps, d, stop_before, read) && fits_after(after_steps, d, n, stop_after, read);
}

bool Required::matches_at(std::string_view text, std::size_t q, std::size_t floor, EngineWork& work) const {
    const char* const d = text.data();
    const std::size_t n = text.size();
    const std::size_t end = find.end_at(d, n, q);
    const auto [start, stop] = window(d, n, q, floor);
    if (before_) {
        // RE2 runs a pattern ending in \z backwards from the end of the text
        // it is handed: that text ends with the piece, and begins where the
        // whole text begins, so that `^` and `\b` read what lies before the
        // stretch. Forwards, the stretch is anchored at both its ends.
        ++work.calls;
        work.bytes += end - start;
        const bool found = forward_before
                               ? before_->Match(re2::StringPiece(d, n), start, end, RE2::ANCHOR_BOTH, nullptr, 0)
                               : before_->Match(re2::StringPiece(d, end), start, end, RE2::UNANCHORED, nullptr, 0);
        if (!found) return false;
    }
    if (after_) {
        ++work.calls;
        work.bytes += stop - end;
        if (!after_->Match(re2::StringPiece(d, n), end, stop, RE2::ANCHOR_START, nullptr, 0)) return false;
    }
    return true;
}

}  // namespace qelt::pattern_search_internals
