// The pattern searcher: the input is a pattern and a text split at the first
// NUL byte. Wherever RE2 reads the pattern, the searcher must say what one
// plain RE2 search of the whole text says; the scan's work must stay within
// what one plain search would have cost to read as far as the scan reached,
// with what samples of it granted, past one step; the plain search it hands
// over to reads no more than the text; and nothing is granted without a
// sample.
#include "validation/pattern_search.hpp"

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\0');
    if (cut == std::string_view::npos) return 0;
    const std::string_view pattern = input.substr(0, cut);
    const std::string_view text = input.substr(cut + 1);

    RE2::Options options;
    options.set_log_errors(false);
    options.set_never_capture(true);
    options.set_max_mem(8 << 20);
    const RE2 plain(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!plain.ok()) return 0;
    const auto built = qelt::PatternSearch::build(pattern, false, 8 << 20);
    const auto* search = std::get_if<qelt::PatternSearch>(&built);
    if (!search) return 0;
    qelt::PatternSearch::Trace trace;
    const bool found = search->search(text, &trace);
    if (found != plain.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, nullptr, 0))
        std::abort();
    using Why = qelt::PatternSearch::Why;
    if (trace.path == qelt::PatternSearch::Path::Pieces && trace.left != Why::ShortText &&
        trace.ticks_spent >
            trace.ticks_allowed + qelt::PatternSearch::step_ticks(search->longest_match().value_or(0)))
        std::abort();
    if (trace.plain_bytes > text.size()) std::abort();
    if (trace.ticks_granted > 0 && trace.samples == 0) std::abort();
    return 0;
}
