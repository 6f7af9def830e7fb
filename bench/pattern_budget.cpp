// What a pattern search costs beside the one plain RE2 search it stands in
// for: each row builds the searcher and an RE2 of the same pattern with the
// same engine options, times both over the same text in turns, and prints
// the medians and their ratio (search / plain), with the path the search
// took and why. A shortcut is worth keeping only where the ratio stays at or
// below about 2 whatever the text; rows where it wins show how much.
//
//     build/pattern_budget [--rounds N] [TEXT]    (TEXT keeps the rows whose label holds it)
//     build/pattern_budget --search-only N TEXT   (N searches of each row, nothing timed: for a profiler)
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "validation/pattern_search.hpp"
#include "validation/re2_options.hpp"

namespace {

constexpr std::int64_t kMaxMem = 32 << 20;

struct Row {
    std::string label;
    std::string pattern;
    std::string text;
};

std::string repeated(const std::string& unit, std::size_t size) {
    std::string out;
    out.reserve(size + unit.size());
    while (out.size() < size) out += unit;
    out.resize(size);
    return out;
}

const std::string kProse =
    "The quick brown fox jumps over the lazy dog, and then it rests in the shade of an old oak tree; "
    "later that day it wanders home along the river bank. ";

std::string prose(std::size_t size) { return repeated(kProse, size); }

std::string random_of(std::mt19937& rng, std::size_t n, std::string_view letters) {
    std::string out(n, ' ');
    for (char& c : out) c = letters[rng() % letters.size()];
    return out;
}

std::string size_name(std::size_t n) {
    if (n >= (1 << 20) && n % (1 << 20) == 0) return std::to_string(n >> 20) + " MiB";
    if (n >= 1024 && n % 1024 == 0) return std::to_string(n >> 10) + " KiB";
    return std::to_string(n) + " B";
}

std::vector<Row> rows() {
    std::vector<Row> out;
    std::mt19937 rng(45);
    // Ordinary patterns over ordinary text, and patterns built against the
    // shortcut: each part of its work (places met, checks of neighbours,
    // scans for a branch's other pieces, counts, presence scans, engine
    // calls) is what one plain search costs, or more.
    for (const std::size_t n : {256u, 1024u, 4096u, 16384u, 1u << 20})
        out.push_back({"^ | $  prose " + size_name(n), "^ | $", prose(n)});
    for (const std::size_t n : {4096u, 1u << 20})
        out.push_back({"(?:a$)|zz  a*" + size_name(n) + " !", "(?:a$)|zz", std::string(n, 'a') + "!"});
    {
        std::string p = "[^!a]";
        for (int k = 0; k < 10; ++k) p += "[a!]{1000}";
        p += "!";
        out.push_back({"[^!a][a!]{1000}x10!  (!*9999 z)* 1 MiB", p, repeated(std::string(9999, '!') + "z", 1 << 20)});
    }
    out.push_back({"[^!a][a!]{1000}!|q\\p{L}{1000}  (!*999 z)* 1 MiB", R"([^!a][a!]{1000}!|q\p{L}{1000})",
                   repeated(std::string(999, '!') + "z", 1 << 20)});
    {
        std::string p, tail;
        for (int k = 0; k < 8; ++k) {
            p += (k ? "|" : "") + std::string("abc") + char('0' + k) + ".*abd" + char('0' + k);
            tail += std::string("abc") + char('0' + k);
        }
        for (const std::size_t n : {1024u, 1u << 20})
            out.push_back({"abcK.*abdK x8  ab* " + size_name(n) + " abc0..abc7", p, repeated("ab", n) + tail});
    }
    {
        std::string p, head, tail;
        for (int k = 0; k < 8; ++k) {
            const char d = char('0' + k);
            p += (k ? "|" : "") + std::string("abe") + d + ".{0,3}abz" + d + ".{0,3}abt" + d;
            head += std::string("abt") + d;
            tail += std::string("abe") + d + "abz" + d + "--";
        }
        out.push_back({"abeK.{0,3}abzK.{0,3}abtK x8  others at the end of 1 MiB", p,
                       head + repeated("ab", 1 << 20) + tail});
    }
    for (const int branches : {8, 9}) {
        std::string p;
        for (int k = 0; k < branches; ++k) p += (k ? "|" : "") + std::string("a{1000}a{1000}a{1000}a{1000}b.*c") + char('0' + k);
        out.push_back({"a{1000}x4 b.*cK x" + std::to_string(branches) + "  12 KB without c", p,
                       repeated(std::string(4000, 'a') + "b\n", 12006)});
    }
    out.push_back({"x.{40}y!  y! every 16 B, no x, 256 B", R"(x.{40}y!)", repeated(std::string(14, '-') + "y!", 256)});
    out.push_back({"(?i)password  prose with p every ~56 B 16 KiB", "(?i)password",
                   repeated("The quick brown fox jumps over the lazy dog, and rests. ", 16384)});

    // What the shortcut wins, which must stay won: crowded and dense pieces,
    // trimmed ends, alternations, the handover rows, short searches.
    const std::size_t mb2 = std::size_t{2} << 20;
    {
        std::string t = random_of(rng, mb2, "xy!");
        for (std::size_t i = t.size() - 1; i > 41; --i)
            if (t[i] == '!' && t[i - 1] == 'y' && t[i - 42] == 'x') t[i - 42] = 'y';
        out.push_back({"x.{40}y!  y! everywhere 2 MiB", R"(x.{40}y!)", t});
        std::string u = random_of(rng, mb2, "xxy!");
        for (std::size_t i = u.size() - 1; i > 41; --i)
            if (u[i] == '!' && u[i - 1] == 'y' && u[i - 42] == 'x') u[i - 42] = 'y';
        out.push_back({"x.{40}y!  x and y! everywhere 2 MiB", R"(x.{40}y!)", u});
    }
    out.push_back({"a[ab]{20}c  random ab 2 MiB", R"(a[ab]{20}c)", random_of(rng, mb2, "ab")});
    {
        std::string t;
        while (t.size() < mb2) t += random_of(rng, rng() % 21, "aac") + "c";
        out.push_back({"a[ab]{20}c  a and c everywhere 2 MiB", R"(a[ab]{20}c)", t});
    }
    out.push_back({"\\w[\\w ]{30}!  random letters 2 MiB", R"(\w[\w ]{30}!)", random_of(rng, mb2, "abcdefghij ")});
    out.push_back({"(?i)k[\\w-]{60}!  random kK- 2 MiB", R"((?i)k[\w-]{60}!)", random_of(rng, mb2, "kK-")});
    out.push_back({"\u00e9[abc!]{0,1000}!  ! 2 MiB", "\u00e9[abc!]{0,1000}!", std::string(mb2, '!')});
    out.push_back({"x[abc]{1,1000}c  (xy)*2048 then random abc 2 MiB", R"(x[abc]{1,1000}c)",
                   repeated("xy", 4096) + random_of(rng, mb2, "abc")});
    out.push_back({"(?i:x)(?:[abd]{1,30}){1,30}d  d 2 MiB", R"((?i:x)(?:[abd]{1,30}){1,30}d)", std::string(mb2, 'd')});
    out.push_back({"\\d[\\w#]{1,1000}#  (\u00e9#)* 2 MiB", R"(\d[\w#]{1,1000}#)", repeated("\u00e9#", mb2)});
    {
        std::string p = "(?i)";
        for (int k = 0; k < 14; ++k) p += "\u00e9[a-z!]{1,1000}!";
        out.push_back({"(?i)(\u00e9[a-z!]{1,1000}!)x14  ! 1 MiB", p, std::string(1 << 20, '!')});
        out.push_back({"(?i)(\u00e9[a-z!]{1,1000}!)x14  \u00c9! 1 MiB", p, repeated("\u00c9!", 1 << 20)});
    }
    out.push_back({"a[ab]{20}c.*  random ab 2 MiB", R"(a[ab]{20}c.*)", random_of(rng, mb2, "ab")});
    out.push_back({"a[ab]{20}c|b[ab]{20}d  random ab 2 MiB", R"(a[ab]{20}c|b[ab]{20}d)", random_of(rng, mb2, "ab")});
    {
        std::string wide, e_bang = "\u00e9";
        for (int k = 0; k < 22; ++k) {
            wide += "a.{1000}";
            e_bang += "!.{0,1000}";
        }
        out.push_back({"(a.{1000})x22  random a! 100 KB", wide, random_of(rng, 100000, "a!")});
        out.push_back({"(a.{1000})x22  random a! 1 MB", wide, random_of(rng, 1000000, "a!")});
        out.push_back({"\u00e9(!.{0,1000})x22  \u00e9! x 50K", e_bang, repeated("\u00e9!", 100000)});
    }
    {
        // At the bounds on a pattern's cost: a piece at either end of 22
        // `.{0,1000}`, where one search of a few kilobytes holding both takes
        // seconds, plain or not.
        std::string both = "x";
        for (int k = 0; k < 22; ++k) both += ".{0,1000}";
        both += "y";
        out.push_back({"x(.{0,1000})x22y  x a*8000 y", both, "x" + std::string(8000, 'a') + "y"});
    }
    out.push_back({"a{1000}x4 b.*c  (a*4000 b\\n)*12", "a{1000}a{1000}a{1000}a{1000}b.*c",
                   repeated(std::string(4000, 'a') + "b\n", 12 * 4002)});
    out.push_back({"/$  random /$ 1 MiB", "/$", random_of(rng, 1 << 20, "/$")});
    for (const char* p : {R"(\w{1,300}@)", R"(\w{2,64}@\w{2,64}\.\w{2,10})"}) {
        for (const std::size_t n : {64u, 256u, 1024u, 16384u}) {
            out.push_back({std::string(p) + "  prose " + size_name(n), p, prose(n)});
            std::string addressed = prose(n);
            const std::string tail = " ada.lovelace@example.org";
            addressed.replace(n - tail.size(), tail.size(), tail);
            out.push_back({std::string(p) + "  prose+address " + size_name(n), p, addressed});
        }
        out.push_back({std::string(p) + "  a 64 KiB", p, std::string(65536, 'a')});
    }
    for (const char* p : {R"((?i)password)", R"(\bTODO\b)", R"([0-9]{4}-[0-9]{2}-[0-9]{2})", R"(\w+@\w+\.\w+)",
                          R"([A-Z]{2,})", R"(\s$)", R"(^\s)", R"([<>])", R"(\$\{[^}]+\})", R"(@[a-z0-9-]+/)"}) {
        for (const std::size_t n : {1024u, 1u << 20}) out.push_back({std::string(p) + "  prose " + size_name(n), p, prose(n)});
    }
    return out;
}

const char* path_name(qelt::PatternSearch::Path p) {
    using P = qelt::PatternSearch::Path;
    switch (p) {
        case P::Literal:
            return "literal";
        case P::AnchoredAtStart:
            return "start";
        case P::AnchoredAtEnd:
            return "end";
        case P::Pieces:
            return "pieces";
        case P::Plain:
            return "plain";
        case P::Set:
            return "set";
    }
    return "?";
}

const char* why_name(qelt::PatternSearch::Why w) {
    using W = qelt::PatternSearch::Why;
    switch (w) {
        case W::None:
            return "";
        case W::OneRun:
            return "one run";
        case W::AnchoredAtStart:
            return "anchored at start";
        case W::AnchoredAtEnd:
            return "anchored at end";
        case W::BoundedPieces:
            return "bounded pieces";
        case W::Unread:
            return "unread";
        case W::Unbounded:
            return "unbounded";
        case W::NoPiece:
            return "no piece";
        case W::TooManyBranches:
            return "too many branches";
        case W::OnlyAsSet:
            return "only as a set";
        case W::ShortText:
            return "short text";
        case W::BudgetSpent:
            return "budget spent";
        case W::EngineNotBuilt:
            return "engine not built";
    }
    return "?";
}

double seconds_of(const std::function<void()>& f, std::size_t n) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < n; ++k) f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / static_cast<double>(n);
}

std::string fmt(double s) {
    char buf[32];
    if (s >= 1e-3)
        std::snprintf(buf, sizeof buf, "%.3f ms", s * 1e3);
    else if (s >= 1e-6)
        std::snprintf(buf, sizeof buf, "%.2f us", s * 1e6);
    else
        std::snprintf(buf, sizeof buf, "%.0f ns", s * 1e9);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 31, search_only = 0;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--search-only") == 0 && i + 1 < argc)
            search_only = std::atoi(argv[++i]);
        else
            only = argv[i];
    }
    std::vector<double> ratios;
    for (const Row& row : rows()) {
        if (!only.empty() && row.label.find(only) == std::string::npos) continue;
        auto built = qelt::PatternSearch::build(row.pattern, false, kMaxMem);
        const RE2 plain(row.pattern, qelt::pattern_engine_options(kMaxMem));
        if (!std::holds_alternative<qelt::PatternSearch>(built) || !plain.ok()) {
            std::printf("%-60s not built\n", row.label.c_str());
            continue;
        }
        const auto& search = std::get<qelt::PatternSearch>(built);
        if (search_only > 0) {
            qelt::PatternSearch::Trace trace;
            bool found = false;
            for (int k = 0; k < search_only; ++k) found ^= search.search(row.text, &trace);
            std::printf("%-60s %d places %zu checked %zu engine %zu ticks %llu of %llu granted %llu samples %zu\n",
                        row.label.c_str(), found, trace.candidates, trace.checked_bytes, trace.engine_bytes,
                        static_cast<unsigned long long>(trace.ticks_spent),
                        static_cast<unsigned long long>(trace.ticks_allowed),
                        static_cast<unsigned long long>(trace.ticks_granted), trace.samples);
            continue;
        }
        const re2::StringPiece all(row.text.data(), row.text.size());
        bool found = false, expected = false;
        auto ours = [&] { found = search.search(row.text); };
        auto theirs = [&] { expected = plain.Match(all, 0, all.size(), RE2::UNANCHORED, nullptr, 0); };
        ours();
        theirs();
        // A batch of about 2 ms on the slower side; slow rows get fewer rounds.
        const double slowest = std::max(seconds_of(ours, 1), seconds_of(theirs, 1));
        const std::size_t batch = std::max<std::size_t>(1, static_cast<std::size_t>(2e-3 / std::max(slowest, 1e-9)));
        const int row_rounds = std::max(5, std::min(rounds, static_cast<int>(1.5 / std::max(slowest * batch, 1e-9))));
        std::vector<double> a, b;
        for (int r = 0; r < row_rounds; ++r) {
            if (r % 2) {
                a.push_back(seconds_of(ours, batch));
                b.push_back(seconds_of(theirs, batch));
            } else {
                b.push_back(seconds_of(theirs, batch));
                a.push_back(seconds_of(ours, batch));
            }
        }
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        const double ma = a[a.size() / 2], mb = b[b.size() / 2];
        qelt::PatternSearch::Trace trace;
        search.search(row.text, &trace);
        ratios.push_back(ma / mb);
        // Where the scan went through, the ticks it counted a nanosecond it
        // took: about 64 where the costs the budget counts are the true ones.
        char calibration[32] = "";
        if (trace.path == qelt::PatternSearch::Path::Pieces && trace.left == qelt::PatternSearch::Why::None &&
            trace.samples == 0 && ma > 2e-6)
            std::snprintf(calibration, sizeof calibration, "  %.0f ticks/ns",
                          static_cast<double>(trace.ticks_spent) / (ma * 1e9));
        std::printf("%-60s search %10s  plain %10s  search/plain %6.2f  %-7s %-14s%s%s%s%s\n", row.label.c_str(),
                    fmt(ma).c_str(), fmt(mb).c_str(), ma / mb, path_name(trace.path), why_name(trace.taken),
                    trace.left == qelt::PatternSearch::Why::None ? "" : " left: ", why_name(trace.left), calibration,
                    found == expected ? "" : "  VERDICTS DIFFER");
        std::fflush(stdout);
    }
    if (!ratios.empty())
        std::printf("-- highest search/plain %.2f over %zu rows\n", *std::max_element(ratios.begin(), ratios.end()),
                    ratios.size());
}
