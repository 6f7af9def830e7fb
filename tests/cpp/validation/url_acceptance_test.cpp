#include "validation/url_acceptance.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/repeat.hpp"
#include "validation/url_corpus.hpp"

namespace qelt {
namespace {

using namespace std::string_literals;

using test::repeat;

TEST(UrlAcceptance, Table) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"word", false},
        {"http://", false},
        {"mailto:x", true},
        {"urn:isbn:1", true},
        {"localhost:8080", true},  // a scheme and an opaque path
        {"", false},
        {"sc://", true},  // non-special: the host may be empty
        {"sc://@", false},
        {"http://x:65535", true},
        {"http://x:65536", false},
        {"http://x:00000000000000000000080", true},
        {"http://0x7f.1/", true},
        {"http://1.2.3.09/", false},  // "09" is neither octal nor decimal
        {"http://foo.09/", false},    // ends in a number, so it must be IPv4
        {"http://4294967296/", false},
        {"http://[1:2:3:4:5:6:1.2.3.4]/", true},
        {"http://[::01.2.3.4]/", false},
        {"http://m\u00fcnchen.de/", true},
        {"http://a\u200cb.com/", false},  // a joiner outside its context
        {"http://\u00ad/", false},        // maps to nothing: an empty host
        {"http://%ff.com/", false},
        // Once a label is right-to-left, every label must meet the bidi
        // rule, however far apart they are.
        {"http://\u05d0\u05d1.com/", true},
        {"http://a\u05d0.com/", false},
        {"http://\u05d0.1a/", false},
        {"http://\u05d0." + repeat("a.", 600) + "1a/", false},
        {"http://x." + repeat("a.", 600) + "1a/", true},
        // The IDNA library converts labels of at most 1,000 code points;
        // longer ones (never valid in DNS) are refused.
        {"http://" + repeat("\u00fc", 1000) + ".de/", true},
        {"http://" + repeat("\u00fc", 1001) + ".de/", false},
        {"http://" + repeat("a", 5000) + ".de/", true},
        {"sc://a%ffb/", true},  // opaque hosts are not decoded
        {"file://C|/x", true},
        {"file://host:80/", false},
        {"\x01 http://x \x7f", false},  // DEL is not stripped
        {"\x01 http://x \x1f", true},
        {"h\ttt\np://x\r", true},
        {"http://x\0y"s, false},
        {"a:\0"s, true},
        {"http://\xff/", false},  // not UTF-8
        {"a:\xc0\x80", false},
    };
    for (const auto& [input, accepted] : cases)
        EXPECT_EQ(url_is_acceptable(input), accepted) << nlohmann::json(input).dump();
}

struct Command {
    int exit_code = -1;
    std::string output;
};

Command run(const std::string& command) {
    Command result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[65536];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    const int status = pclose(pipe);
    if (status != -1 && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

constexpr const char* kVerdictScript = R"js(
const fs = require('fs');
const inputs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const verdicts = inputs.map((text) => {
  try { new URL(text); return true; } catch (e) { return false; }
});
process.stdout.write(JSON.stringify(verdicts));
)js";

// Node's URL class, with no base, is the reference: every verdict must match.
TEST(UrlAcceptance, AgreesWithNodeOnCorpus) {
    const Command version = run("node --version 2>&1");
    if (version.exit_code != 0 || version.output.size() < 2 || version.output[0] != 'v')
        FAIL() << "this test needs Node.js 20 or later as `node` on PATH; `node --version` gave: " << version.output;
    const int major = std::atoi(version.output.c_str() + 1);
    if (major < 20) FAIL() << "this test needs Node.js 20 or later as `node` on PATH, found " << version.output;

    const std::vector<std::string> corpus = testing::url_corpus();
    ASSERT_GE(corpus.size(), 500u);
    ASSERT_EQ(std::set<std::string>(corpus.begin(), corpus.end()).size(), corpus.size()) << "duplicate inputs";

    char dir_template[] = "/tmp/qelt-url-corpus-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::filesystem::path dir(dir_template);
    std::ofstream(dir / "verdicts.js") << kVerdictScript;
    std::ofstream(dir / "inputs.json") << nlohmann::json(corpus).dump();
    const Command node = run("node " + (dir / "verdicts.js").string() + " " + (dir / "inputs.json").string());
    std::filesystem::remove_all(dir);
    ASSERT_EQ(node.exit_code, 0) << node.output;

    const auto verdicts = nlohmann::json::parse(node.output);
    ASSERT_EQ(verdicts.size(), corpus.size());
    std::size_t accepted = 0;
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        const bool expected = verdicts[i].get<bool>();
        accepted += expected ? 1 : 0;
        EXPECT_EQ(url_is_acceptable(corpus[i]), expected)
            << nlohmann::json(corpus[i]).dump() << (expected ? " is accepted" : " is rejected") << " by Node";
    }
    // Both verdicts are well represented, so neither side can pass by
    // answering one way.
    EXPECT_GE(accepted, corpus.size() / 4);
    EXPECT_GE(corpus.size() - accepted, corpus.size() / 4);
}

TEST(UrlAcceptance, RandomTextNeverCrashes) {
    const std::vector<std::string> pieces = {
        "http:",  "sc:",     "file:",  "//",         "/",          "\\",         "@",
        ":",      "[",       "]",      ".",          "%",          "%4",         "%41",
        "%ff",    "0x",      "0",      "9",          "a",          "Z",          "xn--",
        "-",      "?",       "#",      " ",          "\t",         "\n",         "\0"s,
        "\x7f",   "\u00fc",  "\u00df", "\u05d0",     "\u0300",     "\u200c",     "\u00ad",
        "\u3002", "\uff11",  "\ufffd", "\U0001F600", "\U0010FFFF", "\U0001D400", "\u0915\u094d",
        "\u0661", "1.2.3.4", "::",
    };
    std::mt19937 rng(20240518);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(0, 24);
    std::size_t accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        for (int k = length(rng); k > 0; --k) text += pieces[pick(rng)];
        accepted += url_is_acceptable(text) ? 1 : 0;
    }
    EXPECT_GT(accepted, 0u);

    // Long inputs in each part of the parser.
    const std::size_t n = 1 << 18;
    EXPECT_TRUE(url_is_acceptable("http://" + std::string(n, 'a') + "/"));
    EXPECT_TRUE(url_is_acceptable("http://x/" + std::string(n, '/')));
    EXPECT_TRUE(url_is_acceptable("sc://" + std::string(n, 'a')));
    EXPECT_FALSE(url_is_acceptable("http://" + std::string(n, '1') + "/"));
    EXPECT_FALSE(url_is_acceptable("http://x:" + std::string(n, '9')));
    EXPECT_TRUE(url_is_acceptable("http://x:" + std::string(n, '0')));
    EXPECT_FALSE(url_is_acceptable("http://[" + std::string(n, ':') + "]/"));
    EXPECT_FALSE(url_is_acceptable(std::string(n, ' ')));
    EXPECT_FALSE(url_is_acceptable(std::string(n, 'a')));
    EXPECT_TRUE(url_is_acceptable("a:" + std::string(n, '\0')));
    std::string umlauts;
    for (std::size_t i = 0; i < n / 8; ++i) umlauts += "\u00fc\u00fc\u00fc.";
    EXPECT_TRUE(url_is_acceptable("http://" + umlauts + "/"));
    std::string astral;
    for (std::size_t i = 0; i < n / 16; ++i) astral += "\U0001F600\U0001D400\U0001F600.";
    EXPECT_TRUE(url_is_acceptable("http://" + astral + "/"));
    std::string dots;
    for (std::size_t i = 0; i < n / 2; ++i) dots += "1.";
    EXPECT_FALSE(url_is_acceptable("http://" + dots + "/"));
    std::string encoded;
    for (std::size_t i = 0; i < n / 3; ++i) encoded += "%41";
    EXPECT_TRUE(url_is_acceptable("http://" + encoded + "/"));
}

}  // namespace
}  // namespace qelt
