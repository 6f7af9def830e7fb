#include "validation/piece_choice.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace qelt::pattern_search_internals {

namespace {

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

// A character piece may begin with at most this many bytes: one that may
// begin with nearly any stands nearly everywhere.
constexpr std::size_t kMostFirstBytes = 64;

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

std::vector<Choice> choices_of(const Pieces& pieces) {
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
std::unique_ptr<Required> matcher(const Choice& c, const Pieces& pieces) {
    auto r = std::make_unique<Required>();
    const Atom first = pieces[c.first].atom();
    r->find.whole_char = c.whole_char;
    // A lead byte leads many characters the piece may not hold: a place
    // found by it is a poor place to search from. Such a piece only rules
    // out a text that lacks it.
    r->scannable = !c.whole_char;
    if (!c.whole_char && first.bytes.count() == 1) {
        std::string& run = r->find.run;
        for (std::size_t k = c.first; k <= c.last; ++k) run += static_cast<char>(first_byte(pieces[k].atom().bytes));
        if (run.size() > 1) {
            // A run is looked for by the pair of its bytes rarest in text
            // people write, the later on a tie: a run that starts as the
            // text around it does (`abc0` in `abab...`) is then passed
            // over sixteen bytes at a time, not met at every other byte.
            const auto pair_commonness = [&](std::size_t k) {
                return commonness(static_cast<unsigned char>(run[k])) + commonness(static_cast<unsigned char>(run[k + 1]));
            };
            std::size_t at = 0;
            for (std::size_t j = 1; j + 1 < run.size(); ++j)
                if (pair_commonness(j) <= pair_commonness(at)) at = j;
            const auto lead = static_cast<unsigned char>(run[at]);
            r->find.pair_at = at;
            r->find.starts =
                ByteRanges::of([&](unsigned b) { return b == lead; }, 0xFF, static_cast<unsigned char>(run[at + 1]));
        } else {
            const auto lead = static_cast<unsigned char>(run[0]);
            r->find.starts = ByteRanges::of([&](unsigned b) { return b == lead; }, 0xFF);
        }
    } else {
        const ByteSet set = c.whole_char ? first.ascii | first.leads : first.bytes;
        for (unsigned b = 0; b < 256; ++b) r->find.bytes[b] = set[b];
        r->find.starts = ByteRanges::of([&](unsigned b) { return set[b]; }, 0xFF);
    }
    r->find.size = c.last - c.first + 1;
    r->find.price();
    return r;
}

}  // namespace

Branch required_pieces(std::string_view pattern, const Pieces& pieces, std::int64_t max_mem) {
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
        // What stands before the piece is searched backwards from it, where
        // RE2's reverse automaton meets few states: the stretch holds at most
        // one part of varying length. Past that (two stretches of
        // `.{0,1000}`, say) the states it meets multiply, a thousandfold and
        // more over a few kilobytes, while the forward automaton's do not:
        // the stretch is then searched forwards, for a match that ends with
        // the piece.
        if (c->first > 0) {
            std::size_t varying = 0;
            for (std::size_t k = 0; k < c->first; ++k) {
                const Piece& p = pieces[k];
                varying += p.min_copies != p.max_copies || (!p.base.one_char && p.base.max_bytes > 0);
            }
            r->forward_before = varying > 1;
            const std::string up_to = pieces_text(pattern, pieces, 0, c->last + 1);
            r->before_text = r->forward_before ? "\\C*(?:" + up_to + ")" : "(?:" + up_to + ")\\z";
        }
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

Branch presence_piece(const Pieces& pieces) {
    const std::vector<Choice> choices = choices_of(pieces);
    Branch out;
    if (choices.empty()) return out;
    const auto rarest = std::min_element(choices.begin(), choices.end(), [](const Choice& a, const Choice& b) {
        return a.score != b.score ? a.score < b.score : a.first > b.first;
    });
    out.push_back(matcher(*rarest, pieces));
    return out;
}

}  // namespace qelt::pattern_search_internals
