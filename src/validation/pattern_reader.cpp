#include "validation/pattern_reader.hpp"

#include <algorithm>
#include <cstring>

#include "core/text.hpp"
#include "validation/case_folding.hpp"
#include "validation/pattern_syntax.hpp"

namespace qelt::pattern_search_internals {

Atom spanning(std::uint64_t max_bytes) {
    Atom a;
    a.max_bytes = max_bytes;
    return a;
}

std::uint64_t longest_of(const Pieces& pieces) {
    std::uint64_t n = 0;
    for (const Piece& p : pieces) n = plus(n, p.atom().max_bytes);
    return n;
}

namespace {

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

Atom one_byte_of(const ByteSet& bytes) {
    Atom a;
    a.max_bytes = 1;
    a.one_byte = a.one_char = true;
    a.bytes = a.ascii = bytes;
    return a;
}


bool is_ascii_letter(std::uint32_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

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
    Atom a = byte_class(b, leads, flags);
    a.literal = true;
    return a;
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
    bool read(std::uint64_t& longest, std::vector<Pieces>& branches) {
        unsigned flags = 0;
        return alternation(flags, longest, &branches) && i_ == p_.size();
    }

private:
    bool at_end() const { return i_ >= p_.size(); }
    char peek(std::size_t k = 0) const { return i_ + k < p_.size() ? p_[i_ + k] : '\0'; }

    static std::uint64_t sum(const Pieces& pieces) { return longest_of(pieces); }

    // Alternatives up to a ')' or the end, into `branches` when asked for.
    // A flag group changes `flags` up to the end of the enclosing group,
    // across '|'.
    bool alternation(unsigned& flags, std::uint64_t& longest, std::vector<Pieces>* branches) {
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
                out.start_of_text = peek() == '^' && !(flags & kMultiLine);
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
        std::vector<Pieces> branches;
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
                out.start_of_text = d == 'A';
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
                out.literal = characters > 0;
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

}  // namespace

std::optional<ReadPattern> read_pattern(std::string_view pattern) {
    ReadPattern out;
    if (!Reader(pattern).read(out.longest, out.branches)) return std::nullopt;
    return out;
}

// Pieces `from` to `to` (exclusive) as a pattern of their own, each under the
// flags in force where it stood. Pieces that stand next to each other in the
// pattern under the same flags share a group, so that a run of letters is
// about as long as in the pattern; others get one each, since their texts
// side by side could read as something else (`(?:\0)7` is no `\07`).
std::string pieces_text(std::string_view pattern, const Pieces& pieces, std::size_t from, std::size_t to) {
    std::string out;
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
        // An empty group stays where the pattern has one: RE2 merges
        // neighbouring repetitions of one character into one, whose optional
        // copies cost it their square to build, and a pattern whose copies
        // would cost too much keeps them apart so (unicode_pattern.cpp). Where
        // the pattern has none, neither does a part of it: RE2 searches a
        // merged repetition far faster than many side by side.
        if (p.apart && k != from) out += "(?:)";
        if (p.text.empty())
            out.append(pattern.substr(p.begin, p.end - p.begin));
        else
            out += p.text;
    }
    if (to > from) out += ')';
    return out;
}

// Copies `pieces` to `out`, each group of one branch that is not repeated
// taken apart into its own pieces, so that what it holds can be required and
// trimmed too; `opened` when there was one.
void open_groups(const Pieces& pieces, Pieces& out, bool& opened, bool& apart) {
    for (const Piece& p : pieces) {
        if (p.inner && p.min_copies == 1 && p.max_copies == 1) {
            opened = true;
            // An empty group keeps the pieces on either side apart.
            apart = apart || p.inner->empty();
            open_groups(*p.inner, out, opened, apart);
        } else {
            out.push_back(p);
            out.back().apart = out.back().apart || apart;
            apart = false;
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
void trim_ends(std::string_view pattern, Pieces& pieces) {
    auto opened_groups = [&] {
        // Copied only where a group opens: a pattern may be thousands of pieces.
        if (std::none_of(pieces.begin(), pieces.end(),
                         [](const Piece& p) { return p.inner && p.min_copies == 1 && p.max_copies == 1; }))
            return false;
        bool opened = false, apart = false;
        Pieces out;
        out.reserve(pieces.size());
        open_groups(pieces, out, opened, apart);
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

// The piece at one end of a branch, looked for within groups of one branch
// that stand once: nullptr where that end may be something else.
template <bool Last>
const Piece* end_piece(const Pieces& pieces) {
    const Pieces* within = &pieces;
    for (;;) {
        if (within->empty()) return nullptr;
        const Piece& p = Last ? within->back() : within->front();
        if (p.min_copies != 1 || p.max_copies != 1 || !p.inner) return &p;
        within = p.inner.get();
    }
}

bool ends_at_end(const Pieces& pieces) {
    const Piece* last = end_piece<true>(pieces);
    return last && last->min_copies == 1 && last->max_copies == 1 && last->base.end_of_text;
}

bool starts_at_start(const Pieces& pieces) {
    const Piece* first = end_piece<false>(pieces);
    return first && first->min_copies == 1 && first->max_copies == 1 && first->base.start_of_text;
}

const Piece* first_piece(const Pieces& pieces) { return end_piece<false>(pieces); }

}  // namespace qelt::pattern_search_internals
