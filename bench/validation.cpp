// Costs of validation: one schema check of a small document (with and
// without a pattern), of records of about 100 bytes and 10 kB and of strings
// by their length (8 bytes to 2 MB), the static checks, two worst cases that
// stay linear on RE2 (a nested quantifier over 100,000 characters and the
// e-mail pattern over a megabyte), a pattern of property classes over text
// whose characters beyond ASCII come every few letters, and patterns users
// write, with \w or Unicode property classes, searched in a 2 MB string that
// holds no match, with building their validator timed apart, as is building
// those that also write characters beyond ASCII, and patterns at the bounds
// on what a pattern may cost.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "validation/schema_validator.hpp"
#include "validation/validation_runner.hpp"

namespace {

constexpr const char* kObjectSchema =
    R"({"type": "object", "required": ["name", "email", "age"], "enum": [{"name": "Ada", "email": "ada@example.com", "age": 36}]})";
constexpr const char* kObjectDoc = R"({"name": "Ada", "email": "ada@example.com", "age": 36})";
constexpr const char* kStringSchema =
    R"({"type": "string", "minLength": 3, "maxLength": 64, "pattern": "^[a-z]+@[a-z]+\\.[a-z]{2,}$"})";
constexpr const char* kStringDoc = R"("ada@example.com")";

void BM_SchemaObject(benchmark::State& state) {
    const qelt::QELTSchemaValidator v(kObjectSchema);
    for (auto _ : state) benchmark::DoNotOptimize(v.validate_json(kObjectDoc));
}
BENCHMARK(BM_SchemaObject);

void BM_SchemaStringWithPattern(benchmark::State& state) {
    const qelt::QELTSchemaValidator v(kStringSchema);
    for (auto _ : state) benchmark::DoNotOptimize(v.validate_json(kStringDoc));
}
BENCHMARK(BM_SchemaStringWithPattern);

// A record of about `size` bytes of JSON text: a few fields and a list of items.
std::string sized_record(std::size_t size) {
    std::string doc =
        R"({"id": 1234, "name": "Ada Lovelace", "email": "ada@example.com", "active": true, "tags": ["a", "b"])";
    std::string items;
    for (int i = 0; doc.size() + items.size() + 12 < size; ++i) {
        items += items.empty() ? ", \"items\": [" : ", ";
        items += R"({"sku": "item-)" + std::to_string(10000 + i) + R"(", "qty": )" + std::to_string(i % 7) +
                 R"(, "price": )" + std::to_string(i) + R"(.5, "note": "fragile, keep upright"})";
    }
    return doc + items + (items.empty() ? "}" : "]}");
}

void BM_SchemaRecord(benchmark::State& state) {
    const qelt::QELTSchemaValidator v(R"({"type": "object", "required": ["id", "name", "email"]})");
    const std::string doc = sized_record(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(v.validate_json(doc));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_SchemaRecord)->Arg(100)->Arg(10000);

// Strings the reader skips, by length: about 10 kB of strings of 8 to 200
// bytes, as most of a record's are, and of 600 bytes, then one string of
// 64 KiB and one of 2 MB. The short ones end within a few blocks of the
// string scan's, the long ones are read in its widest step.
std::string string_list(std::size_t length) {
    const std::string one = "\"" + std::string(length, 'a') + "\"";
    std::string doc = R"({"id": 1, "list": [)";
    for (std::size_t i = 0; i == 0 || doc.size() < 10000; ++i) doc += (i ? ", " : "") + one;
    return doc + "]}";
}

void BM_SchemaStrings(benchmark::State& state) {
    const qelt::QELTSchemaValidator v(R"({"type": "object", "required": ["id"]})");
    const std::string doc = string_list(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(v.validate_json(doc));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_SchemaStrings)
    ->ArgName("length")
    ->Arg(8)
    ->Arg(24)
    ->Arg(48)
    ->Arg(72)
    ->Arg(128)
    ->Arg(200)
    ->Arg(600)
    ->Arg(65536)
    ->Arg(2 << 20);

void BM_StaticEmail(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(qelt::QELTValidationModule::validate_email("ada@example.com"));
}
BENCHMARK(BM_StaticEmail);

void BM_StaticUsernameFailing(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(qelt::QELTValidationModule::validate_username(""));
}
BENCHMARK(BM_StaticUsernameFailing);

// Short values, failing and passing, up to the 32 bytes a username may have.
const char* const kUsernames[] = {"x", "ab_cd", "ada_lovelace", "AdaLovelace1815AdaLovelace1815ab"};

void BM_StaticUsername(benchmark::State& state) {
    const char* value = kUsernames[state.range(0)];
    for (auto _ : state) benchmark::DoNotOptimize(qelt::QELTValidationModule::validate_username(value));
}
BENCHMARK(BM_StaticUsername)->ArgName("value")->DenseRange(0, 3);

void BM_NestedQuantifier100k(benchmark::State& state) {
    const qelt::QELTSchemaValidator v(R"({"pattern": "^(a+)+$"})");
    const std::string doc = "\"" + std::string(100000, 'a') + "!\"";
    for (auto _ : state) benchmark::DoNotOptimize(v.validate_json(doc));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_NestedQuantifier100k)->Unit(benchmark::kMillisecond);

void BM_Email1MB(benchmark::State& state) {
    const std::string value = std::string(1 << 20, 'a') + "!";
    for (auto _ : state) benchmark::DoNotOptimize(qelt::QELTValidationModule::validate_email(value));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}
BENCHMARK(BM_Email1MB)->Unit(benchmark::kMillisecond);

// A pattern of property classes over 64 KiB of text where characters beyond
// ASCII come every few letters, which the search replaces by stand-ins run
// by run: French prose (0), runs of 2 to 12 letters between two-byte letters
// (1), and runs of 40 (2).
std::string runs_between(std::size_t shortest, std::size_t longest) {
    std::mt19937 rng(5);
    std::string text;
    while (text.size() < 65536) text += std::string(shortest + rng() % (longest - shortest + 1), 'a') + "\u00e9";
    return text;
}

void BM_StandInsBetweenRuns(benchmark::State& state) {
    const char* const prose =
        "Le c\u0153ur a ses raisons que la raison ne conna\u00eet point. \u00c0 Paris, l'\u00e9t\u00e9 dernier, "
        "nous avons mang\u00e9 des cr\u00eapes pr\u00e8s de la gare; c'\u00e9tait tr\u00e8s agr\u00e9able. ";
    std::string text;
    if (state.range(0) == 0)
        while (text.size() < 65536) text += prose;
    else
        text = state.range(0) == 1 ? runs_between(2, 12) : runs_between(40, 40);
    const qelt::QELTSchemaValidator v(R"({"pattern": "\\p{Lu}{6}"})");
    const std::string doc = "\"" + text + "\"";
    for (auto _ : state) benchmark::DoNotOptimize(v.validate_json(doc));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_StandInsBetweenRuns)->ArgName("text")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// Patterns users write: two searches that repeat a Unicode class, and two
// anchored patterns that repeat one hundreds of times; then four of Unicode
// property classes (from 4 on).
const char* const kUserPatterns[] = {
    R"(\w{1,300}@)",        R"(\w{2,64}@\w{2,64}\.\w{2,10})",
    R"(^[\w ]{1,500}$)",    R"(^[\w.+-]{1,64}@[\w-]{1,63}(\.[\w-]{1,63}){1,8}$)",
    R"(^[\p{L} ]{1,200}$)", R"(^[\p{Lu}\p{Ll}\p{M}' -]{1,300}$)",
    R"(^\p{Han}{1,100}$)",  R"([\p{L}\p{N}]{1,250})",
};

std::string schema_with_pattern(const char* pattern) {
    std::string schema = R"({"pattern": ")";
    for (const char* c = pattern; *c; ++c) {
        if (*c == '\\' || *c == '"') schema += '\\';
        schema += *c;
    }
    return schema + "\"}";
}

// A JSON string of 2 MB: ASCII letters (0), a two-byte letter (1), a Han
// character (2) or, for the last pattern, which any letter matches, a
// punctuation mark (3).
std::string two_megabyte_document(int64_t kind) {
    const char* const unit[] = {"a", "\u00e9", "\u4e2d", "\u00b7"};
    std::string doc = "\"";
    while (doc.size() < (std::size_t{1} << 21)) doc += unit[kind];
    return doc + "\"";
}

void BM_PatternSearch2MB(benchmark::State& state) {
    const qelt::QELTSchemaValidator v(schema_with_pattern(kUserPatterns[state.range(0)]));
    const std::string doc = two_megabyte_document(state.range(1));
    for (auto _ : state) benchmark::DoNotOptimize(v.validate_json(doc));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_PatternSearch2MB)
    ->ArgNames({"pattern", "text"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {0, 1}})
    ->Args({6, 2})
    ->Args({7, 3})
    ->Unit(benchmark::kMillisecond);

// Texts that keep an unanchored automaton meeting new states, 2 MB each (one
// of a literal pattern, 1 MB): random letters (0), the pattern's last letter
// everywhere a match cannot end (1), its first and last letters everywhere
// (2). Only the literal's first text holds a match.
const char* const kAdversarialPatterns[] = {R"(a[ab]{20}c)", R"(\w[\w ]{30}!)", R"(x.{40}y!)", R"((?i)k[\w-]{60}!)"};

std::string random_of(std::mt19937& rng, std::size_t n, const std::vector<std::string>& letters) {
    std::string out;
    while (out.size() < n) out += letters[rng() % letters.size()];
    return out;
}

// `letters` in runs of at most `run`, each closed by `closing`.
std::string runs_closed_by(std::mt19937& rng, std::size_t n, const std::vector<std::string>& letters,
                           const char* closing, std::size_t run) {
    std::string out;
    while (out.size() < n) {
        for (std::size_t k = rng() % (run + 1); k > 0; --k) out += letters[rng() % letters.size()];
        out += closing;
    }
    return out;
}

// Every x that a y! follows 42 bytes on turned into a y (from the end, so
// that a y! a change makes is met again).
std::string without_x_to_y_bang(std::string text) {
    for (std::size_t i = text.size() - 1; i >= 42; --i)
        if (text[i] == '!' && text[i - 1] == 'y' && text[i - 42] == 'x') text[i - 42] = 'y';
    return text;
}

std::string adversarial_text(int64_t pattern, int64_t kind) {
    std::mt19937 rng(static_cast<unsigned>(pattern * 3 + kind));
    const std::size_t mb2 = std::size_t{2} << 20;
    const std::vector<std::string> words = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", " "};
    const std::vector<std::string> ks = {"k", "K", "-", "\u00e9"};
    switch (pattern * 3 + kind) {
        case 0:
            return random_of(rng, mb2, {"a", "b"});
        case 1:
            return runs_closed_by(rng, mb2, {"a", "b"}, "c", 20);
        case 2:
            return runs_closed_by(rng, mb2, {"a", "a", "c"}, "c", 20);
        case 3:
            return random_of(rng, mb2, words);
        case 4:
            return runs_closed_by(rng, mb2, words, "!", 30);
        case 5:
            return runs_closed_by(rng, mb2, words, "!", 4);
        case 6:
            return random_of(rng, mb2, {"x", "y"});
        case 7:
            return without_x_to_y_bang(random_of(rng, mb2, {"x", "y", "!"}));
        case 8:
            return without_x_to_y_bang(random_of(rng, mb2, {"x", "x", "y", "!"}));
        case 9:
            return random_of(rng, 5 << 19, ks);
        case 10:
            return runs_closed_by(rng, 5 << 19, ks, "!", 59);
        default:
            return runs_closed_by(rng, 5 << 19, ks, "!", 5);
    }
}

void BM_AdversarialSearch(benchmark::State& state) {
    const qelt::QELTSchemaValidator v(schema_with_pattern(kAdversarialPatterns[state.range(0)]));
    const std::string doc = "\"" + adversarial_text(state.range(0), state.range(1)) + "\"";
    for (auto _ : state) benchmark::DoNotOptimize(v.validate_json(doc));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_AdversarialSearch)
    ->ArgNames({"pattern", "text"})
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

// Texts where the piece every match needs crowds, or where the first 4 KiB
// steer the choice of piece; none holds a match: ! x 2M (0), 4 KiB of xy
// then c (1), d x 2M (2), é# x 0.5M (3), and the fourteen folded pieces in
// 20 KB, 50 KB and 1 MB of ! (4-6), whose cost per byte stays the same.
std::string fourteen_folded_pieces() {
    std::string pattern = "(?i)";
    for (int k = 0; k < 14; ++k) pattern += "\u00e9[a-z!]{1,1000}!";
    return pattern;
}

std::pair<std::string, std::string> crowded_case(int64_t which) {
    const std::size_t mb2 = std::size_t{2} << 20;
    std::string text;
    switch (which) {
        case 0:
            return {"\u00e9[abc!]{0,1000}!", std::string(mb2, '!')};
        case 1:
            while (text.size() < 4096) text += "xy";
            return {"x[abc]{1,1000}c", text + std::string(mb2 - 4096, 'c')};
        case 2:
            return {"(?i:x)(?:[abd]{1,30}){1,30}d", std::string(mb2, 'd')};
        case 3:
            while (text.size() < mb2) text += "\u00e9#";
            return {R"(\d[\w#]{1,1000}#)", text};
        default:
            return {fourteen_folded_pieces(), std::string(which == 4 ? 20000 : which == 5 ? 50000 : 1000000, '!')};
    }
}

void BM_CrowdedSearch(benchmark::State& state) {
    const auto [pattern, text] = crowded_case(state.range(0));
    const qelt::QELTSchemaValidator v(schema_with_pattern(pattern.c_str()));
    const std::string doc = "\"" + text + "\"";
    for (auto _ : state) benchmark::DoNotOptimize(v.validate_json(doc));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_CrowdedSearch)->ArgName("case")->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

// Patterns with an unbounded end or a top-level alternation, and one with an
// unbounded part between required ones (6), over 2 MB of random letters of
// their own.
const char* const kUnboundedPatterns[] = {R"(a[ab]{20}c.*)",    R"(x.{40}y!+)",     R"(a[ab]{20}c\w*)",
                                          R"((?:a[ab]{20}c)+)", R"(a[ab]{20}c|zz)", R"(a[ab]{20}c|b[ab]{20}d)",
                                          R"(a[ab]{20}c[ab]*d)"};

void BM_UnboundedSearch(benchmark::State& state) {
    std::mt19937 rng(static_cast<unsigned>(state.range(0)));
    const std::vector<std::string> letters =
        state.range(0) == 1 ? std::vector<std::string>{"x", "y"} : std::vector<std::string>{"a", "b"};
    const qelt::QELTSchemaValidator v(schema_with_pattern(kUnboundedPatterns[state.range(0)]));
    const std::string doc = "\"" + random_of(rng, std::size_t{2} << 20, letters) + "\"";
    for (auto _ : state) benchmark::DoNotOptimize(v.validate_json(doc));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_UnboundedSearch)->ArgName("pattern")->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

// A literal of 32,768 letters, in 1 MB of that letter (0) and with another
// letter every 32,768 bytes (1).
void BM_LiteralSearch(benchmark::State& state) {
    const qelt::QELTSchemaValidator v(schema_with_pattern(std::string(32768, 'a').c_str()));
    std::string text;
    while (text.size() < (std::size_t{1} << 20)) text.append(32767, 'a').push_back(state.range(0) == 0 ? 'a' : 'b');
    const std::string doc = "\"" + text + "\"";
    for (auto _ : state) benchmark::DoNotOptimize(v.validate_json(doc));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_LiteralSearch)->ArgName("text")->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

void BM_PatternBuild(benchmark::State& state) {
    const std::string schema = schema_with_pattern(kUserPatterns[state.range(0)]);
    for (auto _ : state) benchmark::DoNotOptimize(qelt::QELTSchemaValidator(schema));
}
BENCHMARK(BM_PatternBuild)->ArgName("pattern")->DenseRange(0, 7)->Unit(benchmark::kMillisecond);

// Patterns that write characters beyond ASCII beside a Unicode class repeated
// hundreds of times: names with umlauts, a name with an optional accent, an
// amount in euros, an address with a range of Latin letters. They run over
// stand-ins, so building each costs about what its ASCII twin does.
const char* const kPatternsWritingCharacters[] = {
    "^[\\w\u00e4\u00f6\u00fc\u00df ]{1,300}$",
    "^[\\w ]{1,200}\u00e9?$",
    "^[\\d ]{1,300}\u20ac$",
    R"(^[\w\x{C0}-\x{24F}.-]{1,300}@\w{1,200}$)",
};

void BM_PatternBuildWritingCharacters(benchmark::State& state) {
    const std::string schema = schema_with_pattern(kPatternsWritingCharacters[state.range(0)]);
    for (auto _ : state) benchmark::DoNotOptimize(qelt::QELTSchemaValidator(schema));
}
BENCHMARK(BM_PatternBuildWritingCharacters)->ArgName("pattern")->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// What a schema user pays for a pattern at the bounds: building the validator
// and its first search of a short text that holds a required piece once, so
// that the search builds what it builds on first use and costs little
// itself. Runs of 1,000 and 20,000 letters, also under (?i) and with a class
// every hundred; the same repetition of one character 59 times, which RE2
// would merge into one; a run of letters before fifteen `.{0,1000}`; a piece
// at either end of 22 `.{0,1000}`; 190 full classes anchored at the end (\C
// keeps stand-ins out), whose reverse automaton the first search builds; a
// bracket of 10,000 "[:" that no ":]" closes; six branches that end in
// `a{0,1000}`; and 199 full classes under (?i) anchored at the end, as many
// as the estimate allows. The builds alone are timed apart.
struct BuildCase {
    std::string pattern, text;
};

std::vector<BuildCase> build_cases() {
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        while (n-- > 0) out += s;
        return out;
    };
    const std::string pad(100, 'c'), letters(20000, 'a');
    return {
        {std::string(1000, 'a'), pad + std::string(99, 'a') + pad},
        {letters, pad + std::string(99, 'a') + pad},
        {"(?i)" + letters, pad + "a" + pad},
        {repeat(std::string(99, 'a') + "[ab]", 200), pad + std::string(99, 'a') + "b" + pad},
        {repeat("a{0,1000}", 59), pad},
        {letters + "b" + repeat(".{0,1000}", 15) + "[^a\\n]", pad + letters + "b" + pad},
        {"x" + repeat(".{0,1000}", 22) + "y", pad + "x" + pad + "y"},
        {"\\C" + repeat("\\w", 190) + "$", pad},
        {"[" + repeat("[:a", 10000) + "]", pad},
        {"x0a{0,1000}|x1a{0,1000}|x2a{0,1000}|x3a{0,1000}|x4a{0,1000}|x5a{0,1000}", pad + "x5" + pad},
        {"\\C(?i)" + repeat("\\w", 199) + "$", pad},
    };
}

void BM_PatternBuildAtTheBounds(benchmark::State& state) {
    const BuildCase c = build_cases()[static_cast<std::size_t>(state.range(0))];
    const std::string schema = schema_with_pattern(c.pattern.c_str());
    const std::string doc = "\"" + c.text + "\"";
    for (auto _ : state) {
        const qelt::QELTSchemaValidator v(schema);
        benchmark::DoNotOptimize(v.validate_json(doc));
    }
}
BENCHMARK(BM_PatternBuildAtTheBounds)->ArgName("pattern")->DenseRange(0, 10)->Unit(benchmark::kMillisecond);

// The same patterns built alone, without the first search.
void BM_PatternBuildAloneAtTheBounds(benchmark::State& state) {
    const std::string schema =
        schema_with_pattern(build_cases()[static_cast<std::size_t>(state.range(0))].pattern.c_str());
    for (auto _ : state) benchmark::DoNotOptimize(qelt::QELTSchemaValidator(schema));
}
BENCHMARK(BM_PatternBuildAloneAtTheBounds)->ArgName("pattern")->DenseRange(0, 10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
