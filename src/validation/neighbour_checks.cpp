#include "validation/neighbour_checks.hpp"

#include "core/text.hpp"

namespace qelt::pattern_search_internals {

std::optional<Neighbours> Neighbours::of(const Piece& p) {
    if (!p.base.one_char || p.min_copies == 0) return std::nullopt;
    Neighbours n;
    for (unsigned c = 0; c < 0x80; ++c) n.ascii[c] = p.base.ascii[c];
    n.beyond = p.base.beyond;
    n.count = p.min_copies;
    n.ranges = ByteRanges::of([&](unsigned c) { return n.ascii[c]; }, 0x7F);
    return n;
}

namespace {
// How one character checks against a step of neighbours.
constexpr int kFits = 0, kFails = 1, kIllFormed = 2;
}  // namespace


bool fits_before(const std::vector<Neighbours>& steps, const char* d, std::size_t& at, CheckedBytes& read) {
    const std::size_t start = at;
    std::size_t blocks = 0;
    const auto done = [&](std::size_t pos, bool fit) {
        at = pos;
        read.blocks += blocks;
        read.single += (start - pos) - 16 * blocks + 1;
        return fit;
    };
    std::size_t pos = at;
    for (const Neighbours& step : steps) {
        // One character before `pos`: kFits, kFails, or kIllFormed (the
        // engine decides).
        auto one = [&] {
            if (pos == 0) return kFails;
            const auto b = static_cast<unsigned char>(d[pos - 1]);
            if (b < 0x80) {
                if (!step.ascii[b]) return kFails;
                --pos;
                return kFits;
            }
            std::size_t j = pos - 1;
            while (j > 0 && pos - j < 4 && is_utf8_continuation(d[j])) --j;
            if (is_utf8_continuation(d[j]) || lead_length(d[j]) != pos - j) return kIllFormed;
            if (!step.beyond) return kFails;
            pos = j;
            return kFits;
        };
        std::uint64_t k = step.count;
        for (std::uint64_t first = std::min<std::uint64_t>(k, 16); first > 0; --first, --k) {
            if (const int r = one(); r != kFits) return done(pos, r == kIllFormed);
        }
        // ASCII members sixteen at a time once the first sixteen were
        // members: where a check fails early, bytes one at a time cost less.
        if (!step.ranges.empty()) {
            while (k > 16 && pos >= 16 && step.ranges.all_sixteen(d + pos - 16)) {
                pos -= 16;
                k -= 16;
                ++blocks;
            }
        }
        for (; k > 0; --k) {
            if (const int r = one(); r != kFits) return done(pos, r == kIllFormed);
        }
    }
    return done(pos, true);
}

bool fits_after(const std::vector<Neighbours>& steps, const char* d, std::size_t n, std::size_t& at,
                CheckedBytes& read) {
    const std::size_t start = at;
    std::size_t blocks = 0;
    const auto done = [&](std::size_t pos, bool fit) {
        at = pos;
        read.blocks += blocks;
        read.single += (pos - start) - 16 * blocks + 1;
        return fit;
    };
    std::size_t pos = at;
    for (const Neighbours& step : steps) {
        auto one = [&] {
            if (pos == n) return kFails;
            const auto b = static_cast<unsigned char>(d[pos]);
            if (b < 0x80) {
                if (!step.ascii[b]) return kFails;
                ++pos;
                return kFits;
            }
            const std::size_t length = lead_length(d[pos]);
            if (length == 0 || n - pos < length) return kIllFormed;
            for (std::size_t i = 1; i < length; ++i)
                if (!is_utf8_continuation(d[pos + i])) return kIllFormed;
            if (!step.beyond) return kFails;
            pos += length;
            return kFits;
        };
        std::uint64_t k = step.count;
        for (std::uint64_t first = std::min<std::uint64_t>(k, 16); first > 0; --first, --k) {
            if (const int r = one(); r != kFits) return done(pos, r == kIllFormed);
        }
        if (!step.ranges.empty()) {
            while (k > 16 && n - pos >= 16 && step.ranges.all_sixteen(d + pos)) {
                pos += 16;
                k -= 16;
                ++blocks;
            }
        }
        for (; k > 0; --k) {
            if (const int r = one(); r != kFits) return done(pos, r == kIllFormed);
        }
    }
    return done(pos, true);
}

}  // namespace qelt::pattern_search_internals
