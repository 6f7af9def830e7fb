// A set of bytes tested sixteen bytes at a time: up to four ranges, with an
// optional byte that must follow. The test is chosen once for the set's
// shape (one byte, a letter of either case, a few bytes, a few ranges), so
// that a scan runs the fewest instructions for it.
#pragma once

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

namespace qelt::pattern_search_internals {

class ByteRanges {
public:
    static constexpr std::size_t kMost = 4;

    ByteRanges() = default;

    // The bytes up to `last_byte` that `holds`, with `second` following
    // each; empty (no ranges) where they take more than kMost ranges.
    template <class Holds>
    static ByteRanges of(Holds holds, unsigned last_byte, std::optional<unsigned char> second = std::nullopt) {
        ByteRanges r;
        for (unsigned c = 0; c <= last_byte; ++c) {
            if (!holds(c) || (c > 0 && holds(c - 1))) continue;
            unsigned last = c;
            while (last < last_byte && holds(last + 1)) ++last;
            if (r.count_ == kMost) return ByteRanges{};
            r.first_[r.count_] = static_cast<unsigned char>(c);
            r.width_[r.count_] = static_cast<unsigned char>(last - c);
            ++r.count_;
        }
        r.has_second_ = second.has_value();
        r.second_byte_ = second.value_or(0);
        r.choose();
        return r;
    }

    // The ranges [first, last] given, at most kMost, in rising order.
    static ByteRanges of_ranges(const std::pair<unsigned char, unsigned char>* ranges, std::size_t count) {
        ByteRanges r;
        for (std::size_t k = 0; k < count && k < kMost; ++k) {
            r.first_[k] = ranges[k].first;
            r.width_[k] = static_cast<unsigned char>(ranges[k].second - ranges[k].first);
        }
        r.count_ = std::min(count, kMost);
        r.choose();
        return r;
    }

    bool empty() const { return count_ == 0; }

    // Whether the set is one byte, found by memchr.
    bool is_one_byte() const { return count_ == 1 && width_[0] == 0 && !has_second_; }

    // What finding costs a byte, in the search's ticks (search_budget.hpp),
    // as measured for the set's shape (bench/pattern_budget.cpp): memchr
    // 0.015 ns a byte, a letter of either case 0.035, each byte or range
    // more about 0.02 to 0.045, a byte that must follow 0.02; counting
    // about 0.03 more.
    std::uint64_t ticks_per_byte() const { return cost_; }
    std::uint64_t count_ticks_per_byte() const { return cost_ + 2; }

    // Whether the byte at `p` (with the one after it, when there must be
    // one, within `end`) is of the set.
    bool at(const unsigned char* p, const unsigned char* end) const {
        bool in = false;
        for (std::size_t r = 0; r < count_; ++r) in = in || static_cast<unsigned char>(*p - first_[r]) <= width_[r];
        return in && (!has_second_ || (end - p > 1 && p[1] == second_byte_));
    }

    // The first place from `from` on in text[0..n) of the set; n where none.
    std::size_t find(const char* text, std::size_t n, std::size_t from) const { return find_(*this, text, n, from); }

    // How many places in text[0..n) are of the set; counting stops soon
    // after it passes `limit`.
    std::size_t count(const char* text, std::size_t n, std::size_t limit) const {
        return count_fn_(*this, text, n, limit);
    }

    // Whether all sixteen at `p` are of the set.
    bool all_sixteen(const char* p) const { return mask_(*this, reinterpret_cast<const unsigned char*>(p)) == 0xFFFF; }

private:
    using Find = std::size_t (*)(const ByteRanges&, const char*, std::size_t, std::size_t);
    using Count = std::size_t (*)(const ByteRanges&, const char*, std::size_t, std::size_t);
    using Mask = unsigned (*)(const ByteRanges&, const unsigned char*);

    // The shapes a set takes, each testing sixteen bytes to a vector of
    // 0xFF where a byte is of the set.
    template <std::size_t K>
    struct Equal {  // K bytes
        static __m128i in(const ByteRanges& r, __m128i x) {
            __m128i hit = _mm_cmpeq_epi8(x, r.low_[0]);
            for (std::size_t k = 1; k < K; ++k) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, r.low_[k]));
            return hit;
        }
    };
    struct Folded {  // a letter of either case: one comparison once the case bit is set
        static __m128i in(const ByteRanges& r, __m128i x) {
            return _mm_cmpeq_epi8(_mm_or_si128(x, _mm_set1_epi8(0x20)), r.low_[1]);
        }
    };
    template <std::size_t K>
    struct Ranges {  // K ranges: a byte less the range's first is at most its width
        static __m128i in(const ByteRanges& r, __m128i x) {
            __m128i hit = _mm_setzero_si128();
            for (std::size_t k = 0; k < K; ++k) {
                const __m128i off = _mm_sub_epi8(x, r.low_[k]);
                hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_min_epu8(off, r.span_[k]), off));
            }
            return hit;
        }
    };

    template <class Shape, bool Second>
    static __m128i vec(const ByteRanges& r, const unsigned char* p) {
        __m128i hit = Shape::in(r, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        if constexpr (Second)
            hit = _mm_and_si128(
                hit, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)), r.second_));
        return hit;
    }

    template <class Shape, bool Second>
    static unsigned mask(const ByteRanges& r, const unsigned char* p) {
        return static_cast<unsigned>(_mm_movemask_epi8(vec<Shape, Second>(r, p)));
    }

    // Sixteen bytes first, where places often stand close; then four blocks
    // a round, one test for them.
    template <class Shape, bool Second>
    static std::size_t find_with(const ByteRanges& r, const char* text, std::size_t n, std::size_t from) {
        const auto* d = reinterpret_cast<const unsigned char*>(text);
        constexpr std::size_t tail = Second ? 1 : 0;  // the byte past the last block a second needs
        std::size_t i = from;
        if (i < n && n - i >= 16 + tail) {
            if (const unsigned m = mask<Shape, Second>(r, d + i)) return i + static_cast<std::size_t>(__builtin_ctz(m));
            i += 16;
        }
        while (i < n && n - i >= 64 + tail) {
            const __m128i a = vec<Shape, Second>(r, d + i), b = vec<Shape, Second>(r, d + i + 16),
                          c = vec<Shape, Second>(r, d + i + 32), e = vec<Shape, Second>(r, d + i + 48);
            if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, e)))) break;
            i += 64;
        }
        for (; i < n && n - i >= 16 + tail; i += 16)
            if (const unsigned m = mask<Shape, Second>(r, d + i)) return i + static_cast<std::size_t>(__builtin_ctz(m));
        while (i < n && !r.at(d + i, d + n)) ++i;
        return std::min(i, n);
    }

    static std::size_t find_byte(const ByteRanges& r, const char* text, std::size_t n, std::size_t from) {
        const void* p = from < n ? std::memchr(text + from, r.first_[0], n - from) : nullptr;
        return p ? static_cast<std::size_t>(static_cast<const char*>(p) - text) : n;
    }

    // Each lane counts down by one where its place is of the set (a
    // comparison gives -1), for at most 255 rounds before it is summed.
    template <class Shape, bool Second>
    static std::size_t count_with(const ByteRanges& r, const char* text, std::size_t n, std::size_t limit) {
        const auto* d = reinterpret_cast<const unsigned char*>(text);
        constexpr std::size_t width = Second ? 17 : 16;
        std::size_t found = 0, i = 0;
        while (n - i >= width && found <= limit) {
            __m128i lanes = _mm_setzero_si128();
            for (std::size_t round = 0; round < 255 && n - i >= width; ++round, i += 16)
                lanes = _mm_sub_epi8(lanes, vec<Shape, Second>(r, d + i));
            // Sum the sixteen lanes: against zero, each half's bytes add up.
            const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
            found += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                     static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
        }
        for (; i < n && found <= limit; ++i) found += r.at(d + i, d + n);
        return found;
    }

    template <class Shape>
    void use() {
        if (has_second_) {
            find_ = &find_with<Shape, true>;
            count_fn_ = &count_with<Shape, true>;
            mask_ = &mask<Shape, true>;
        } else {
            find_ = &find_with<Shape, false>;
            count_fn_ = &count_with<Shape, false>;
            mask_ = &mask<Shape, false>;
        }
    }
    template <template <std::size_t> class Shape>
    void use_sized() {
        switch (count_) {
            case 1:
                return use<Shape<1>>();
            case 2:
                return use<Shape<2>>();
            case 3:
                return use<Shape<3>>();
            default:
                return use<Shape<4>>();
        }
    }

    void choose() {
        for (std::size_t k = 0; k < count_; ++k) {
            low_[k] = _mm_set1_epi8(static_cast<char>(first_[k]));
            span_[k] = _mm_set1_epi8(static_cast<char>(width_[k]));
        }
        second_ = _mm_set1_epi8(static_cast<char>(second_byte_));
        bool exact = true;
        for (std::size_t k = 0; k < count_; ++k) exact = exact && width_[k] == 0;
        const unsigned lower = first_[1] | 0x20u;
        if (count_ == 0) {
            return;
        } else if (count_ == 2 && exact && first_[1] == (first_[0] | 0x20u) && lower >= 'a' && lower <= 'z') {
            use<Folded>();
            cost_ = 3;
        } else if (exact) {
            use_sized<Equal>();
            cost_ = 2 * count_;
        } else {
            use_sized<Ranges>();
            cost_ = 3 * count_;
        }
        if (has_second_) cost_ += 2;
        if (is_one_byte()) {
            find_ = &find_byte;  // the C library's own scan
            cost_ = 1;
        }
    }

    static std::size_t find_none(const ByteRanges&, const char*, std::size_t n, std::size_t) { return n; }
    static std::size_t count_none(const ByteRanges&, const char*, std::size_t, std::size_t) { return 0; }
    static unsigned mask_none(const ByteRanges&, const unsigned char*) { return 0; }

    std::size_t count_ = 0;
    std::uint64_t cost_ = 0;
    std::array<unsigned char, kMost> first_{}, width_{};
    unsigned char second_byte_ = 0;
    bool has_second_ = false;
    __m128i low_[kMost]{}, span_[kMost]{}, second_{};
    Find find_ = &find_none;
    Count count_fn_ = &count_none;
    Mask mask_ = &mask_none;
};

}  // namespace qelt::pattern_search_internals
