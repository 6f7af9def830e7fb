// RE2's case folding, for readers of patterns that need to know which
// characters a folded character or class matches. RE2 folds by simple case
// folding; the tables are ICU's, which agree with RE2's (a test holds them
// to each other at every code point up to U+1FFFF).
#pragma once

#include <utility>
#include <vector>

namespace qelt {

// The characters `lo` to `hi` and every character that folds together with
// one of them, as ranges of code points.
std::vector<std::pair<char32_t, char32_t>> case_folded(char32_t lo, char32_t hi);

}  // namespace qelt
