// Regular expressions with Unicode-aware classes on a linear-time engine.
//
// Patterns run on RE2, never on a backtracking engine, so no pattern or
// value can make a match take more than linear time. RE2 reads `\d \w \s`
// (and their negations) as ASCII; we rewrite them, inside and outside
// character classes, to their Unicode meaning before compiling, through
// RE2's own property classes:
//   \d  decimal digits (general category Nd)
//   \w  alphabetic characters, marks, decimal digits, connector punctuation
//       and the two join controls
//   \s  characters with the White_Space property
// `\b` stays ASCII (RE2 has no Unicode word boundary). Constructs RE2 lacks
// (look-around, back-references, repetition counts above 1000) make
// compilation fail, and so does a pattern too costly to build: over 32 KiB,
// over 128 Unicode classes (`\d \w \s`, their negations, `\p`, `\P`), or
// past RE2's memory budget (its default, 8 MiB).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace qelt {

class UnicodePattern {
public:
    // The compiled pattern, or nullopt when it does not compile.
    static std::optional<UnicodePattern> compile(std::string_view pattern);

    // True when the pattern matches anywhere in `text` (a search; only
    // anchors written in the pattern bind it). `^` and `$` bind to the ends
    // of the whole text.
    bool search(std::string_view text) const;

private:
    explicit UnicodePattern(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}
    std::shared_ptr<const re2::RE2> re_;
};

// The pattern text after the Unicode rewrite of `\d \D \w \W \s \S`.
std::string unicode_pattern_text(std::string_view pattern);

}  // namespace qelt
