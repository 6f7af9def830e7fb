#include "validation/byte_finders.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace qelt::pattern_search_internals {

void PieceFinder::price() {
    if (run.size() == 1)
        a_byte_ = 1;  // memchr
    else if (!run.empty() || !starts.empty())
        a_byte_ = starts.ticks_per_byte();
    else
        a_byte_ = kTableTicks;
    first_bytes_ = run.empty() ? static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), true)) : 1;
}

std::uint64_t PieceFinder::count_ticks_per_byte() const {
    return run.size() == 1 || !starts.empty() ? starts.count_ticks_per_byte() : kTableTicks;
}

std::uint64_t PieceFinder::back_ticks_per_byte() const { return run.empty() ? kTableTicks : 1; }

std::size_t PieceFinder::next(const char* d, std::size_t n, std::size_t from, std::size_t limit,
                              std::uint64_t& ticks) const {
    ticks += kCallTicks;
    if (from >= limit) return npos;
    if (run.size() == 1) {
        const void* p = std::memchr(d + from, run[0], limit - from);
        const std::size_t q = p ? static_cast<std::size_t>(static_cast<const char*>(p) - d) : npos;
        ticks += (q == npos ? limit : q) - from;
        return q;
    }
    if (!run.empty()) {
        // By its rarest pair, sixteen places at a time, then the rest; once
        // the comparisons of the rest could have read more than the text
        // passed, memmem, whose cost is bounded by the text however the run
        // repeats. A pair at p is the run's at p - pair_at; places stand
        // before `limit`, and the run must fit within the text.
        if (n < run.size()) return npos;
        const std::size_t bound = std::min(n - run.size() + pair_at + 2, limit + pair_at + 1);
        const std::size_t start = from + pair_at;
        std::size_t misses = 0;
        for (std::size_t p = start;; ++p) {
            p = start < bound ? starts.find(d, bound, p) : bound;
            if (p + 1 >= bound) {
                ticks += starts.ticks_per_byte() * (bound - std::min(bound, start));
                return npos;
            }
            const std::size_t q = p - pair_at;
            if (std::memcmp(d + q, run.data(), run.size()) == 0) {
                ticks += starts.ticks_per_byte() * (p - start);
                return q;
            }
            ticks += kMissTicks;
            if (++misses * run.size() > 64 + (p - start)) {
                ticks += starts.ticks_per_byte() * (p - start);
                const std::size_t end = std::min(n, limit - 1 + run.size());
                const void* found = q + 1 < end ? memmem(d + q + 1, end - q - 1, run.data(), run.size()) : nullptr;
                const std::size_t at = found ? static_cast<std::size_t>(static_cast<const char*>(found) - d) : npos;
                ticks += kMemmemTicks * ((at == npos ? end : at) - std::min(end, q + 1));
                return at;
            }
        }
    }
    const std::uint64_t a_byte = a_byte_;
    for (std::size_t q = from;; ++q) {
        const std::size_t was = q;
        if (!starts.empty())
            q = starts.find(d, limit, q);
        else
            while (q < limit && !bytes[static_cast<unsigned char>(d[q])]) ++q;
        ticks += a_byte * (std::min(q, limit) - was);
        if (q >= limit) return npos;
        if (end_at(d, n, q) != npos) return q;
    }
}

std::size_t PieceFinder::char_end(const char* d, std::size_t n, std::size_t q) const {
    const std::size_t length = lead_length(d[q]);
    if (length == 0 || n - q < length) return npos;
    for (std::size_t i = 1; i < length; ++i)
        if (!is_utf8_continuation(d[q + i])) return npos;
    return q + length;
}

std::size_t PieceFinder::last(const char* d, std::size_t n, std::size_t from, std::size_t to) const {
    to = std::min(to, n - std::min(n, size - 1));
    while (to > from) {
        if (run.empty()) {
            --to;
            if (bytes[static_cast<unsigned char>(d[to])] && end_at(d, n, to) != npos) return to;
            continue;
        }
        const void* p = memrchr(d + from, run[0], to - from);
        if (!p) break;
        to = static_cast<std::size_t>(static_cast<const char*>(p) - d);
        if (std::memcmp(d + to, run.data(), run.size()) == 0) return to;
    }
    return npos;
}

std::size_t PieceFinder::count(std::string_view text, std::size_t limit) const {
    if (!starts.empty()) return starts.count(text.data(), text.size(), limit);
    std::size_t found = 0;
    for (std::size_t i = 0; i < text.size() && found <= limit; ++i) found += bytes[static_cast<unsigned char>(text[i])];
    return found;
}

}  // namespace qelt::pattern_search_internals
