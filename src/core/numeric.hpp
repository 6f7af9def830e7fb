// Small numeric helpers shared by the areas.
#pragma once

#include <locale.h>

#include <cstdint>
#include <limits>

namespace qelt {

// a + b, held at the largest value instead of wrapping round.
constexpr std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Holds the calling thread in the "C" locale while it lives, for a library
// that reads or writes numbers through the C library in the process locale
// (the JSON library's reader hands its numbers to strtod, with the first byte
// of the locale's decimal point in place of '.'). Other threads are not
// affected; the thread's own locale comes back at the end of the scope.
class CLocaleScope {
public:
    CLocaleScope() : previous_(c_locale() ? ::uselocale(c_locale()) : nullptr) {}
    ~CLocaleScope() {
        if (previous_) ::uselocale(previous_);
    }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
    static locale_t c_locale() {
        static const locale_t c = ::newlocale(LC_ALL_MASK, "C", locale_t{});
        return c;
    }
    locale_t previous_;
};

}  // namespace qelt
