// Regular expressions with Unicode-aware classes on a linear-time engine.
//
// Patterns run on RE2, never on a backtracking engine, so no pattern or
// value can make a match take more than linear time in the text. RE2 reads
// `\d \w \s` (and their negations) as ASCII; we give them, inside and outside
// character classes, their Unicode meaning:
//   \d  decimal digits (general category Nd)
//   \w  alphabetic characters, marks, decimal digits, connector punctuation
//       and the two join controls
//   \s  characters with the White_Space property
// `\b` stays ASCII (RE2 has no Unicode word boundary).
//
// `\p{..}` and `\P{..}` (general categories, scripts, Any) are RE2's own.
//
// A Unicode class costs RE2 up to some 1,400 instructions, once per
// repetition (`\p{L}{1,300}` is 300 copies), so most patterns do not run
// over the text itself. When nothing but the classes a pattern names and the
// characters it writes tells one non-ASCII character from another (no `\C`,
// which reads bytes), every non-ASCII character of the text is replaced,
// before the search, by a stand-in: the characters fall into groups that
// none of the pattern's classes tells apart, and each stands for the first
// character of its group. A character beyond ASCII that the pattern writes
// (literally, in brackets, quoted by \Q..\E, as a `\x` or octal escape) is
// a class of its own, holding its simple case-folding partners where (?i)
// holds, and so is a range in brackets with an end beyond ASCII. A class is
// then written as its ASCII members and the stand-ins of the groups it
// holds, a handful of instructions, and so is each such range or character
// in brackets; a character elsewhere keeps its text, since the only
// stand-ins it matches are those of its own groups (itself, or under (?i)
// its partners).
// Where (?i) holds, a class is taken closed under case folding, as RE2 reads
// it, so the case partners RE2 adds to its stand-ins lie within it; the two
// characters that case-fold onto ASCII letters (KELVIN SIGN, LONG S) stand
// for themselves. Surrogates, which UTF-8 cannot hold, keep their bytes. A
// pattern whose classes make more than 254 groups, or that names more than
// 64 classes (each character and range it writes counting as one), or names
// a class RE2 does not know, runs with the full classes, as does a pattern
// with `\C`. A pattern that names no class runs over the text itself.
//
// Bounds on what a pattern may cost, past which it is refused (see Refusal):
// its text is at most 32 KiB, and the automaton RE2 would compile from it is
// estimated, before RE2 sees it, at no more than 300,000 instructions,
// counting each piece as often as repetition copies it (a Unicode class run
// with the full classes counts 1,500; over stand-ins, what its ranges cost,
// at least 32), and for an alternation whose branches end in optional
// copies, what RE2's build of the skips past them costs, which grows as the
// square of their number. Measured on an 8-core Intel Xeon virtual machine
// (CPU time, median of 27 runs of bench/validation.cpp's
// BM_PatternBuildAloneAtTheBounds and BM_PatternBuildAtTheBounds, one at a
// time), building a pattern at the bounds takes at most 0.17 s (0.25 s in the
// slowest run; 199 full classes under (?i)), the process holding up to about
// 50 MB more for a moment. That holds also where RE2 would merge neighbouring
// repetitions of one character into one (`a{0,1000}` written 59 times:
// 0.11 s), whose optional copies it builds at a cost that grows as their
// square: past 1000 of them, it is handed them kept apart by an empty group.
// The first searches then build, once each and none larger, the automata they
// need: RE2's reverse one of a pattern anchored at its end, and those of the
// stretches around a required piece (pattern_search.hpp). At the bounds the
// first search adds up to 0.26 s (full classes anchored at the end, whose
// reverse automaton it builds), so a pattern built and searched once costs at
// most 0.42 s (0.54 s in the slowest run).
// RE2 then builds it within a budget of 32 MiB, which covers the compiled
// program and the cache of automaton states that the search fills as it
// goes. The search (pattern_search.hpp) costs about one plain RE2 search of
// the text at most, and often far less: all its work before or instead of
// that search is counted against what the search would have cost to read as
// far, and past it one plain search takes the rest. That is linear in the
// text, but as slow per byte as RE2's simulation of the pattern where the
// text keeps the automaton meeting new states (a piece at either end of 22
// `.{0,1000}`, kept apart as above, over 6 to 9 kB that hold both: 0.8 to
// 2 s a search, each time, not only the first).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qelt {

class UnicodePattern {
public:
    // Why a pattern was not built.
    enum class Refusal {
        // Not an expression RE2 reads, or one using a construct it lacks
        // (look-around, back-references), whatever it would cost: RE2's
        // parser is asked before a pattern is refused for a bound below.
        Invalid,
        // Valid expressions past the bounds above: a text over 32 KiB
        // (not read at all, so refused whether valid or not), ...
        TooLong,
        // ... an automaton estimated at over 300,000 instructions, ...
        TooCostly,
        // ... a repetition count over 1000 (RE2's own bound, also on
        // nested repetitions) and no other fault, whatever the estimate, ...
        TooManyCopies,
        // ... or an automaton RE2 cannot build within its budget.
        OverMemoryBudget,
    };

    // For a refusal other than Invalid, the bound the pattern passed, as a
    // phrase ("longer than 32768 bytes").
    static std::string refusal_reason(Refusal refusal);

    // The compiled pattern, or why it was refused.
    static std::variant<UnicodePattern, Refusal> build(std::string_view pattern);

    // The compiled pattern, or nullopt when it was refused.
    static std::optional<UnicodePattern> compile(std::string_view pattern);

    // The pattern built to run with the full classes even where stand-ins
    // would serve, so that tests can hold the two ways against each other.
    static std::optional<UnicodePattern> compile_with_full_classes(std::string_view pattern);

    // True when the pattern matches anywhere in `text` (a search; only
    // anchors written in the pattern bind it). `^` and `$` bind to the ends
    // of the whole text.
    bool search(std::string_view text) const;

    // Whether the search runs over stand-ins (see above).
    bool uses_stand_ins() const;

private:
    struct Compiled;
    explicit UnicodePattern(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
    static std::variant<UnicodePattern, Refusal> build(std::string_view pattern, bool stand_ins_allowed);
    std::shared_ptr<const Compiled> compiled_;
};

}  // namespace qelt
