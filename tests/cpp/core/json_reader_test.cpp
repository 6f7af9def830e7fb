#include "core/json_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace qelt {
namespace {

using Token = JsonReader::Token;

// The tokens of a text, each with its string or number text, up to End or Error.
std::vector<std::string> tokens(std::string_view text, JsonReaderOptions options = {}) {
    static const char* names[] = {"{", "}", "[", "]", "key:", "str:", "num:", "true", "false", "null", "end", "error"};
    JsonReader r(text, options);
    std::vector<std::string> out;
    while (true) {
        const Token t = r.next();
        std::string s = names[static_cast<int>(t)];
        if (t == Token::Key || t == Token::String) s += std::string(r.string());
        if (t == Token::Number) s += std::string(r.number_text());
        out.push_back(s);
        if (t == Token::End || t == Token::Error) return out;
    }
}

using Tokens = std::vector<std::string>;

TEST(JsonReader, TokensOfATextInOrder) {
    EXPECT_EQ(tokens(R"( {"a": [1, -2.5e3, "x\"y"], "b": {}, "c": [], "d": null, "e": true, "f": false} )"),
              (Tokens{"{", "key:a", "[",     "num:1", "num:-2.5e3", "str:x\"y", "]",     "key:b", "{", "}",  "key:c",
                      "[", "]",     "key:d", "null",  "key:e",      "true",     "key:f", "false", "}", "end"}));
    EXPECT_EQ(tokens("\"\\ud83d\\ude00\\u00e9\\/\\b\\f\\n\\r\\t\""),
              (Tokens{"str:\U0001F600\u00e9/\b\f\n\r\t", "end"}));
    EXPECT_EQ(tokens("[1 2]"), (Tokens{"[", "num:1", "error"}));
    EXPECT_EQ(tokens("{\"a\":1,}"), (Tokens{"{", "key:a", "num:1", "error"}));
    EXPECT_EQ(tokens("[1] x"), (Tokens{"[", "num:1", "]", "error"}));
    EXPECT_EQ(tokens("\xEF\xBB\xBF[]"), (Tokens{"error"}));
    EXPECT_EQ(tokens("\xEF\xBB\xBF[]", {.allow_bom = true}), (Tokens{"[", "]", "end"}));
}

TEST(JsonReader, EndAndErrorStay) {
    JsonReader done("1");
    EXPECT_EQ(done.next(), Token::Number);
    EXPECT_EQ(done.next(), Token::End);
    EXPECT_EQ(done.next(), Token::End);
    JsonReader bad("[x]");
    EXPECT_EQ(bad.next(), Token::ArrayStart);
    EXPECT_EQ(bad.next(), Token::Error);
    EXPECT_TRUE(bad.failed());
    EXPECT_EQ(bad.next(), Token::Error);
    EXPECT_FALSE(bad.skip_value());
}

TEST(JsonReader, NumberKinds) {
    struct Row {
        const char* text;
        JsonNumber::Kind kind;
        double value;
    };
    using K = JsonNumber::Kind;
    const Row rows[] = {
        {"0", K::Unsigned, 0},
        {"-0", K::Unsigned, 0},
        {"18446744073709551615", K::Unsigned, 18446744073709551615.0},
        {"18446744073709551616", K::Float, 18446744073709551616.0},
        {"-9223372036854775808", K::Negative, -9223372036854775808.0},
        {"-9223372036854775809", K::Float, -9223372036854775809.0},
        {"1.0", K::Float, 1.0},
        {"2e3", K::Float, 2000.0},
        {"1e-400", K::Float, 0.0},
        {"-1e-400", K::Float, -0.0},
        {"0.000001e-320", K::Float, 0.0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        JsonReader r(row.text);
        ASSERT_EQ(r.next(), Token::Number);
        const JsonNumber n = r.number();
        EXPECT_EQ(n.kind, row.kind);
        const double v = n.kind == K::Unsigned   ? static_cast<double>(n.u)
                         : n.kind == K::Negative ? static_cast<double>(n.i)
                                                 : n.f;
        EXPECT_EQ(v, row.value);
        EXPECT_EQ(std::signbit(v), std::signbit(row.value));
        EXPECT_EQ(r.next(), Token::End);
    }
    // Too large for a double, however it is written; too small reads as zero.
    for (std::string text : {"1e309", "-1e309", "1e99999999999999999999", "0.1e310"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(JsonReader(text).next(), Token::Error);
    }
    EXPECT_EQ(JsonReader("1" + std::string(400, '0') + "e-1").next(), Token::Error);
    EXPECT_EQ(JsonReader("1" + std::string(400, '0') + "e-100").next(), Token::Number);
    EXPECT_EQ(JsonReader("0." + std::string(400, '0') + "1e310").next(), Token::Number);
    EXPECT_EQ(JsonReader("0." + std::string(400, '0') + "1e-99999999999").next(), Token::Number);
}

TEST(JsonReader, SkippingChecksWhatItSkips) {
    // After a key, the whole member value goes, however deep.
    JsonReader r(R"({"a": {"x": [1, {"y": "\u00e9"}]}, "b": 2})");
    EXPECT_EQ(r.next(), Token::ObjectStart);
    EXPECT_EQ(r.next(), Token::Key);
    EXPECT_TRUE(r.skip_value());
    EXPECT_EQ(r.next(), Token::Key);
    EXPECT_EQ(r.string(), "b");
    EXPECT_TRUE(r.skip_value());
    EXPECT_EQ(r.next(), Token::ObjectEnd);
    EXPECT_EQ(r.next(), Token::End);

    JsonReader rest("[1, [2, 3], {\"z\": []}] ");
    EXPECT_EQ(rest.next(), Token::ArrayStart);
    EXPECT_EQ(rest.next(), Token::Number);
    EXPECT_TRUE(rest.skip_container());
    EXPECT_EQ(rest.depth(), 0u);
    EXPECT_EQ(rest.next(), Token::End);

    for (std::string bad : {R"({"a": [1, tru]})", R"({"a": "\ud800"})", "{\"a\": \"\xff\"}", R"({"a": [1e400]})",
                            R"({"a": {"b" 1}})", R"({"a": [01]})", R"({"a": "x)"}) {
        SCOPED_TRACE(bad);
        JsonReader s(bad);
        EXPECT_EQ(s.next(), Token::ObjectStart);
        EXPECT_EQ(s.next(), Token::Key);
        EXPECT_FALSE(s.skip_value());
    }
}

TEST(JsonReader, DepthCap) {
    const std::string at_cap = std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']');
    JsonReader ok(at_cap);
    EXPECT_TRUE(ok.skip_value());
    EXPECT_EQ(ok.next(), Token::End);
    const std::string beyond = "[" + at_cap + "]";
    JsonReader deep(beyond);
    EXPECT_FALSE(deep.skip_value());
    const std::string open(1000000, '[');
    JsonReader far(open);
    EXPECT_FALSE(far.skip_value());
}

// The string scan reads plain runs a block at a time, and long ones in
// wider rounds: a run of every length up to past where the rounds widen,
// then each kind of byte that stops it, in a text that goes on or ends soon
// after. The reader agrees with the JSON library on each.
TEST(JsonReader, StringsEndWhereverTheirRunEnds) {
    const std::vector<std::string> stops = {
        "\"", "\\n\"", "\\u00e9\"", "\xC3\xA9\"", "\x01\"", "\xFF\"", "\xC3\"", "\\q\"",
        // a second run after the first stop
        "\\n" + std::string(600, 'b') + "\"", "\xC3\xA9" + std::string(600, 'b') + "\x1F\""};
    for (const bool goes_on : {true, false}) {
        const std::string after = goes_on ? ", " + std::string(100, '1') + "]" : "]";
        for (std::size_t run = 0; run <= 1100; ++run) {
            for (const std::string& stop : stops) {
                const std::string text = "[\"" + std::string(run, 'a') + stop + after;
                SCOPED_TRACE(testing::Message() << "run " << run << ", stop " << stop << ", goes on " << goes_on);
                const nlohmann::json theirs = nlohmann::json::parse(text, nullptr, false);
                JsonReader reader(text);
                nlohmann::json ours;
                const bool read = build_json_value(reader, reader.next(), ours) && reader.next() == Token::End;
                ASSERT_EQ(read, !theirs.is_discarded());
                if (read) {
                    ASSERT_EQ(ours, theirs);
                }
            }
        }
    }
}

// Random edits of small texts, with a fixed seed: the reader accepts exactly
// what the JSON library accepts, apart from the library's leniencies (a
// byte-order mark, anything after a NUL, infinite numbers), and builds the
// same value.
TEST(JsonReader, AgreesWithTheJsonLibraryOnMutatedTexts) {
    const std::vector<std::string> corpus = {
        R"({"name": "Ada", "tags": ["x", "y"], "n": -12, "f": 2.5e-3, "o": {"k": [[], {}]}})",
        R"([1, 2.25, -3, "a\"b\\c\n", true, false, null, "\u00e9\ud83d\ude00"])",
        R"({"a": {"a": {"a": [0, -0, 1E+2, 1e-2]}}, "a": 1})",
        "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
        "[18446744073709551615, 18446744073709551616, -9223372036854775809, 123456789012345678901234567890]",
    };
    const std::string alphabet = " \t\n\r{}[]:,\"\\/-+.eE0123456789abfnrtux\x80\xBF\xC3\xED\xEF\xF0\xFF";
    std::mt19937 rng(20240607);
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text = corpus[rng() % corpus.size()];
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = rng() % text.size();
            const char c = alphabet[rng() % alphabet.size()];
            switch (rng() % 3) {
                case 0:
                    text[at] = c;
                    break;
                case 1:
                    text.insert(at, 1, c);
                    break;
                default:
                    text.erase(at, 1);
                    break;
            }
        }
        if (text.find('\0') != std::string::npos || text.starts_with("\xEF\xBB\xBF")) continue;
        SCOPED_TRACE(text);
        nlohmann::json theirs = nlohmann::json::parse(text, nullptr, false);
        bool finite = true;
        if (!theirs.is_discarded()) {
            const std::string dumped = theirs.dump();
            finite = dumped.find("null") == std::string::npos || text.find("null") != std::string::npos;
        }
        JsonReader reader(text);
        nlohmann::json ours;
        const bool read = build_json_value(reader, reader.next(), ours) && reader.next() == Token::End;
        // Refused by the library, or read by it as an infinity: not JSON here.
        if (theirs.is_discarded() || !finite) {
            EXPECT_FALSE(read) << text;
            continue;
        }
        ASSERT_TRUE(read);
        EXPECT_EQ(ours.dump(), theirs.dump());
        ++accepted;
    }
    EXPECT_GT(accepted, 1000);
}

}  // namespace
}  // namespace qelt
