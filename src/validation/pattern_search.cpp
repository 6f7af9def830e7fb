#include "validation/pattern_search.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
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
    bool quoted = false;  // \Q..\E of more than one character: a repetition takes its last one only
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
    Atom a{4, false, {}, true, ascii, true};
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

Atom one_byte_of(const ByteSet& bytes) { return Atom{1, true, bytes, true, bytes, false}; }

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
                ++i_;
                out = kZeroWidth;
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
                const std::size_t close = name_end(i_ + 2);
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

    // Where the first ":]" from `from` on stands, which ends a named class.
    // Found again only once the reader passes it: a bracket of thousands of
    // "[:" must not look to the end for each.
    std::size_t name_end(std::size_t from) {
        if (!name_end_searched_ || (name_end_ != std::string_view::npos && name_end_ < from)) {
            name_end_ = p_.find(":]", from);
            name_end_searched_ = true;
        }
        return name_end_;
    }
    std::size_t name_end_ = std::string_view::npos;
    bool name_end_searched_ = false;
};

// How common a byte is in text people write, roughly: the scan looks for
// the rarest piece.
int commonness(unsigned c) {
    if (c == ' ' || (c >= 'a' && c <= 'z')) return 8;
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return 4;
    if (c != 0 && std::strchr(".,-_/:;'\"()=\n\t", static_cast<int>(c))) return 2;
    return 1;
}

// The commonness of each byte of a set, summed, a byte of the set at a time
// (a pattern may be thousands of pieces, a byte or two each).
int commonness_of(const ByteSet& set) {
    static const std::array<int, 256> of = [] {
        std::array<int, 256> t{};
        for (unsigned c = 0; c < 256; ++c) t[c] = commonness(c);
        return t;
    }();
    int score = 0;
    for (std::size_t c = set._Find_first(); c < set.size(); c = set._Find_next(c)) score += of[c];
    return score;
}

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

// Characters that must stand beside a required piece, checked without the
// engine: `count` of them, each an ASCII byte of `ascii` or, when `beyond`,
// a character past ASCII. Where the text is ill-formed the engine decides.
struct Neighbours {
    std::array<bool, 128> ascii{};
    bool beyond = false;
    std::uint64_t count = 0;

    static std::optional<Neighbours> of(const Piece& p) {
        if (!p.base.one_char || p.min_copies == 0) return std::nullopt;
        Neighbours n;
        for (unsigned c = 0; c < 0x80; ++c) n.ascii[c] = p.base.ascii[c];
        n.beyond = p.base.beyond;
        n.count = p.min_copies;
        return n;
    }
};

// False when the characters before `pos` cannot be those `steps` need,
// nearest first. `pos` is left where the check stopped.
bool fits_before(const std::vector<Neighbours>& steps, const char* d, std::size_t& pos) {
    for (const Neighbours& step : steps) {
        for (std::uint64_t k = 0; k < step.count; ++k) {
            if (pos == 0) return false;
            const auto b = static_cast<unsigned char>(d[pos - 1]);
            if (b < 0x80) {
                if (!step.ascii[b]) return false;
                --pos;
                continue;
            }
            std::size_t j = pos - 1;
            while (j > 0 && pos - j < 4 && is_utf8_continuation(d[j])) --j;
            if (is_utf8_continuation(d[j]) || lead_length(d[j]) != pos - j) return true;
            if (!step.beyond) return false;
            pos = j;
        }
    }
    return true;
}

// False when the characters from `pos` on cannot be those `steps` need.
// `pos` is left where the check stopped.
bool fits_after(const std::vector<Neighbours>& steps, const char* d, std::size_t n, std::size_t& pos) {
    for (const Neighbours& step : steps) {
        for (std::uint64_t k = 0; k < step.count; ++k) {
            if (pos == n) return false;
            const auto b = static_cast<unsigned char>(d[pos]);
            if (b < 0x80) {
                if (!step.ascii[b]) return false;
                ++pos;
                continue;
            }
            const std::size_t length = lead_length(d[pos]);
            if (length == 0 || n - pos < length) return true;
            for (std::size_t i = 1; i < length; ++i)
                if (!is_utf8_continuation(d[pos + i])) return true;
            if (!step.beyond) return false;
            pos += length;
        }
    }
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
    std::vector<std::pair<unsigned, unsigned>> byte_ranges;  // `bytes` as ranges, for counting
    std::size_t size = 0;
    bool whole_char = false;
    std::string before_text, after_text;
    std::uint64_t before_max = 0, after_max = 0;
    std::int64_t max_mem = 0;
    // What stands next to the piece at fixed places, checked before the
    // engine runs.
    std::vector<Neighbours> before_steps, after_steps;

    mutable std::once_flag once;
    mutable std::unique_ptr<const RE2> before, after;
    mutable bool usable = false;

    bool ready() const {
        std::call_once(once, [this] {
            const RE2::Options options = pattern_engine_options(max_mem);
            if (!before_text.empty()) before = std::make_unique<const RE2>(before_text, options);
            if (!after_text.empty()) after = std::make_unique<const RE2>(after_text, options);
            usable = (!before || before->ok()) && (!after || after->ok());
        });
        return usable;
    }

    // Where the piece next starts, from `from` on, or npos.
    std::size_t next(const char* d, std::size_t n, std::size_t from) const {
        if (from >= n) return std::string_view::npos;
        const void* p = nullptr;
        if (run.size() == 1) {
            p = std::memchr(d + from, run[0], n - from);
        } else if (!run.empty()) {
            p = memmem(d + from, n - from, run.data(), run.size());
        } else {
            std::size_t q = from;
            while (q < n && (!bytes[static_cast<unsigned char>(d[q])] || end_at(d, n, q) == std::string_view::npos))
                ++q;
            return q < n ? q : std::string_view::npos;
        }
        return p ? static_cast<std::size_t>(static_cast<const char*>(p) - d) : std::string_view::npos;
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
    // where it is missing. Counting stops past `limit`.
    std::size_t count(std::string_view text, std::size_t limit) const {
        if (run.size() > 2 && !memmem(text.data(), text.size(), run.data(), run.size())) return 0;
        if (!run.empty()) {
            const auto b = static_cast<unsigned char>(run[0]);
            return count_starts(text, b, b, run.size() > 1 ? run[1] : std::optional<char>{}, limit);
        }
        // A set of a few ranges (digits, letters, leading bytes) a range at a time.
        std::size_t found = 0;
        if (byte_ranges.size() > 4) {
            for (std::size_t i = 0; i < text.size() && found <= limit; ++i)
                found += bytes[static_cast<unsigned char>(text[i])];
            return found;
        }
        for (const auto& [lo, hi] : byte_ranges)
            found += count_starts(text, lo, hi, std::nullopt, limit - std::min(limit, found));
        return found;
    }

    // The places where a byte from `lo` to `hi` stands, followed by `second`
    // when given, sixteen at a time: each lane of `lanes` counts down by one
    // where its place matches (a comparison gives -1), for at most 255 rounds
    // before it is summed.
    static std::size_t count_starts(std::string_view text, unsigned lo, unsigned hi, std::optional<char> second,
                                    std::size_t limit) {
        using Bytes = unsigned char __attribute__((vector_size(16)));
        const auto* d = reinterpret_cast<const unsigned char*>(text.data());
        const std::size_t n = text.size(), width = second ? 17 : 16;
        Bytes low, span, next_byte;
        for (auto k = 0; k < 16; ++k) {
            low[k] = static_cast<unsigned char>(lo);
            span[k] = static_cast<unsigned char>(hi - lo);
            next_byte[k] = static_cast<unsigned char>(second.value_or(0));
        }
        std::size_t found = 0, i = 0;
        while (n - i >= width && found <= limit) {
            Bytes lanes{};
            for (std::size_t round = 0; round < 255 && n - i >= width; ++round, i += 16) {
                Bytes here, after;
                std::memcpy(&here, d + i, 16);
                Bytes hit = reinterpret_cast<Bytes>(static_cast<Bytes>(here - low) <= span);
                if (second) {
                    std::memcpy(&after, d + i + 1, 16);
                    hit &= reinterpret_cast<Bytes>(after == next_byte);
                }
                lanes -= hit;
            }
            for (auto k = 0; k < 16; ++k) found += lanes[k];
        }
        for (; i < n && found <= limit; ++i)
            found +=
                d[i] - lo <= hi - lo && (!second || (i + 1 < n && d[i + 1] == static_cast<unsigned char>(*second)));
        return found;
    }

    // The stretch a match holding the piece at `q` lies in.
    std::pair<std::size_t, std::size_t> window(const char* d, std::size_t n, std::size_t q) const {
        const std::size_t end = end_at(d, n, q);
        return {end > before_max ? end - before_max : 0, n - end > after_max ? end + after_max : n};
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

    // Whether a match holds the piece at `q`, by the engine over the window.
    bool matches_at(std::string_view text, std::size_t q, PatternSearch::Trace& trace) const {
        const char* const d = text.data();
        const std::size_t n = text.size();
        const std::size_t end = end_at(d, n, q);
        const auto [start, stop] = window(d, n, q);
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

// A branch's required pieces: the rarest by what text people write first,
// then the first and the last in the branch. Each text takes the one it
// holds least of.
using Branch = std::vector<std::unique_ptr<Required>>;

Branch required_pieces(std::string_view pattern, const std::vector<Piece>& pieces, std::int64_t max_mem) {
    struct Choice {
        std::size_t first = 0, last = 0;
        int score = 0;
        bool whole_char = false;
    };
    std::vector<Choice> choices;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const Atom& a = pieces[k].atom();
        if (a.one_char && !a.one_byte) {
            // One character: its first bytes, each byte leading characters
            // beyond ASCII counting as rare.
            const ByteSet first = a.ascii | a.leads;
            if (first.count() > kMostFirstBytes) continue;
            choices.push_back({k, k, commonness_of(first), true});
            continue;
        }
        if (!a.one_byte) continue;
        if (a.bytes.count() > 1) {
            choices.push_back({k, k, commonness_of(a.bytes)});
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
    Branch out;
    if (choices.empty()) return out;
    // Rarest; on a tie the longer run, then the later one.
    const Choice* best = &choices.front();
    for (const Choice& c : choices)
        if (c.score < best->score || (c.score == best->score && c.last - c.first >= best->last - best->first))
            best = &c;
    std::vector<const Choice*> picked{best};
    for (const Choice* c : {&choices.front(), &choices.back()})
        if (std::find(picked.begin(), picked.end(), c) == picked.end()) picked.push_back(c);

    // The longest stretch up to and with each piece.
    std::vector<std::uint64_t> reach(pieces.size());
    for (std::size_t k = 0; k < pieces.size(); ++k)
        reach[k] = plus(k > 0 ? reach[k - 1] : 0, pieces[k].atom().max_bytes);
    for (const Choice* c : picked) {
        auto r = std::make_unique<Required>();
        r->before_max = reach[c->last];
        r->after_max = reach.back() - r->before_max;
        // Up to and with the piece, so that what stands before it reads the
        // piece's bytes after it; a character piece, whose first byte alone
        // was found, is checked there too.
        if (c->first > 0 || c->whole_char)
            r->before_text = "(?:" + pieces_text(pattern, pieces, 0, c->last + 1) + ")\\z";
        if (c->last + 1 < pieces.size()) r->after_text = pieces_text(pattern, pieces, c->last + 1, pieces.size());
        const Atom& first = pieces[c->first].atom();
        r->whole_char = c->whole_char;
        if (!c->whole_char && first.bytes.count() == 1) {
            for (std::size_t k = c->first; k <= c->last; ++k)
                r->run += static_cast<char>(first_byte(pieces[k].atom().bytes));
        } else {
            const ByteSet set = c->whole_char ? first.ascii | first.leads : first.bytes;
            for (unsigned b = 0; b < 256; ++b) {
                r->bytes[b] = set[b];
                if (!set[b]) continue;
                if (!r->byte_ranges.empty() && r->byte_ranges.back().second + 1 == b)
                    r->byte_ranges.back().second = b;
                else
                    r->byte_ranges.emplace_back(b, b);
            }
        }
        r->size = c->last - c->first + 1;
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
    return out;
}

// How much the checks of neighbours may read for each byte of the text.
// They cost a comparison a byte, where an unanchored search of a text that
// keeps its automaton meeting new states costs it a simulation of the
// pattern a byte: places with fixed neighbours can crowd a good deal before
// the unanchored search is the cheaper.
constexpr std::size_t kCheckedPerByte = 32;

// How much of a text suggests the order in which its pieces are counted.
constexpr std::size_t kSample = 4096;

// Branches past this many take the plain search: each costs a count of its
// pieces over the text.
constexpr std::size_t kMaxBranches = 8;

// The scan over the places where each branch's piece stands, in the order
// of the stretches around them (one order within a branch, merged across
// branches). A place whose neighbours cannot be what a match needs is passed
// over: no match holds the piece there. The stretches of the others form
// clusters where they overlap. Within a cluster the engine searches around
// each place, anchored, while what it was handed there stays within the
// cluster's span; past that, one unanchored search of the whole pattern
// covers the rest of the cluster. The engine is so handed at most twice each
// cluster's span, and the clusters do not overlap: at most twice the text in
// all. Once the checks of neighbours have read kCheckedPerByte times the
// text, one unanchored search takes the rest of it, within the same bound.
bool scan(const std::vector<const Required*>& pieces, const RE2& whole, std::string_view text,
          PatternSearch::Trace& trace) {
    const char* const d = text.data();
    const std::size_t n = text.size();
    constexpr std::size_t npos = std::string_view::npos;
    std::vector<std::size_t> at(pieces.size());
    for (std::size_t b = 0; b < pieces.size(); ++b) at[b] = pieces[b]->next(d, n, 0);

    struct Cluster {
        std::size_t lo = 0, hi = 0;
        std::size_t anchored = 0;       // bytes the anchored searches were handed
        std::size_t plain_from = npos;  // where the unanchored search begins, once it takes over
    };
    std::optional<Cluster> cluster;
    // Once the unanchored search has taken over a cluster, the cluster takes
    // in every place whose stretch starts within it; rather than visit each,
    // the scan looks back from the farthest place that could still join. It
    // reads each byte at most twice.
    auto grow = [&](Cluster& c) {
        for (bool grew = true; grew;) {
            grew = false;
            for (std::size_t k = 0; k < pieces.size(); ++k) {
                const Required& r = *pieces[k];
                if (at[k] == npos || r.window(d, n, at[k]).first > c.hi) continue;
                // The last place whose stretch starts by c.hi: end - before_max <= c.hi.
                const std::size_t reach = std::min<std::uint64_t>(n, plus(c.hi, r.before_max)) - r.size + 1;
                const std::size_t farthest = r.last(d, n, at[k] + 1, reach);
                const std::size_t q = farthest == npos ? at[k] : farthest;
                trace.candidates += q == at[k] ? 1 : 2;
                c.hi = std::max(c.hi, r.window(d, n, q).second);
                at[k] = r.next(d, n, q + 1);
                grew = true;
            }
        }
    };
    // The cluster's unanchored search, when it took over.
    auto close = [&](const Cluster& c) {
        if (c.plain_from == npos) return false;
        trace.engine_bytes += c.hi - c.plain_from;
        trace.plain_bytes += c.hi - c.plain_from;
        return whole.Match(re2::StringPiece(d, n), c.plain_from, c.hi, RE2::UNANCHORED, nullptr, 0);
    };
    for (;;) {
        std::size_t b = npos, lo = 0, hi = 0;
        if (pieces.size() == 1) {
            if (at[0] != npos) std::tie(b, lo, hi) = std::tuple_cat(std::tuple(0), pieces[0]->window(d, n, at[0]));
        } else {
            for (std::size_t k = 0; k < pieces.size(); ++k) {
                if (at[k] == npos) continue;
                const auto [l, h] = pieces[k]->window(d, n, at[k]);
                if (b == npos || l < lo) std::tie(b, lo, hi) = std::tuple(k, l, h);
            }
        }
        if (b == npos) break;
        const Required& r = *pieces[b];
        const std::size_t q = at[b];
        at[b] = r.next(d, n, q + 1);
        ++trace.candidates;
        if (cluster && lo > cluster->hi) {
            if (close(*cluster)) return true;
            cluster.reset();
        }
        if (cluster && cluster->plain_from != npos) {
            cluster->hi = std::max(cluster->hi, hi);
            grow(*cluster);
            continue;
        }
        const bool fit = r.fits(d, n, q, trace.checked_bytes);
        if (!fit) {
            if (trace.checked_bytes <= kCheckedPerByte * n) continue;
            if (!cluster) cluster = Cluster{lo, n};
            cluster->hi = n;
            cluster->plain_from = lo;
            return close(*cluster);
        }
        if (!cluster) cluster = Cluster{lo, hi};
        Cluster& c = *cluster;
        c.hi = std::max(c.hi, hi);
        if (c.anchored + (hi - lo) > c.hi - c.lo) {
            c.plain_from = lo;
            grow(c);
            continue;
        }
        const std::size_t handed = trace.engine_bytes;
        if (r.matches_at(text, q, trace)) return true;
        c.anchored += trace.engine_bytes - handed;
    }
    return cluster && close(*cluster);
}

}  // namespace pattern_search_internals

struct PatternSearch::Impl {
    std::unique_ptr<const RE2> whole;
    // Only when `whole` does not fit the budget: a one-pattern set needs no
    // room for RE2's bookkeeping of where a match lies.
    std::unique_ptr<RE2::Set> set;
    bool anchored = false;
    std::uint64_t longest = pattern_search_internals::kUnbounded;
    bool literal = false;  // the pattern is found where `branches[0][0]->run` is
    // For the scan: each top-level branch's required pieces, none empty.
    std::vector<pattern_search_internals::Branch> branches;
};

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
        return PatternSearch(std::move(impl));
    }

    std::vector<std::vector<Piece>> branches;
    std::uint64_t longest = 0;
    if (!Reader(pattern).read(longest, branches)) return PatternSearch(std::move(impl));
    impl->longest = longest;
    if (anchored_at_start || branches.size() > kMaxBranches) return PatternSearch(std::move(impl));
    for (std::vector<Piece>& pieces : branches) {
        trim_ends(pattern, pieces);
        std::uint64_t bound = 0;
        for (const Piece& p : pieces) bound = plus(bound, p.atom().max_bytes);
        Branch required = bound == kUnbounded ? Branch{} : required_pieces(pattern, pieces, max_mem);
        // A branch without a bounded stretch around a piece leaves the whole
        // pattern to the plain search.
        if (required.empty()) {
            impl->branches.clear();
            return PatternSearch(std::move(impl));
        }
        impl->literal = branches.size() == 1 && required.size() == 1 && required.front()->size == pieces.size() &&
                        !required.front()->run.empty();
        impl->branches.push_back(std::move(required));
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
        // Each branch scans for the piece the text holds least of; one the
        // text lacks rules its branch out.
        std::vector<const Required*> chosen;
        bool usable = true;
        for (const Branch& branch : m.branches) {
            // In a longer text, the one rarest in the first 4 KiB is counted
            // first, so that the counts of the others stop early where it is
            // rarest.
            std::vector<std::pair<std::size_t, const Required*>> order;
            for (const auto& r : branch)
                order.emplace_back(text.size() > kSample ? r->count(text.substr(0, kSample), kSample) : 0, r.get());
            std::stable_sort(order.begin(), order.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            const Required* best = nullptr;
            std::size_t fewest = text.size() + 1;
            for (const auto& [sampled, r] : order) {
                const std::size_t count = r->count(text, fewest);
                if (count < fewest) {
                    best = r;
                    fewest = count;
                }
                if (fewest == 0) break;  // the branch is ruled out
            }
            if (fewest == 0) continue;
            usable = usable && best->ready();
            chosen.push_back(best);
        }
        if (usable) {
            t.path = Path::Pieces;
            return scan(chosen, *m.whole, text, t);
        }
    }
    t.path = Path::Plain;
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
