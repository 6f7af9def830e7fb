#include "validation/byte_finders.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace qelt::pattern_search_internals {

FinderKind PieceFinder::kind() const {
    if (run.size() == 1 || starts.is_one_byte()) return FinderKind::OneByte;
    if (!run.empty()) return FinderKind::Run;
    return starts.empty() ? FinderKind::Table : FinderKind::Ranges;
}

std::size_t PieceFinder::next(const char* d, std::size_t n, std::size_t from, std::size_t limit) const {
    if (from >= limit) return npos;
    if (run.size() == 1) {
        const void* p = std::memchr(d + from, run[0], limit - from);
        return p ? static_cast<std::size_t>(static_cast<const char*>(p) - d) : npos;
    }
    if (!run.empty()) {
        // Places before `limit` whose run fits in the text.
        const std::size_t m = std::min(n, limit - 1 + run.size());
        // By its first two bytes, sixteen places at a time, then the rest;
        // once the comparisons of the rest could have read more than the
        // text passed, memmem, whose cost is bounded by the text however
        // the run repeats.
        std::size_t misses = 0;
        for (std::size_t q = from;; ++q) {
            q = starts.find(d, m, q);
            if (q >= m || m - q < run.size()) return npos;
            if (run.size() == 2 || std::memcmp(d + q + 2, run.data() + 2, run.size() - 2) == 0) return q;
            if (++misses * run.size() > 64 + (q - from)) {
                const void* p = memmem(d + q + 1, m - q - 1, run.data(), run.size());
                return p ? static_cast<std::size_t>(static_cast<const char*>(p) - d) : npos;
            }
        }
    }
    for (std::size_t q = from;; ++q) {
        if (!starts.empty())
            q = starts.find(d, limit, q);
        else
            while (q < limit && !bytes[static_cast<unsigned char>(d[q])]) ++q;
        if (q >= limit) return npos;
        if (end_at(d, n, q) != npos) return q;
    }
}

std::size_t PieceFinder::end_at(const char* d, std::size_t n, std::size_t q) const {
    if (!whole_char || static_cast<unsigned char>(d[q]) < 0x80) return q + size;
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
    if (run.size() > 2 && !memmem(text.data(), text.size(), run.data(), run.size())) return 0;
    if (!starts.empty()) return starts.count(text.data(), text.size(), limit);
    std::size_t found = 0;
    for (std::size_t i = 0; i < text.size() && found <= limit; ++i) found += bytes[static_cast<unsigned char>(text[i])];
    return found;
}

}  // namespace qelt::pattern_search_internals
