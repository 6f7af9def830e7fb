#include "validation/pattern_search.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <bit>
#include <bitset>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "validation/case_folding.hpp"
#include "validation/pattern_syntax.hpp"
#include "validation/re2_options.hpp"

namespace qelt {

namespace pattern_search_internals {

constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

std::uint64_t plus(std::uint64_t a, std::uint64_t b) { return a > kUnbounded - b ? kUnbounded : a + b; }
std::uint64_t times(std::uint64_t a, std::uint64_t b) {
    if (a == 0 || b == 0) return 0;
    return a > kUnbounded / b ? kUnbounded : a * b;
}

using ByteSet = std::bitset<256>;

// RE2's flags, as `(?imsU)` sets them.
constexpr unsigned kFoldCase = 1, kMultiLine = 2, kDotNewline = 4, kNonGreedy = 8;

// What an atom (a piece before any repetition) matches: at most `max_bytes`,
// and when `one_byte`, exactly one byte of `bytes`. When `one_char`, exactly
// one character: if ASCII, one of `ascii` (which may hold more); beyond
// ASCII, only when `beyond`, and then one whose UTF-8 begins with a byte of
// `leads`.
struct Atom {
    std::uint64_t max_bytes = 0;
    bool one_byte = false;
    ByteSet bytes;
    bool one_char = false;
    ByteSet ascii;
    bool beyond = false;
    ByteSet leads;
    bool quoted = false;       // \Q..\E of more than one character: a repetition takes its last one only
    bool end_of_text = false;  // `$` outside (?m), or `\z`: matches only where the text ends
};

ByteSet all_ascii() {
    ByteSet b;
    for (unsigned c = 0; c < 0x80; ++c) b.set(c);
    return b;
}

// The bytes that lead the UTF-8 of a character beyond ASCII.
ByteSet all_leads() {
    ByteSet b;
    for (unsigned c = 0xC2; c <= 0xF4; ++c) b.set(c);
    return b;
}

// Adds the bytes that lead the UTF-8 of code points `lo` to `hi` beyond ASCII.
void add_leads(ByteSet& leads, std::uint32_t lo, std::uint32_t hi) {
    struct Span {
        std::uint32_t first, last, shift, mark;
    };
    for (const Span span :
         {Span{0x80, 0x7FF, 6, 0xC0}, Span{0x800, 0xFFFF, 12, 0xE0}, Span{0x10000, 0x10FFFF, 18, 0xF0}}) {
        const std::uint32_t a = std::max(lo, span.first), b = std::min(hi, span.last);
        for (std::uint32_t c = a >> span.shift; a <= b && c <= b >> span.shift; ++c) leads.set(span.mark | c);
    }
}

// A character of up to four bytes (the most UTF-8 takes, also for RE2's `.`),
// ASCII ones among `ascii`, others led by a byte of `leads`.
Atom any_char(const ByteSet& ascii = all_ascii(), const ByteSet& leads = all_leads()) {
    Atom a;
    a.max_bytes = 4;
    a.one_char = true;
    a.ascii = ascii;
    a.beyond = true;
    a.leads = leads;
    return a;
}
constexpr Atom kZeroWidth{};

// Anything of at most `max_bytes`.
Atom spanning(std::uint64_t max_bytes) {
    Atom a;
    a.max_bytes = max_bytes;
    return a;
}

Atom one_byte_of(const ByteSet& bytes) {
    Atom a;
    a.max_bytes = 1;
    a.one_byte = a.one_char = true;
    a.bytes = a.ascii = bytes;
    return a;
}

// One piece of the pattern's top-level concatenation: an atom repeated from
// `min_copies` to `max_copies` times.
struct Piece {
    std::size_t begin = 0, end = 0;  // its text, repetitions included
    std::size_t base_end = 0;        // the end of its text before the repetitions
    unsigned flags = 0;              // the flags in force where it starts
    Atom base;
    std::uint64_t min_copies = 1, max_copies = 1;
    std::string text;  // when not empty, the piece's text in place of the pattern's (a cut repetition)
    // A group of one branch: its pieces, which stand for it where it is not
    // repeated.
    std::shared_ptr<const std::vector<Piece>> inner;

    // The piece as a whole: its atom when it stands once. (Worked out where
    // asked for, not kept: a pattern may be thousands of pieces.)
    Atom atom() const {
        return min_copies == 1 && max_copies == 1 ? base : spanning(times(base.max_bytes, max_copies));
    }
};

bool is_ascii_letter(std::uint32_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
unsigned first_byte(const ByteSet& bytes) {
    return static_cast<unsigned>(std::min<std::size_t>(bytes._Find_first(), 255));
}

std::uint64_t utf8_length(std::uint32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// A class of ASCII bytes `bytes` and characters beyond ASCII led by `leads`
// matches one byte when there are none of those, unless case folding is on
// and it holds k or s: KELVIN SIGN (U+212A) and LONG S (U+017F) fold onto
// them, the only characters beyond ASCII that fold onto an ASCII letter.
Atom byte_class(ByteSet bytes, ByteSet leads, unsigned flags) {
    if (flags & kFoldCase) {
        static const ByteSet letters = [] {
            ByteSet b;
            for (unsigned c = 0; c < 0x80; ++c)
                if (is_ascii_letter(c)) b.set(c);
            return b;
        }();
        // The letters the class holds, one at a time (a literal is one).
        const ByteSet present = bytes & letters;
        for (std::size_t c = present._Find_first(); c < present.size(); c = present._Find_next(c)) {
            bytes.set(c ^ 0x20);
            if ((c | 0x20) == 'k') add_leads(leads, 0x212A, 0x212A);
            if ((c | 0x20) == 's') add_leads(leads, 0x17F, 0x17F);
        }
    }
    if (leads.any()) return any_char(bytes, leads);
    return one_byte_of(bytes);
}

// Adds code points `lo` to `hi`, and under (?i) their case partners (KELVIN
// SIGN's are k and K), to the ASCII bytes and the leading bytes of a class.
void add_characters(ByteSet& bytes, ByteSet& leads, std::uint32_t lo, std::uint32_t hi, unsigned flags) {
    auto add = [&](std::uint32_t a, std::uint32_t b) {
        for (std::uint32_t c = a; c <= std::min<std::uint32_t>(b, 0x7F); ++c) bytes.set(c);
        if (b >= 0x80) add_leads(leads, a, b);
    };
    if (!(flags & kFoldCase) || hi < 0x80) {
        add(lo, hi);  // ASCII folds in byte_class
        return;
    }
    for (const auto& [a, b] : case_folded(lo, hi)) add(a, b);
}

Atom literal(std::uint32_t c, unsigned flags) {
    ByteSet b, leads;
    add_characters(b, leads, c, c, flags);
    return byte_class(b, leads, flags);
}

// RE2's `\d \w \s`, which are ASCII.
ByteSet perl_class(char d) {
    ByteSet b;
    auto add = [&](unsigned lo, unsigned hi) {
        for (unsigned c = lo; c <= hi; ++c) b.set(c);
    };
    if (d == 'd' || d == 'w') add('0', '9');
    if (d == 'w') {
        add('A', 'Z');
        add('a', 'z');
        b.set('_');
    }
    if (d == 's') {
        for (char c : {'\t', '\n', '\f', '\r', ' '}) b.set(static_cast<unsigned char>(c));
    }
    return b;
}

// Reads a pattern RE2 has accepted, as RE2's parser splits it. Anything it
// does not know (`\C`, an escape it has no table for) stops it: the caller
// then takes the plain search.
class Reader {
public:
    explicit Reader(std::string_view p) : p_(p) {}

    // The longest match, and the pieces of each top-level branch.
    bool read(std::uint64_t& longest, std::vector<std::vector<Piece>>& branches) {
        unsigned flags = 0;
        return alternation(flags, longest, &branches) && i_ == p_.size();
    }

private:
    bool at_end() const { return i_ >= p_.size(); }
    char peek(std::size_t k = 0) const { return i_ + k < p_.size() ? p_[i_ + k] : '\0'; }

    static std::uint64_t sum(const std::vector<Piece>& pieces) {
        std::uint64_t n = 0;
        for (const Piece& p : pieces) n = plus(n, p.atom().max_bytes);
        return n;
    }

    // Alternatives up to a ')' or the end, into `branches` when asked for.
    // A flag group changes `flags` up to the end of the enclosing group,
    // across '|'.
    bool alternation(unsigned& flags, std::uint64_t& longest, std::vector<std::vector<Piece>>* branches) {
        std::vector<Piece> branch;
        longest = 0;
        auto close_branch = [&] {
            longest = std::max(longest, sum(branch));
            if (branches) branches->push_back(std::move(branch));
            branch.clear();
        };
        while (!at_end() && peek() != ')') {
            if (peek() == '|') {
                ++i_;
                close_branch();
                continue;
            }
            // A repetition applies to the piece before it, also across a flag
            // group or an empty \Q\E; with no piece before it, RE2 refuses it.
            std::uint64_t copies = 0, lowest = 0;
            if (repetition(lowest, copies)) {
                if (branch.empty()) return false;
                Piece& last = branch.back();
                last.min_copies = times(last.min_copies, lowest);
                last.max_copies = times(last.max_copies, copies);
                last.end = i_;
                continue;
            }
            Piece piece;
            piece.begin = i_;
            piece.flags = flags;
            bool nothing = false;
            group_pieces_.reset();
            if (!atom(flags, piece.base, nothing)) return false;
            piece.inner = std::move(group_pieces_);
            piece.end = piece.base_end = i_;
            if (!nothing) branch.push_back(std::move(piece));
        }
        close_branch();
        return true;
    }

    // A repetition operator at the reader, with a lazy '?' after it: how
    // many copies it asks for at least and allows at most. A '{' that does
    // not open a counted repetition is a literal, as RE2 reads it (no
    // leading zeros).
    bool repetition(std::uint64_t& lowest, std::uint64_t& copies) {
        const char c = peek();
        if (at_end()) return false;
        if (c == '*' || c == '+' || c == '?') {
            copies = c == '?' ? 1 : kUnbounded;
            lowest = c == '+' ? 1 : 0;
            ++i_;
        } else if (c == '{') {
            std::size_t j = i_ + 1;
            // RE2 takes no leading zeros, and gives up on a count that
            // reaches 100000000 before its last digit: ten digits or more.
            auto number = [&](std::uint64_t& v) {
                const std::size_t start = j;
                if (j + 1 < p_.size() && p_[j] == '0' && is_digit(p_[j + 1])) return false;
                for (v = 0; j < p_.size() && is_digit(p_[j]); ++j) {
                    if (v >= 100000000) return false;
                    v = v * 10 + static_cast<std::uint64_t>(p_[j] - '0');
                }
                return j > start;
            };
            std::uint64_t lo = 0, hi = 0;
            if (!number(lo) || j >= p_.size()) return false;
            if (p_[j] == '}') {
                hi = lo;
            } else if (p_[j] == ',') {
                ++j;
                if (j < p_.size() && p_[j] == '}')
                    hi = kUnbounded;
                else if (!number(hi) || j >= p_.size() || p_[j] != '}')
                    return false;
            } else {
                return false;
            }
            i_ = j + 1;
            copies = hi;
            lowest = lo;
        } else {
            return false;
        }
        if (peek() == '?' && !at_end()) ++i_;
        return true;
    }

    // One atom. `nothing` when it was a flag group or an empty \Q\E, which
    // match nothing and are no piece.
    bool atom(unsigned& flags, Atom& out, bool& nothing) {
        switch (peek()) {
            case '(':
                return group(flags, out, nothing);
            case '[':
                return bracket(flags, out);
            case '.': {
                ++i_;
                ByteSet ascii = all_ascii();
                if (!(flags & kDotNewline)) ascii.reset('\n');
                out = any_char(ascii);
                return true;
            }
            case '^':
            case '$':
                out = kZeroWidth;
                out.end_of_text = peek() == '$' && !(flags & kMultiLine);
                ++i_;
                return true;
            case '\\':
                return escape(flags, out, nothing);
            case '*':
            case '+':
            case '?':
            case '|':
            case ')':
                return false;
            default: {
                std::uint32_t c = 0;
                if (!character(c)) return false;
                out = literal(c, flags);
                return true;
            }
        }
    }

    // One UTF-8 character.
    bool character(std::uint32_t& c) {
        std::size_t next = i_;
        const char32_t decoded = decode_utf8(p_, next);
        if (decoded == kInvalidUtf8) return false;
        c = decoded;
        i_ = next;
        return true;
    }

    bool group(unsigned& flags, Atom& out, bool& nothing) {
        ++i_;  // '('
        unsigned inner = flags;
        if (peek() == '?') {
            ++i_;
            if (peek() == 'P' && peek(1) == '<') {
                const std::size_t close = p_.find('>', i_);
                if (close == std::string_view::npos) return false;
                i_ = close + 1;
            } else {
                bool negated = false;
                for (;;) {
                    if (at_end()) return false;
                    const char f = p_[i_++];
                    const unsigned bit = f == 'i'   ? kFoldCase
                                         : f == 'm' ? kMultiLine
                                         : f == 's' ? kDotNewline
                                         : f == 'U' ? kNonGreedy
                                                    : 0;
                    if (bit) {
                        inner = negated ? inner & ~bit : inner | bit;
                    } else if (f == '-' && !negated) {
                        negated = true;
                    } else if (f == ')') {
                        flags = inner;
                        nothing = true;
                        return true;
                    } else if (f == ':') {
                        break;
                    } else {
                        return false;
                    }
                }
            }
        }
        std::uint64_t longest = 0;
        std::vector<std::vector<Piece>> branches;
        if (!alternation(inner, longest, &branches) || peek() != ')' || at_end()) return false;
        ++i_;
        out = spanning(longest);
        if (branches.size() == 1) group_pieces_ = std::make_shared<const std::vector<Piece>>(std::move(branches[0]));
        return true;
    }

    // An escape standing for one character, at the reader.
    bool escaped_character(std::uint32_t& c) {
        const PatternChar read = read_pattern_char(p_, i_);
        if (read.c < 0) return false;
        c = static_cast<std::uint32_t>(read.c);
        i_ = read.end;
        return true;
    }

    // A `\p{Name}` or `\pN` (or \P) at the reader.
    bool skip_property() {
        i_ += 2;
        if (peek() == '{') {
            const std::size_t close = p_.find('}', i_);
            if (close == std::string_view::npos) return false;
            i_ = close + 1;
            return true;
        }
        std::uint32_t c = 0;
        return character(c);
    }

    bool escape(unsigned flags, Atom& out, bool& nothing) {
        const char d = peek(1);
        if (i_ + 1 >= p_.size()) return false;
        switch (d) {
            case 'b':
            case 'B':
            case 'A':
            case 'z':
                i_ += 2;
                out = kZeroWidth;
                out.end_of_text = d == 'z';
                return true;
            case 'Q': {  // literal text up to \E; a repetition after it takes its last character
                const std::size_t end = p_.find("\\E", i_ + 2);
                const std::size_t stop = end == std::string_view::npos ? p_.size() : end;
                const std::uint64_t bytes = stop - (i_ + 2);
                i_ = end == std::string_view::npos ? p_.size() : end + 2;
                nothing = bytes == 0;
                out = spanning((flags & kFoldCase) ? times(bytes, 4) : bytes);
                std::size_t characters = 0;
                for (std::size_t k = stop - bytes; k < stop; ++k) characters += !is_utf8_continuation(p_[k]);
                out.quoted = characters > 1;
                return true;
            }
            case 'd':
            case 'w':
            case 's':
                i_ += 2;
                out = byte_class(perl_class(d), ByteSet(), flags);
                return true;
            case 'D':
            case 'W':
            case 'S':
                i_ += 2;
                out = any_char();
                return true;
            case 'p':
            case 'P':
                out = any_char();
                return skip_property();
            default: {
                std::uint32_t c = 0;
                if (!escaped_character(c)) return false;
                out = literal(c, flags);
                return true;
            }
        }
    }

    // One character of a bracket expression.
    bool class_character(std::uint32_t& c) { return peek() == '\\' ? escaped_character(c) : character(c); }

    // A bracket expression. Named classes, properties and negated Perl
    // classes inside it are taken as any character, ASCII ones included;
    // characters beyond ASCII, with their case partners under (?i), by their
    // leading bytes.
    bool bracket(unsigned flags, Atom& out) {
        ++i_;  // '['
        bool beyond_ascii = false, any_ascii = false;
        const bool negated = peek() == '^';
        if (negated) {
            ++i_;
            beyond_ascii = true;
        }
        ByteSet bytes, leads;
        for (bool first = true; !at_end() && (peek() != ']' || first); first = false) {
            if (peek() == '[' && peek(1) == ':') {  // [:alpha:]: taken as any character
                const std::size_t close = name_end_.from(i_ + 2);
                if (close != std::string_view::npos) {
                    beyond_ascii = any_ascii = true;
                    i_ = close + 2;
                    continue;
                }
            }
            if (peek() == '\\' && (peek(1) == 'p' || peek(1) == 'P')) {
                beyond_ascii = any_ascii = true;
                if (!skip_property()) return false;
                continue;
            }
            if (peek() == '\\' && peek(1) != '\0' && std::strchr("dwsDWS", peek(1))) {
                const char d = peek(1);
                if (d == 'd' || d == 'w' || d == 's')
                    bytes |= perl_class(d);
                else
                    beyond_ascii = any_ascii = true;
                i_ += 2;
                continue;
            }
            std::uint32_t lo = 0;
            if (!class_character(lo)) return false;
            std::uint32_t hi = lo;
            if (peek() == '-' && i_ + 1 < p_.size() && p_[i_ + 1] != ']') {
                ++i_;
                if (!class_character(hi)) return false;
            }
            add_characters(bytes, leads, lo, hi, flags);
        }
        if (at_end()) return false;
        ++i_;  // ']'
        if (negated) {
            // Folding only takes more out of a negated class.
            bytes = all_ascii() & ~bytes;
            out = any_char(bytes);
            return true;
        }
        out = byte_class(any_ascii ? all_ascii() : bytes, beyond_ascii ? all_leads() : leads, flags);
        return true;
    }

    std::string_view p_;
    std::size_t i_ = 0;
    std::shared_ptr<const std::vector<Piece>> group_pieces_;  // of the group just read
    NamedClassEnds name_end_{p_};
};

// How common a byte is in text people write, roughly: the scan looks for
// the rarest piece.
int commonness(unsigned c) {
    if (c == ' ' || (c >= 'a' && c <= 'z')) return 8;
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return 4;
    if (c != 0 && std::strchr(".,-_/:;'\"()=\n\t", static_cast<int>(c))) return 2;
    return 1;
}

// Among letters, which are common, for pieces alike by commonness: in
// English prose `e` stands about six times as often as `p`. 0 for a byte
// not a letter, 26 for e or E.
int letter_frequency(unsigned c) {
    static constexpr std::string_view kByFrequency = "etaoinshrdlcumwfgypbvkjxqz";
    const unsigned lower = c | 0x20;
    if (lower < 'a' || lower > 'z') return 0;
    return static_cast<int>(kByFrequency.size() - kByFrequency.find(static_cast<char>(lower)));
}

// A measure of each byte of a set, summed, a byte of the set at a time
// (a pattern may be thousands of pieces, a byte or two each).
template <int (*Measure)(unsigned)>
int summed_over(const ByteSet& set) {
    static const std::array<int, 256> of = [] {
        std::array<int, 256> t{};
        for (unsigned c = 0; c < 256; ++c) t[c] = Measure(c);
        return t;
    }();
    int sum = 0;
    for (std::size_t c = set._Find_first(); c < set.size(); c = set._Find_next(c)) sum += of[c];
    return sum;
}

int commonness_of(const ByteSet& set) { return summed_over<commonness>(set); }

// Pieces `from` to `to` (exclusive) as a pattern of their own, each under the
// flags in force where it stood. Pieces that stand next to each other in the
// pattern under the same flags share a group, so that a run of letters is
// about as long as in the pattern; others get one each, since their texts
// side by side could read as something else (`(?:\0)7` is no `\07`).
std::string pieces_text(std::string_view pattern, const std::vector<Piece>& pieces, std::size_t from, std::size_t to) {
    std::string out;
    std::uint64_t optional = 0;  // copies left optional since the last empty group
    for (std::size_t k = from; k < to; ++k) {
        const Piece& p = pieces[k];
        const Piece* before = k == from ? nullptr : &pieces[k - 1];
        if (!before || p.flags != before->flags || before->end != p.begin || !before->text.empty() || !p.text.empty()) {
            if (k != from) out += ')';
            out += "(?";
            if (p.flags & kFoldCase) out += 'i';
            if (p.flags & kMultiLine) out += 'm';
            if (p.flags & kDotNewline) out += 's';
            if (p.flags & kNonGreedy) out += 'U';
            out += ':';
        }
        if (p.text.empty())
            out.append(pattern.substr(p.begin, p.end - p.begin));
        else
            out += p.text;
        // RE2 merges neighbouring repetitions of one character into one,
        // whose optional copies cost it their square to build: past 1000 of
        // them an empty group keeps the next apart, as in the pattern
        // (unicode_pattern.cpp).
        if (p.max_copies != kUnbounded && p.max_copies > p.min_copies)
            optional = plus(optional, p.max_copies - p.min_copies);
        if (optional >= 1000) {
            out += "(?:)";
            optional = 0;
        }
    }
    if (to > from) out += ')';
    return out;
}

// Copies `pieces` to `out`, each group of one branch that is not repeated
// taken apart into its own pieces, so that what it holds can be required and
// trimmed too; `opened` when there was one.
void open_groups(const std::vector<Piece>& pieces, std::vector<Piece>& out, bool& opened) {
    for (const Piece& p : pieces) {
        if (p.inner && p.min_copies == 1 && p.max_copies == 1) {
            opened = true;
            open_groups(*p.inner, out, opened);
        } else {
            out.push_back(p);
        }
    }
}

// Whether an unanchored search finds a match does not change when a piece
// at either end of a branch that may match nothing is left out, or a
// repetition at an end is cut to its least count: every match of the branch
// holds a match of what stays, at the same place, and that is a match of the
// branch. Nothing beyond the piece at that end can read where it stops, so
// assertions within the piece itself do not matter. A repetition after a
// quoted run takes its last character only, so such a piece stays whole.
// The groups are then opened and the ends trimmed again, until no group is
// left to open.
void trim_ends(std::string_view pattern, std::vector<Piece>& pieces) {
    auto opened_groups = [&] {
        // Copied only where a group opens: a pattern may be thousands of pieces.
        if (std::none_of(pieces.begin(), pieces.end(),
                         [](const Piece& p) { return p.inner && p.min_copies == 1 && p.max_copies == 1; }))
            return false;
        bool opened = false;
        std::vector<Piece> out;
        out.reserve(pieces.size());
        open_groups(pieces, out, opened);
        pieces = std::move(out);
        return opened;
    };
    auto trim = [&](Piece& p) {
        // True when the piece was left out and the next one is at the end.
        if (p.min_copies == p.max_copies || p.base.quoted) return false;
        if (p.min_copies == 0) return true;
        if (p.min_copies > 1000) return false;  // not a count RE2 takes
        p.max_copies = p.min_copies;
        p.text = std::string(pattern.substr(p.begin, p.base_end - p.begin));
        if (p.min_copies > 1) p.text = "(?:" + p.text + "){" + std::to_string(p.min_copies) + "}";
        return false;
    };
    do {
        while (!pieces.empty() && trim(pieces.back())) pieces.pop_back();
        std::size_t first = 0;
        while (first < pieces.size() && trim(pieces[first])) ++first;
        pieces.erase(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(first));
    } while (opened_groups());
}

// The length of the UTF-8 sequence a byte leads, or 0.
std::size_t lead_length(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0xF8 ? 0 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
}

using Bytes16 = unsigned char __attribute__((vector_size(16)));

// A set of bytes as up to four ranges, tested sixteen bytes at a time; with
// `second`, only where that byte follows. Empty (no ranges) where the set
// takes more.
class ByteRanges {
public:
    static constexpr std::size_t kMost = 4;

    ByteRanges() = default;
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
            for (auto k = 0; k < 16; ++k) {
                r.low_[r.count_][k] = static_cast<unsigned char>(c);
                r.span_[r.count_][k] = static_cast<unsigned char>(last - c);
            }
            ++r.count_;
        }
        r.has_second_ = second.has_value();
        for (auto k = 0; k < 16; ++k) r.second_[k] = second.value_or(0);
        return r;
    }

    bool empty() const { return count_ == 0; }

    // Whether the byte at `p` (with the one after it, when there must be
    // one, within `end`) is of the set.
    bool at(const unsigned char* p, const unsigned char* end) const {
        bool in = false;
        for (std::size_t r = 0; r < count_; ++r) in = in || static_cast<unsigned char>(*p - first_[r]) <= width_[r];
        return in && (!has_second_ || (end - p > 1 && p[1] == second_[0]));
    }

    // -1 in each lane of the sixteen at `p` that is of the set; reads one
    // byte past them when there is a second.
    Bytes16 hits(const unsigned char* p) const {
        Bytes16 here, hit{};
        std::memcpy(&here, p, 16);
        for (std::size_t r = 0; r < count_; ++r)
            hit |= reinterpret_cast<Bytes16>(static_cast<Bytes16>(here - low_[r]) <= span_[r]);
        if (has_second_) {
            Bytes16 after;
            std::memcpy(&after, p + 1, 16);
            hit &= reinterpret_cast<Bytes16>(after == second_);
        }
        return hit;
    }

    // The first place from `from` on in d[0..n) of the set; n where none.
    // Four blocks a round, one test for them.
    std::size_t find(const char* text, std::size_t n, std::size_t from) const {
        if (count_ == 1 && width_[0] == 0 && !has_second_) {  // one byte: the C library's own scan
            const void* p = from < n ? std::memchr(text + from, first_[0], n - from) : nullptr;
            return p ? static_cast<std::size_t>(static_cast<const char*>(p) - text) : n;
        }
        const auto* d = reinterpret_cast<const unsigned char*>(text);
        const std::size_t tail = has_second_ ? 1 : 0;  // the byte past the last block a second needs
        std::size_t i = from;
        while (n - i >= 64 + tail && !any(hits(d + i) | hits(d + i + 16) | hits(d + i + 32) | hits(d + i + 48)))
            i += 64;
        for (; n - i >= 16 + tail; i += 16)
            if (const Bytes16 h = hits(d + i); any(h)) return i + first_lane(h);
        while (i < n && !at(d + i, d + n)) ++i;
        return i;
    }

    // How many places in d[0..n) are of the set, counting stops soon after
    // it passes `limit`: each lane of `lanes` counts down by one where its
    // place matches (a comparison gives -1), for at most 255 rounds before
    // it is summed.
    std::size_t count(const char* text, std::size_t n, std::size_t limit) const {
        const auto* d = reinterpret_cast<const unsigned char*>(text);
        const std::size_t width = has_second_ ? 17 : 16;
        std::size_t found = 0, i = 0;
        while (n - i >= width && found <= limit) {
            Bytes16 lanes{};
            for (std::size_t round = 0; round < 255 && n - i >= width; ++round, i += 16) lanes -= hits(d + i);
            for (auto k = 0; k < 16; ++k) found += lanes[k];
        }
        for (; i < n && found <= limit; ++i) found += at(d + i, d + n);
        return found;
    }

    // Whether all sixteen at `p` are of the set.
    bool all_sixteen(const char* p) const {
        std::uint64_t halves[2];
        const Bytes16 h = hits(reinterpret_cast<const unsigned char*>(p));
        std::memcpy(halves, &h, 16);
        return (halves[0] & halves[1]) == ~std::uint64_t{0};
    }

private:
    static bool any(const Bytes16& h) {
        std::uint64_t halves[2];
        std::memcpy(halves, &h, 16);
        return (halves[0] | halves[1]) != 0;
    }
    // The first lane set, as the lowest set byte of a little-endian word.
    static std::size_t first_lane(const Bytes16& h) {
        static_assert(std::endian::native == std::endian::little);
        std::uint64_t halves[2];
        std::memcpy(halves, &h, 16);
        return halves[0] ? static_cast<std::size_t>(__builtin_ctzll(halves[0])) / 8
                         : 8 + static_cast<std::size_t>(__builtin_ctzll(halves[1])) / 8;
    }

    std::size_t count_ = 0;
    std::array<unsigned char, kMost> first_{}, width_{};
    Bytes16 low_[kMost]{}, span_[kMost]{}, second_{};
    bool has_second_ = false;
};

// Characters that must stand beside a required piece, checked without the
// engine: `count` of them, each an ASCII byte of `ascii` or, when `beyond`,
// a character past ASCII. Where the text is ill-formed the engine decides.
struct Neighbours {
    std::array<bool, 128> ascii{};
    bool beyond = false;
    std::uint64_t count = 0;
    // `ascii` as ranges, when it is four or fewer, so that sixteen bytes
    // are checked at a time.
    ByteRanges ranges;

    static std::optional<Neighbours> of(const Piece& p) {
        if (!p.base.one_char || p.min_copies == 0) return std::nullopt;
        Neighbours n;
        for (unsigned c = 0; c < 0x80; ++c) n.ascii[c] = p.base.ascii[c];
        n.beyond = p.base.beyond;
        n.count = p.min_copies;
        n.ranges = ByteRanges::of([&](unsigned c) { return n.ascii[c]; }, 0x7F);
        return n;
    }
};

// How one character checks against a step of neighbours.
constexpr int kFits = 0, kFails = 1, kIllFormed = 2;

// False when the characters before `at` cannot be those `steps` need,
// nearest first. `at` is left where the check stopped.
bool fits_before(const std::vector<Neighbours>& steps, const char* d, std::size_t& at) {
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
            if (const int r = one(); r != kFits) return (at = pos, r == kIllFormed);
        }
        // ASCII members sixteen at a time once the first sixteen were
        // members: where a check fails early, bytes one at a time cost less.
        if (!step.ranges.empty()) {
            while (k > 16 && pos >= 16 && step.ranges.all_sixteen(d + pos - 16)) {
                pos -= 16;
                k -= 16;
            }
        }
        for (; k > 0; --k) {
            if (const int r = one(); r != kFits) return (at = pos, r == kIllFormed);
        }
    }
    at = pos;
    return true;
}

// False when the characters from `at` on cannot be those `steps` need.
// `at` is left where the check stopped.
bool fits_after(const std::vector<Neighbours>& steps, const char* d, std::size_t n, std::size_t& at) {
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
            if (const int r = one(); r != kFits) return (at = pos, r == kIllFormed);
        }
        if (!step.ranges.empty()) {
            while (k > 16 && n - pos >= 16 && step.ranges.all_sixteen(d + pos)) {
                pos += 16;
                k -= 16;
            }
        }
        for (; k > 0; --k) {
            if (const int r = one(); r != kFits) return (at = pos, r == kIllFormed);
        }
    }
    at = pos;
    return true;
}

// A piece every match of a branch holds, with a bounded stretch of the
// branch on either side: a run of bytes, one byte of a set, or one character
// whose first byte is of a set (`whole_char`), which ends where its UTF-8
// does. Around a
// place the scan finds it, `before` (the branch up to and with the piece,
// ending in \z) is searched backwards from the end of the piece over at most
// `before_max` bytes, and `after` (the rest) forwards from there, anchored,
// over at most `after_max` bytes. Either is missing where nothing stands.
// Their automata are built on first use.
struct Required {
    std::string run;
    std::array<bool, 256> bytes{};
    // Where the piece may start: its first byte (and second, for a run of
    // more), or `bytes`, as ranges, when that takes four or fewer.
    ByteRanges starts;
    std::size_t size = 0;
    bool whole_char = false;
    std::string before_text, after_text;
    std::uint64_t before_max = 0, after_max = 0;
    std::int64_t max_mem = 0;
    // What stands next to the piece at fixed places, checked before the
    // engine runs.
    std::vector<Neighbours> before_steps, after_steps;
    // Whether a scan may look for the piece; if not, it only rules out a
    // text that lacks it.
    bool scannable = true;

    mutable std::once_flag once;
    mutable std::unique_ptr<const RE2> before, after;
    mutable bool usable = false;
    // Set once the engines are built: std::call_once, even when done, sets
    // and clears thread-local state through the dynamic linker on each call,
    // which costs a search that meets one place more than its checks.
    mutable std::atomic<bool> built{false};

    bool ready() const {
        if (built.load(std::memory_order_acquire)) return usable;
        std::call_once(once, [this] {
            const RE2::Options options = pattern_engine_options(max_mem);
            if (!before_text.empty()) before = std::make_unique<const RE2>(before_text, options);
            if (!after_text.empty()) after = std::make_unique<const RE2>(after_text, options);
            usable = (!before || before->ok()) && (!after || after->ok());
            built.store(true, std::memory_order_release);
        });
        return usable;
    }

    // Where the piece next starts, from `from` on, or npos.
    std::size_t next(const char* d, std::size_t n, std::size_t from) const {
        constexpr std::size_t npos = std::string_view::npos;
        if (from >= n) return npos;
        if (run.size() == 1) {
            const void* p = std::memchr(d + from, run[0], n - from);
            return p ? static_cast<std::size_t>(static_cast<const char*>(p) - d) : npos;
        }
        if (!run.empty()) {
            // By its first two bytes, sixteen places at a time, then the
            // rest; once the comparisons of the rest could have read more
            // than the text passed, memmem, whose cost is bounded by the
            // text however the run repeats.
            std::size_t misses = 0;
            for (std::size_t q = from;; ++q) {
                q = starts.find(d, n, q);
                if (q >= n || n - q < run.size()) return npos;
                if (run.size() == 2 || std::memcmp(d + q + 2, run.data() + 2, run.size() - 2) == 0) return q;
                if (++misses * run.size() > 64 + (q - from)) {
                    const void* p = memmem(d + q + 1, n - q - 1, run.data(), run.size());
                    return p ? static_cast<std::size_t>(static_cast<const char*>(p) - d) : npos;
                }
            }
        }
        for (std::size_t q = from;; ++q) {
            if (!starts.empty())
                q = starts.find(d, n, q);
            else
                while (q < n && !bytes[static_cast<unsigned char>(d[q])]) ++q;
            if (q >= n) return npos;
            if (end_at(d, n, q) != npos) return q;
        }
    }

    // Where the piece found at `q` ends; npos for a character that is not
    // whole there, which no class of RE2's matches.
    std::size_t end_at(const char* d, std::size_t n, std::size_t q) const {
        if (!whole_char || static_cast<unsigned char>(d[q]) < 0x80) return q + size;
        const std::size_t length = lead_length(d[q]);
        if (length == 0 || n - q < length) return std::string_view::npos;
        for (std::size_t i = 1; i < length; ++i)
            if (!is_utf8_continuation(d[q + i])) return std::string_view::npos;
        return q + length;
    }

    // Where the piece last starts within [from, to), or npos.
    std::size_t last(const char* d, std::size_t n, std::size_t from, std::size_t to) const {
        to = std::min(to, n - std::min(n, size - 1));
        while (to > from) {
            if (run.empty()) {
                --to;
                if (bytes[static_cast<unsigned char>(d[to])] && end_at(d, n, to) != std::string_view::npos) return to;
                continue;
            }
            const void* p = memrchr(d + from, run[0], to - from);
            if (!p) break;
            to = static_cast<std::size_t>(static_cast<const char*>(p) - d);
            if (std::memcmp(d + to, run.data(), run.size()) == 0) return to;
        }
        return std::string_view::npos;
    }

    // About how many times the piece stands in the text, for choosing among
    // pieces: exact for a byte, a pair or a set, the count of its first two
    // bytes for a longer run, of its first byte for a character. 0 only
    // where it is missing. Counting stops soon after it passes `limit`.
    std::size_t count(std::string_view text, std::size_t limit) const {
        if (run.size() > 2 && !memmem(text.data(), text.size(), run.data(), run.size())) return 0;
        if (!starts.empty()) return starts.count(text.data(), text.size(), limit);
        std::size_t found = 0;
        for (std::size_t i = 0; i < text.size() && found <= limit; ++i)
            found += bytes[static_cast<unsigned char>(text[i])];
        return found;
    }

    // The stretch a match holding the piece at `q` lies in, where no match
    // starts before `floor`.
    std::pair<std::size_t, std::size_t> window(const char* d, std::size_t n, std::size_t q,
                                               std::size_t floor = 0) const {
        const std::size_t end = end_at(d, n, q);
        return {std::max(floor, end > before_max ? end - before_max : 0), n - end > after_max ? end + after_max : n};
    }

    // Whether the characters next to the piece at `q` can be those a match
    // needs. `read` grows by the bytes the check looked at.
    bool fits(const char* d, std::size_t n, std::size_t q, std::size_t& read) const {
        const std::size_t end = end_at(d, n, q);
        std::size_t stop_before = q, stop_after = end;
        const bool fit = fits_before(before_steps, d, stop_before) && fits_after(after_steps, d, n, stop_after);
        read += (q - stop_before) + (stop_after - end) + 1;
        return fit;
    }

    // Whether a match starting at `floor` or later holds the piece at `q`, by
    // the engine over the window.
    bool matches_at(std::string_view text, std::size_t q, std::size_t floor, PatternSearch::Trace& trace) const {
        const char* const d = text.data();
        const std::size_t n = text.size();
        const std::size_t end = end_at(d, n, q);
        const auto [start, stop] = window(d, n, q, floor);
        if (before) {
            // RE2 runs a pattern ending in \z backwards from the end of the
            // text it is handed: that text ends with the piece, and begins
            // where the whole text begins, so that `^` and `\b` read what
            // lies before the stretch.
            trace.engine_bytes += end - start;
            if (!before->Match(re2::StringPiece(d, end), start, end, RE2::UNANCHORED, nullptr, 0)) return false;
        }
        if (after) {
            trace.engine_bytes += stop - end;
            if (!after->Match(re2::StringPiece(d, n), end, stop, RE2::ANCHOR_START, nullptr, 0)) return false;
        }
        return true;
    }
};

// A character piece may begin with at most this many bytes: one that may
// begin with nearly any stands nearly everywhere.
constexpr std::size_t kMostFirstBytes = 64;

// Pieces of one branch (see required_pieces and presence_pieces).
using Branch = std::vector<std::unique_ptr<Required>>;

// A piece of a branch a scan could look for: pieces `first` to `last`, one
// run of bytes, or one byte of a set, or one character (`whole_char`).
struct Choice {
    std::size_t first = 0, last = 0;
    int score = 0;  // how common its bytes are in text people write
    bool whole_char = false;
    // How common the letters of a set are (a letter of either case, say,
    // under (?i)), among sets of one score. Runs keep to their order.
    int letters = 0;
};

std::vector<Choice> choices_of(const std::vector<Piece>& pieces) {
    std::vector<Choice> choices;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const Atom& a = pieces[k].atom();
        if (a.one_char && !a.one_byte) {
            // One character: its first bytes, each byte leading characters
            // beyond ASCII counting as rare.
            const ByteSet first = a.ascii | a.leads;
            if (first.count() > kMostFirstBytes) continue;
            choices.push_back({k, k, commonness_of(first), true, summed_over<letter_frequency>(first)});
            continue;
        }
        if (!a.one_byte) continue;
        if (a.bytes.count() > 1) {
            choices.push_back({k, k, commonness_of(a.bytes), false, summed_over<letter_frequency>(a.bytes)});
            continue;
        }
        Choice run{k, k, commonness(first_byte(a.bytes))};
        while (run.last + 1 < pieces.size() && pieces[run.last + 1].atom().one_byte &&
               pieces[run.last + 1].atom().bytes.count() == 1) {
            ++run.last;
            run.score = std::min(run.score, commonness(first_byte(pieces[run.last].atom().bytes)));
        }
        choices.push_back(run);
        k = run.last;
    }
    return choices;
}

// Rarer first; on a tie the longer run, then the set of rarer letters,
// then the later one.
bool rarer(const Choice& a, const Choice& b) {
    if (a.score != b.score) return a.score < b.score;
    if (a.last - a.first != b.last - b.first) return a.last - a.first > b.last - b.first;
    if (a.letters != b.letters) return a.letters < b.letters;
    return a.first > b.first;
}

// What the scan looks for where `c` stands.
std::unique_ptr<Required> matcher(const Choice& c, const std::vector<Piece>& pieces) {
    auto r = std::make_unique<Required>();
    const Atom first = pieces[c.first].atom();
    r->whole_char = c.whole_char;
    // A lead byte leads many characters the piece may not hold: a place
    // found by it is a poor place to search from. Such a piece only rules
    // out a text that lacks it.
    r->scannable = !c.whole_char;
    if (!c.whole_char && first.bytes.count() == 1) {
        for (std::size_t k = c.first; k <= c.last; ++k) r->run += static_cast<char>(first_byte(pieces[k].atom().bytes));
        const auto lead = static_cast<unsigned char>(r->run[0]);
        if (r->run.size() > 1)
            r->starts =
                ByteRanges::of([&](unsigned b) { return b == lead; }, 0xFF, static_cast<unsigned char>(r->run[1]));
        else
            r->starts = ByteRanges::of([&](unsigned b) { return b == lead; }, 0xFF);
    } else {
        const ByteSet set = c.whole_char ? first.ascii | first.leads : first.bytes;
        for (unsigned b = 0; b < 256; ++b) r->bytes[b] = set[b];
        r->starts = ByteRanges::of([&](unsigned b) { return set[b]; }, 0xFF);
    }
    r->size = c.last - c.first + 1;
    return r;
}

// A scannable branch's pieces: the rarest, the first and the last.
constexpr std::size_t kScannedPieces = 3;

// Character pieces a scannable branch also looks for, when its piece
// crowds, for the one the rest of the text may lack.
constexpr std::size_t kCountedCharacters = 2;

// A branch's required pieces, for the scan: the rarest by what text people
// write first, then the first and the last in the branch, then up to
// kCountedCharacters character pieces, which only rule a text out. Each text
// takes the one it holds least of. Empty where no piece can be scanned for.
Branch required_pieces(std::string_view pattern, const std::vector<Piece>& pieces, std::int64_t max_mem) {
    std::vector<Choice> choices = choices_of(pieces), characters;
    std::erase_if(choices, [&](const Choice& c) {
        if (c.whole_char) characters.push_back(c);
        return c.whole_char;
    });
    Branch out;
    if (choices.empty()) return out;
    const Choice* best = &*std::min_element(choices.begin(), choices.end(), rarer);
    std::vector<const Choice*> picked{best};
    for (const Choice* c : {&choices.front(), &choices.back()})
        if (std::find(picked.begin(), picked.end(), c) == picked.end()) picked.push_back(c);

    // The longest stretch up to and with each piece.
    std::vector<std::uint64_t> reach(pieces.size());
    for (std::size_t k = 0; k < pieces.size(); ++k)
        reach[k] = plus(k > 0 ? reach[k - 1] : 0, pieces[k].atom().max_bytes);
    for (const Choice* c : picked) {
        auto r = matcher(*c, pieces);
        r->before_max = reach[c->last];
        r->after_max = reach.back() - r->before_max;
        // Up to and with the piece, so that what stands before it reads the
        // piece's bytes after it.
        if (c->first > 0) r->before_text = "(?:" + pieces_text(pattern, pieces, 0, c->last + 1) + ")\\z";
        if (c->last + 1 < pieces.size()) r->after_text = pieces_text(pattern, pieces, c->last + 1, pieces.size());
        r->max_mem = max_mem;
        // Neighbouring steps alike are one: the checks read the same
        // characters (`(?i)` and 20,000 letters is one step, not 20,000).
        // False where the checks end, at a piece not one character.
        auto add_step = [&](std::vector<Neighbours>& steps, std::size_t k, std::size_t before) {
            const Piece& p = pieces[k];
            const Piece* alike = steps.empty() ? nullptr : &pieces[before];
            if (alike && p.min_copies > 0 && p.base.one_char && p.base.ascii == alike->base.ascii &&
                p.base.beyond == alike->base.beyond) {
                steps.back().count = plus(steps.back().count, p.min_copies);
                return true;
            }
            const auto n = Neighbours::of(p);
            if (n) steps.push_back(*n);
            return n.has_value();
        };
        for (std::size_t k = c->first; k-- > 0;)
            if (!add_step(r->before_steps, k, k + 1) || pieces[k].min_copies != pieces[k].max_copies) break;
        for (std::size_t k = c->last + 1; k < pieces.size(); ++k)
            if (!add_step(r->after_steps, k, k - 1) || pieces[k].min_copies != pieces[k].max_copies) break;
        out.push_back(std::move(r));
    }
    std::sort(characters.begin(), characters.end(), rarer);
    for (std::size_t k = 0; k < characters.size() && k < kCountedCharacters; ++k)
        out.push_back(matcher(characters[k], pieces));
    return out;
}

// Pieces every match of a branch holds, wherever they stand, the rarest
// first, and on a tie the later (often past an unbounded part): a text that
// lacks one holds no match of the branch. A search that runs the engine over
// the whole text looks for these first (Impl::present).
constexpr std::size_t kPresencePieces = 4;

Branch presence_pieces(const std::vector<Piece>& pieces) {
    std::vector<Choice> choices = choices_of(pieces);
    std::sort(choices.begin(), choices.end(), [](const Choice& a, const Choice& b) {
        return a.score != b.score ? a.score < b.score : a.first > b.first;
    });
    Branch out;
    for (std::size_t k = 0; k < choices.size() && k < kPresencePieces; ++k) out.push_back(matcher(choices[k], pieces));
    return out;
}

// How much the checks of neighbours may read for each byte of the text, at
// least: a check costs a comparison a byte, where an unanchored search of a
// text that keeps its automaton meeting new states costs RE2's simulation of
// the pattern, which walks up to its whole program at each byte (a tenth of
// a nanosecond an instruction, where a check reads a byte in about a
// nanosecond). So places with fixed neighbours may crowd until the checks
// have read kCheckedPerByte times the text, or an eighth of the program's
// size times the text if that is more, before the unanchored search is the
// cheaper.
constexpr std::size_t kCheckedPerByte = 32;
constexpr std::size_t kInstructionsPerCheckedByte = 8;

std::size_t checks_per_byte(const RE2& whole) {
    return std::max<std::size_t>(
        kCheckedPerByte, static_cast<std::size_t>(std::max(whole.ProgramSize(), 0)) / kInstructionsPerCheckedByte);
}

// A branch scans for its preferred piece (the rarest in text people write)
// until it has met more than kLeastPlaces places and more than one every
// kBytesPerPlace bytes; only then does counting the branch's pieces over the
// rest of the text cost less than the places it could spare.
constexpr std::size_t kLeastPlaces = 16;
constexpr std::size_t kBytesPerPlace = 64;

// Anchored searches in a cluster may go on past the cluster's span while
// they have been handed no more than this share of the stretch the
// unanchored search would take: where places crowd from the start of the
// text, their stretches are short, and the first of them may hold a match
// that the unanchored search, handed all of it, would be slow to report.
constexpr std::size_t kProbeShare = 32;

// Branches past this many take the plain search: each costs a scan for its
// piece.
constexpr std::size_t kMaxBranches = 8;

// How much of the rest of a text suggests the order in which its pieces are
// counted.
constexpr std::size_t kSample = 4096;

// One branch's way through the text: the piece it scans for, where that
// piece next stands, and from where matches are still to be found.
// (No member initialisers: a scan keeps room for kMaxBranches lanes and fills
// only those it uses.)
struct Lane {
    const Branch* branch;
    const Required* piece;
    std::size_t at;     // the next place, or npos
    bool checked;       // the neighbours at `at` fit
    std::size_t floor;  // no match left to find starts before this
    std::size_t met;    // places met since `floor`
    bool counted;       // the piece was chosen by counting: no second choice
    bool vetted;        // the branch's other pieces were looked for from `floor` on

    std::pair<std::size_t, std::size_t> window(const char* d, std::size_t n, std::size_t q) const {
        return piece->window(d, n, q, floor);
    }
};

// The scan over the places where each branch's piece stands, in the order
// of the stretches around them (one order within a branch, merged across
// branches). A place whose neighbours cannot be what a match needs is passed
// over: no match holds the piece there. The stretches of the others form
// clusters where they overlap. Within a cluster the engine searches around
// each place, anchored, while what it was handed there stays within the
// cluster's span, or within a thirty-second of the stretch the unanchored search
// would take (the cluster then holds that stretch); past that, one
// unanchored search of the whole pattern covers the rest of the cluster. The
// engine is so handed at most twice what each cluster holds, and the
// clusters do not overlap: at most twice the text in all. Once the checks of
// neighbours have read their share of the text (checks_per_byte), one
// unanchored search takes the rest of it, within the same bound.
class Scan {
public:
    Scan(std::string_view text, const RE2& whole, std::size_t checks_per_byte, PatternSearch::Trace& trace)
        : d_(text.data()),
          n_(text.size()),
          text_(text),
          whole_(whole),
          trace_(trace),
          checks_allowed_(checks_per_byte * text.size()) {
        trace_.checks_allowed = checks_allowed_;
    }

    // Whether the text matches; nullopt where a piece's engines cannot be
    // built, and the plain search must decide.
    std::optional<bool> run(const std::vector<Branch>& branches) {
        for (const Branch& branch : branches) {
            const Required* piece = branch.front().get();
            const std::size_t at = piece->next(d_, n_, 0);
            if (at == npos) continue;  // the text lacks the piece: no match of the branch
            lanes_[lanes_in_use_++] = Lane{&branch, piece, at, false, 0, 0, false, branch.size() == 1};
        }
        return scan();
    }

private:
    static constexpr std::size_t npos = std::string_view::npos;

    struct Cluster {
        std::size_t lo = 0, hi = 0;
        std::size_t reach = 0;          // where the cluster ends at least, once worked out (else 0)
        std::size_t anchored = 0;       // bytes the anchored searches were handed
        std::size_t plain_from = npos;  // where the unanchored search begins, once it takes over
        std::size_t end() const { return std::max(hi, reach); }
    };

    std::optional<bool> scan() {
        for (;;) {
            Lane* lane = nullptr;
            std::size_t lo = 0, hi = 0;
            for (std::size_t k = 0; k < lanes_in_use_; ++k) {
                Lane& l = lanes_[k];
                if (l.at == npos) continue;
                const auto [wl, wh] = l.window(d_, n_, l.at);
                if (!lane || wl < lo) std::tie(lane, lo, hi) = std::tuple(&l, wl, wh);
            }
            if (!lane) break;
            if (cluster_ && lo > cluster_->end()) {
                if (close(*cluster_)) return true;
                cluster_.reset();
            }
            if (cluster_ && cluster_->plain_from != npos) {
                ++trace_.candidates;
                cluster_->hi = std::max(cluster_->hi, hi);
                lane->at = lane->piece->next(d_, n_, lane->at + 1);
                lane->checked = false;
                grow(*cluster_);
                continue;
            }
            if (!lane->checked) {
                if (!advance(*lane)) return hand_over();
                continue;  // the lane's next place may now stand past another's
            }
            if (!lane->vetted && !vet(*lane)) continue;
            // The piece's engines are built when first needed.
            if (!lane->piece->ready()) return std::nullopt;
            const std::size_t q = lane->at;
            lane->checked = false;
            if (!cluster_) cluster_ = Cluster{lo, hi};
            Cluster& c = *cluster_;
            c.hi = std::max(c.hi, hi);
            if (c.anchored + (hi - lo) > allowed(c) && c.reach == 0) c.reach = extent(c.hi);
            if (c.anchored + (hi - lo) > allowed(c)) {
                lane->at = lane->piece->next(d_, n_, q + 1);
                c.plain_from = lo;
                grow(c);
                continue;
            }
            const std::size_t handed = trace_.engine_bytes;
            if (lane->piece->matches_at(text_, q, lane->floor, trace_)) return true;
            c.anchored += trace_.engine_bytes - handed;
            // The next place is looked for only once this one holds no match.
            lane->at = lane->piece->next(d_, n_, q + 1);
        }
        return cluster_ && close(*cluster_);
    }

    // What the anchored searches of a cluster may be handed.
    static std::size_t allowed(const Cluster& c) {
        return std::max(c.hi - c.lo, c.reach > c.lo ? (c.reach - c.lo) / kProbeShare : 0);
    }

    // Moves the lane to its next place whose neighbours fit, passing over
    // the others; false when the checks have read all they may, and the
    // place at the lane is left unchecked. Where the lane's piece turns out
    // to crowd, its pieces are counted over the rest of the text, and the
    // rarest taken from there on.
    bool advance(Lane& lane) {
        std::size_t q = lane.at;
        while (q != npos) {
            ++trace_.candidates;
            ++lane.met;
            if (!lane.counted && lane.met > kLeastPlaces && lane.branch->size() > 1 &&
                lane.met > kLeastPlaces + (q - lane.floor) / kBytesPerPlace) {
                lane.at = q;
                choose_again(lane, lane.window(d_, n_, q).first);
                q = lane.at;
                continue;
            }
            if (trace_.checked_bytes > checks_allowed_) {
                lane.at = q;
                return false;
            }
            if (lane.piece->fits(d_, n_, q, trace_.checked_bytes)) {
                lane.at = q;
                lane.checked = true;
                return true;
            }
            q = lane.piece->next(d_, n_, q + 1);
        }
        lane.at = npos;
        return true;
    }

    // The lane's piece stands often: from `from` on, where every match of
    // the branch still to be found starts, it takes the piece the rest of
    // the text holds least of (the one it has on a tie); none, where one is
    // missing there. A piece that only rules a text out is looked for until
    // it is found; the others are counted in the order the first 4 KiB of
    // the rest suggest, each count stopping once it passes the fewest.
    void choose_again(Lane& lane, std::size_t from) {
        lane.counted = true;
        lane.vetted = true;
        lane.checked = false;
        lane.met = 0;
        lane.floor = from;
        for (const auto& r : *lane.branch) {
            if (!r->scannable && r->next(d_, n_, from) == npos) {
                lane.at = npos;
                return;
            }
        }
        const std::string_view rest = text_.substr(from);
        std::array<std::pair<std::size_t, const Required*>, kScannedPieces> order;
        std::size_t pieces = 0;
        for (const auto& r : *lane.branch) {
            if (!r->scannable) continue;
            order[pieces++] = {rest.size() > kSample ? r->count(rest.substr(0, kSample), kSample) : 0, r.get()};
        }
        // A few pieces at most: an insertion sort keeps ties in the branch's
        // order and, unlike std::stable_sort, borrows no buffer from the heap.
        for (std::size_t k = 1; k < pieces; ++k) {
            const auto moved = order[k];
            std::size_t j = k;
            for (; j > 0 && moved.first < order[j - 1].first; --j) order[j] = order[j - 1];
            order[j] = moved;
        }
        const Required* best = nullptr;
        std::size_t fewest = npos;
        for (std::size_t k = 0; k < pieces && fewest != 0; ++k) {
            const Required* r = order[k].second;
            const std::size_t count = r->count(rest, fewest == npos ? rest.size() : fewest);
            if (count < fewest || (r == lane.piece && count == fewest)) {
                best = r;
                fewest = count;
            }
        }
        if (fewest == 0) {
            lane.at = npos;
        } else if (best != lane.piece) {
            lane.piece = best;
            lane.at = best->next(d_, n_, from);
        }  // else it goes on from the place it stands at
    }

    // Before the engine first runs for a branch, its other pieces are each
    // looked for once from the lane's floor on, until found: one missing
    // there rules the branch out, at the cost of a scan, where the engine
    // would have searched around every place. False when it did.
    bool vet(Lane& lane) {
        lane.vetted = true;
        for (const auto& r : *lane.branch) {
            if (r.get() != lane.piece && r->next(d_, n_, lane.floor) == npos) {
                lane.at = npos;
                return false;
            }
        }
        return true;
    }

    // Once the checks have read their share, one unanchored search takes
    // the rest of the text, from the first stretch still to be searched.
    bool hand_over() {
        std::size_t from = npos;
        for (std::size_t k = 0; k < lanes_in_use_; ++k)
            if (lanes_[k].at != npos) from = std::min(from, lanes_[k].window(d_, n_, lanes_[k].at).first);
        if (cluster_ && cluster_->plain_from != npos) from = std::min(from, cluster_->plain_from);
        if (from == npos) return cluster_ && close(*cluster_);
        Cluster c = cluster_.value_or(Cluster{from, n_});
        c.hi = n_;
        c.plain_from = from;
        return close(c);
    }

    // Where a cluster whose stretches reach `hi` ends, were every place
    // still ahead that lies within it to join: the stretch an unanchored
    // search of it would be handed. It looks back from the farthest place
    // that could join, reading each byte about twice.
    std::size_t extent(std::size_t hi) const {
        for (bool grew = true; grew;) {
            grew = false;
            for (std::size_t k = 0; k < lanes_in_use_; ++k) {
                const Lane& l = lanes_[k];
                if (l.at == npos || l.window(d_, n_, l.at).first > hi) continue;
                const std::size_t q = farthest_within(l, hi);
                const std::size_t reaches = l.window(d_, n_, q).second;
                if (reaches > hi) {
                    hi = reaches;
                    grew = true;
                }
            }
        }
        return hi;
    }

    // The lane's last place from its next one on whose stretch starts by `hi`.
    std::size_t farthest_within(const Lane& l, std::size_t hi) const {
        const Required& r = *l.piece;
        // The last place whose stretch starts by hi: end - before_max <= hi.
        const std::size_t reach = std::min<std::uint64_t>(n_, plus(hi, r.before_max)) - r.size + 1;
        const std::size_t farthest = r.last(d_, n_, l.at + 1, reach);
        return farthest == npos ? l.at : farthest;
    }

    // Once the unanchored search has taken over a cluster, the cluster takes
    // in every place whose stretch starts within it; rather than visit each,
    // the scan looks back from the farthest place that could still join. It
    // reads each byte at most twice.
    void grow(Cluster& c) {
        for (bool grew = true; grew;) {
            grew = false;
            for (std::size_t k = 0; k < lanes_in_use_; ++k) {
                Lane& l = lanes_[k];
                if (l.at == npos || l.window(d_, n_, l.at).first > c.hi) continue;
                const std::size_t q = farthest_within(l, c.hi);
                trace_.candidates += q == l.at ? 1 : 2;
                c.hi = std::max(c.hi, l.window(d_, n_, q).second);
                l.at = l.piece->next(d_, n_, q + 1);
                l.checked = false;
                grew = true;
            }
        }
    }

    // The cluster's unanchored search, when it took over.
    bool close(const Cluster& c) {
        if (c.plain_from == npos) return false;
        trace_.engine_bytes += c.hi - c.plain_from;
        trace_.plain_bytes += c.hi - c.plain_from;
        return whole_.Match(re2::StringPiece(d_, n_), c.plain_from, c.hi, RE2::UNANCHORED, nullptr, 0);
    }

    const char* const d_;
    const std::size_t n_;
    const std::string_view text_;
    const RE2& whole_;
    PatternSearch::Trace& trace_;
    const std::size_t checks_allowed_;
    Lane lanes_[kMaxBranches];
    std::size_t lanes_in_use_ = 0;
    std::optional<Cluster> cluster_;
};

}  // namespace pattern_search_internals

struct PatternSearch::Impl {
    std::unique_ptr<const RE2> whole;
    // Only when `whole` does not fit the budget: a one-pattern set needs no
    // room for RE2's bookkeeping of where a match lies.
    std::unique_ptr<RE2::Set> set;
    bool anchored = false;
    std::uint64_t longest = pattern_search_internals::kUnbounded;
    bool literal = false;  // the pattern is found where `branches[0][0]->run` is
    // For the scan: each top-level branch's required pieces, none empty,
    // the one rarest in text people write first.
    std::vector<pattern_search_internals::Branch> branches;
    std::size_t checks_per_byte = pattern_search_internals::kCheckedPerByte;
    // Where the pattern takes no scan: for each top-level branch, pieces
    // every match of it holds (see present()).
    std::vector<pattern_search_internals::Branch> presence;

    // False when each branch has a piece the text lacks. Each branch looks
    // for its first piece in all the text, and for the others only while
    // what they read stays within the text's length: one pass more than
    // the plain search at most, for a branch that holds them.
    bool present(std::string_view text) const {
        for (const auto& branch : presence) {
            bool lacks = false;
            std::size_t budget = text.size();
            for (std::size_t k = 0; k < branch.size() && !lacks; ++k) {
                const std::size_t reach = k == 0 ? text.size() : budget;
                const std::size_t at = branch[k]->next(text.data(), reach, 0);
                if (at == std::string_view::npos) {
                    lacks = reach == text.size();
                    break;  // missing, or not within what may still be read
                }
                if (k > 0) budget -= at;
            }
            if (!lacks) return true;
        }
        return presence.empty();
    }
};

namespace pattern_search_internals {

// Whether every match ends where the text ends: the branch's last piece is
// `$` outside (?m), or `\z`, also within groups, as RE2 finds it, which then
// searches such a pattern backwards from the end of the text.
bool ends_at_end(const std::vector<Piece>& pieces) {
    const std::vector<Piece>* within = &pieces;
    for (int depth = 0; depth < 4 && !within->empty(); ++depth) {
        const Piece& last = within->back();
        if (last.min_copies != 1 || last.max_copies != 1) return false;
        if (last.base.end_of_text) return true;
        if (!last.inner) return false;
        within = last.inner.get();
    }
    return false;
}

}  // namespace pattern_search_internals

std::variant<PatternSearch, PatternSearch::Failure> PatternSearch::build(std::string_view pattern,
                                                                         bool anchored_at_start, std::int64_t max_mem) {
    using namespace pattern_search_internals;
    auto impl = std::make_shared<Impl>();
    impl->anchored = anchored_at_start;
    const re2::StringPiece text(pattern.data(), pattern.size());
    impl->whole = std::make_unique<const RE2>(text, pattern_engine_options(max_mem));
    if (!impl->whole->ok()) {
        if (impl->whole->error_code() != RE2::ErrorPatternTooLarge) return Failure::Unparsed;
        impl->whole.reset();
        impl->set = std::make_unique<RE2::Set>(pattern_engine_options(max_mem),
                                               anchored_at_start ? RE2::ANCHOR_START : RE2::UNANCHORED);
        if (impl->set->Add(text, nullptr) < 0) return Failure::Unparsed;
        if (!impl->set->Compile()) return Failure::TooLarge;
    }

    std::vector<std::vector<Piece>> branches;
    std::uint64_t longest = 0;
    if (!Reader(pattern).read(longest, branches)) return PatternSearch(std::move(impl));
    impl->longest = longest;
    // Anchored at either end, one search reads no further than it must.
    if (anchored_at_start || branches.size() > kMaxBranches) return PatternSearch(std::move(impl));
    if (impl->whole && branches.size() == 1 && ends_at_end(branches.front())) return PatternSearch(std::move(impl));
    bool scannable = impl->whole != nullptr;
    for (std::vector<Piece>& pieces : branches) {
        trim_ends(pattern, pieces);
        if (!scannable) continue;
        std::uint64_t bound = 0;
        for (const Piece& p : pieces) bound = plus(bound, p.atom().max_bytes);
        // A branch without a bounded stretch around a piece leaves the whole
        // pattern to the plain search.
        Branch required = bound == kUnbounded ? Branch{} : required_pieces(pattern, pieces, max_mem);
        scannable = !required.empty();
        impl->literal = branches.size() == 1 && required.size() == 1 && required.front()->size == pieces.size() &&
                        !required.front()->run.empty();
        impl->branches.push_back(std::move(required));
    }
    if (scannable) {
        impl->checks_per_byte = checks_per_byte(*impl->whole);
    } else {
        impl->branches.clear();
        impl->literal = false;
        for (const std::vector<Piece>& pieces : branches) impl->presence.push_back(presence_pieces(pieces));
    }
    return PatternSearch(std::move(impl));
}

bool PatternSearch::search(std::string_view text, Trace* trace) const {
    using namespace pattern_search_internals;
    Trace local;
    Trace& t = trace ? *trace : local;
    t = Trace{};
    const Impl& m = *impl_;
    const re2::StringPiece all(text.data(), text.size());
    if (m.set) {
        // Once built, the set's automaton always has room to go on; should
        // it still report a failure, the text counts as not matching, so
        // nothing passes unchecked.
        t.path = Path::Set;
        if (text.size() > kShortText && !m.present(text)) return false;
        t.engine_bytes = text.size();
        RE2::Set::ErrorInfo error{};
        return m.set->Match(all, nullptr, &error) && error.kind == RE2::Set::kNoError;
    }
    if (m.literal) {
        t.path = Path::Literal;
        const std::string& run = m.branches.front().front()->run;
        // The place of the run's first byte is tried first: memmem prepares
        // a long run before it looks anywhere, which costs more than one
        // comparison where the run stands at once.
        const void* first = std::memchr(text.data(), run[0], text.size());
        if (!first) return false;
        const auto at = static_cast<std::size_t>(static_cast<const char*>(first) - text.data());
        if (text.size() - at >= run.size() && std::memcmp(text.data() + at, run.data(), run.size()) == 0) return true;
        return memmem(text.data() + at, text.size() - at, run.data(), run.size()) != nullptr;
    }
    const RE2::Anchor anchor = m.anchored ? RE2::ANCHOR_START : RE2::UNANCHORED;
    if (text.size() <= kShortText) {
        t.path = Path::Short;
        t.engine_bytes = text.size();
        return m.whole->Match(all, 0, text.size(), anchor, nullptr, 0);
    }
    if (m.anchored) {
        // No match reaches past the longest one from the start.
        t.path = Path::Anchored;
        t.engine_bytes = std::min<std::uint64_t>(text.size(), m.longest);
        return m.whole->Match(all, 0, t.engine_bytes, anchor, nullptr, 0);
    }
    if (!m.branches.empty()) {
        t.path = Path::Pieces;
        if (const auto found = Scan(text, *m.whole, m.checks_per_byte, t).run(m.branches)) return *found;
        t = Trace{};
    }
    t.path = Path::Plain;
    if (!m.present(text)) return false;
    t.engine_bytes = text.size();
    return m.whole->Match(all, 0, text.size(), RE2::UNANCHORED, nullptr, 0);
}

std::optional<std::uint64_t> PatternSearch::longest_match() const {
    using pattern_search_internals::kUnbounded;
    if (impl_->longest == kUnbounded) return std::nullopt;
    return impl_->longest;
}

std::optional<std::uint64_t> PatternSearch::reach() const {
    const auto longest = longest_match();
    if (!impl_->anchored || !longest) return std::nullopt;
    return *longest + 1;
}

}  // namespace qelt
