#include "config/config_manager.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/config_loader.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace qelt {
namespace {

namespace stdfs = std::filesystem;

using ::qelt::test::TempDir;

// An environment variable set for one test.
using EnvVar = test::ScopedEnv;

using Flat = std::map<std::string, std::string>;

Flat flatten(QELTConfigFormat format, const std::string& text, bool* ok = nullptr) {
    QELTConfig::Map map;
    bool parsed = flatten_config_text(format, text, map);
    if (ok) *ok = parsed;
    return Flat(map.begin(), map.end());
}

TEST(ConfigLoader, FormatByExtension) {
    const std::pair<const char*, QELTConfigFormat> rows[] = {
        {"config/qel.yaml", QELTConfigFormat::Yaml}, {"qel.YAML", QELTConfigFormat::Yaml},
        {"a.yml", QELTConfigFormat::Yaml},           {"a.Toml", QELTConfigFormat::Toml},
        {"a.json", QELTConfigFormat::Json},          {"settings.conf", QELTConfigFormat::Unknown},
        {".json", QELTConfigFormat::Unknown},        {"json", QELTConfigFormat::Unknown},
        {"a.json/", QELTConfigFormat::Json},         {"a.", QELTConfigFormat::Unknown},
    };
    for (const auto& [p, want] : rows) EXPECT_EQ(config_format_for(p), want) << p;
}

TEST(ConfigLoader, JsonFlattening) {
    struct Row {
        const char* text;
        Flat want;
    };
    const Row rows[] = {
        {R"({"a":{"b":1}})", {{"a.b", "1"}}},
        {R"(["x","y"])", {{".0", "x"}, {".1", "y"}}},
        {R"({"a.b":"named","a":{"b":"nested"}})", {{"a.b", "named"}}},
        {R"({"n":null,"t":true,"f":false,"neg":-5,"big":18446744073709551615,"fl":1.5,"e":1e2})",
         {{"n", ""},
          {"t", "true"},
          {"f", "false"},
          {"neg", "-5"},
          {"big", "18446744073709551615"},
          {"fl", "1.5"},
          {"e", "100.0"}}},
        {R"({"empty":{},"none":[],"arr":[[1],{"k":"v"}]})", {{"arr.0.0", "1"}, {"arr.1.k", "v"}}},
        {R"("top")", {{"", "top"}}},
        {R"({"dup":1,"dup":2})", {{"dup", "2"}}},
    };
    for (const auto& r : rows) {
        bool ok = false;
        EXPECT_EQ(flatten(QELTConfigFormat::Json, r.text, &ok), r.want) << r.text;
        EXPECT_TRUE(ok) << r.text;
    }
}

// What the JSON reader of configuration files accepts and how it flattens
// it: members in ascending key order, a later duplicate replacing the whole
// earlier value, a leading byte-order mark allowed, nothing after the value.
TEST(ConfigLoader, JsonTextsAcceptedAndRefused) {
    struct Row {
        std::string text;
        bool ok;
        Flat want;
    };
    auto deep = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "{\"a\":";
        return s + "1" + std::string(n, '}');
    };
    std::string deep_key = "a";
    for (int i = 1; i < 128; ++i) deep_key += ".a";
    const std::string huge_integer = std::string(400, '9');
    const std::vector<Row> rows = {
        {"\xEF\xBB\xBF{\"a\":1}", true, {{"a", "1"}}},
        {" \t\r\n{\"a\":1} \n", true, {{"a", "1"}}},
        {std::string("{\"a\":1}\0{\"b\":2}", 15), false, {}},
        {std::string("{\"a\":1}\0", 8), false, {}},
        {std::string("{\"a\":1} \0 ", 10), false, {}},
        {"\xEF\xBB\xBF\xEF\xBB\xBF{}", false, {}},
        {"", false, {}},
        {" ", false, {}},
        {deep(128), true, {{deep_key, "1"}}},
        {deep(129), false, {}},
        {R"({"a":"\ud83d\ude00\u00e9\u0000"})", true, {{"a", std::string("\U0001F600\u00e9\0", 7)}}},
        {R"({"a":"\ud800"})", false, {}},
        {R"({"a":"\udc00"})", false, {}},
        {R"({"a":"\ud800\u0041"})", false, {}},
        {"{\"a\":\"\xff\"}", false, {}},
        {"{\"a\":\"\xC0\xAF\"}", false, {}},
        {"{\"a\":\"\xED\xA0\x80\"}", false, {}},
        {"{\"a\":\"tab\there\"}", false, {}},
        {R"({"a":1e400})", false, {}},
        {R"({"a":[-1e400]})", false, {}},
        {"{\"a\":" + huge_integer + "}", false, {}},
        {"{\"a\":1" + std::string(400, '0') + "e-1}", false, {}},
        {R"({"a":1e-400,"b":-1e-400})", true, {{"a", "0.0"}, {"b", "-0.0"}}},
        {R"({"a":18446744073709551616,"b":-9223372036854775809})",
         true,
         {{"a", "1.8446744073709552e+19"}, {"b", "-9.223372036854776e+18"}}},
        {R"({"a":-0,"b":-0.0,"c":-9223372036854775808,"d":0.1,"e":1E-7})",
         true,
         {{"a", "0"}, {"b", "-0.0"}, {"c", "-9223372036854775808"}, {"d", "0.1"}, {"e", "1e-07"}}},
        {R"({"a":01})", false, {}},
        {R"({"a":tru})", false, {}},
        {R"({"a":[1,]})", false, {}},
        {R"({"k\u0065y":"v","":"empty"})", true, {{"key", "v"}, {"", "empty"}}},
        // A later duplicate replaces the whole earlier value.
        {R"({"a":{"x":1,"y":2},"a":{"x":3}})", true, {{"a.x", "3"}}},
        {R"({"a":{"x":1},"a":5})", true, {{"a", "5"}}},
        {R"({"a":5,"a":{"x":1}})", true, {{"a.x", "1"}}},
        {R"({"a":{"x":1},"a":{}})", true, {}},
        {R"({"a":[1,2],"a":[3]})", true, {{"a.0", "3"}}},
        {R"({"s":{"a":1,"b":2,"a":3}})", true, {{"s.a", "3"}, {"s.b", "2"}}},
        // Keys that meet: the member later in key order wins, wherever it stands.
        {R"({"a":{"b":"nested"},"a.b":"named"})", true, {{"a.b", "named"}}},
        {R"({"x":2,"":{"x":1}})", true, {{"x", "2"}}},
        {R"({"":{"x":1},"x":2})", true, {{"x", "2"}}},
        {R"({"a.0":"named","a":["element"]})", true, {{"a.0", "named"}}},
        {R"([{"a":1},[true,null]])", true, {{".0.a", "1"}, {".1.0", "true"}, {".1.1", ""}}},
        {"false", true, {{"", "false"}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE("text: " + r.text.substr(0, 80));
        QELTConfig::Map map{{"kept", "yes"}};
        EXPECT_EQ(flatten_config_text(QELTConfigFormat::Json, r.text, map), r.ok);
        Flat want = r.want;
        want.emplace("kept", "yes");
        const Flat unchanged{{"kept", "yes"}};
        EXPECT_EQ(Flat(map.begin(), map.end()), r.ok ? want : unchanged);
    }
}

// Random JSON texts whose member names often meet once flattened (dots,
// empty names, digits, repeated names), with a fixed seed: the flattening is
// the one of the whole value walked in key order, a later duplicate member
// replacing the earlier one.
TEST(ConfigLoader, JsonFlatteningMatchesAWalkInKeyOrder) {
    using json = nlohmann::json;
    std::function<void(const json&, const std::string&, Flat&)> walk = [&](const json& v, const std::string& prefix,
                                                                           Flat& out) {
        if (v.is_object()) {
            for (const auto& [k, m] : v.items()) walk(m, prefix.empty() ? k : prefix + "." + k, out);
        } else if (v.is_array()) {
            for (std::size_t i = 0; i < v.size(); ++i) walk(v[i], prefix + "." + std::to_string(i), out);
        } else if (v.is_string()) {
            out[prefix] = v.get<std::string>();
        } else if (v.is_boolean()) {
            out[prefix] = v.get<bool>() ? "true" : "false";
        } else if (v.is_null()) {
            out[prefix] = "";
        } else {
            out[prefix] = v.dump();
        }
    };
    const char* names[] = {"a", "b", "a.b", "", "0", "b.0", "a.0", "c"};
    const char* scalars[] = {"1", "-2", "2.5", "1e3", "true", "null", "\"s\"", "\"\\u0061\""};
    std::mt19937 rng(7);
    std::function<std::string(int)> value = [&](int depth) -> std::string {
        const auto pick = rng() % 10;
        if (depth > 3 || pick < 5) return scalars[rng() % std::size(scalars)];
        const bool object = pick < 8;
        std::string s(1, object ? '{' : '[');
        const int n = static_cast<int>(rng() % 4);
        for (int i = 0; i < n; ++i) {
            if (i) s += ',';
            if (object) s += std::string("\"") + names[rng() % std::size(names)] + "\":";
            s += value(depth + 1);
        }
        return s + (object ? '}' : ']');
    };
    for (int round = 0; round < 3000; ++round) {
        const std::string text = value(0);
        SCOPED_TRACE(text);
        Flat want;
        walk(json::parse(text), "", want);
        bool ok = false;
        EXPECT_EQ(flatten(QELTConfigFormat::Json, text, &ok), want);
        EXPECT_TRUE(ok);
    }
}

// A file's keys replace the same keys of earlier files and leave the rest.
TEST(ConfigLoader, JsonKeysMergeIntoTheLoad) {
    QELTConfig::Map map{{"a", "old"}, {"b", "kept"}};
    EXPECT_TRUE(flatten_json_config(R"({"a":"new","c":"added"})", map));
    EXPECT_EQ(Flat(map.begin(), map.end()), (Flat{{"a", "new"}, {"b", "kept"}, {"c", "added"}}));
}

TEST(ConfigLoader, YamlFlattening) {
    struct Row {
        const char* text;
        Flat want;
    };
    const Row rows[] = {
        {"a:\n  b: 1\n  c: [x, y]\n", {{"a.b", "1"}, {"a.c.0", "x"}, {"a.c.1", "y"}}},
        {"price: 1.50\nq: \"true\"\np: true\nn: ~\ne:\nnul: null\n",
         {{"price", "1.50"}, {"q", "true"}, {"p", "true"}, {"n", ""}, {"e", ""}, {"nul", ""}}},
        {"hex: 0x10\noct: 0o17\nplus: +7\nzeros: 007\nquoted: '007'\nhuge: 99999999999999999999\n",
         {{"hex", "16"},
          {"oct", "15"},
          {"plus", "7"},
          {"zeros", "7"},
          {"quoted", "007"},
          {"huge", "99999999999999999999"}}},
        {"1: one\ntrue: t\n~: n\n[a]: s\n'2': two\nkey: v\n", {{"2", "two"}, {"key", "v"}}},
        {"port: 1\n---\nport: 2\n", {{"port", "2"}}},
        {"just a scalar\n", {{"", "just a scalar"}}},
        {"- a\n- b\n", {{".0", "a"}, {".1", "b"}}},
        {"base: &b {x: 1}\nref: *b\n", {{"base.x", "1"}, {"ref.x", "1"}}},
        {"i: !!int 12\nbad: !!int x\ns: !!str 12\nfb: !!bool yes\n", {{"i", "12"}, {"s", "12"}}},
        {"empty: {}\nnone: []\n", {}},
        {"n1: Null\nn2: NULL\nq1: '~'\nq2: \"null\"\nq3: ''\n",
         {{"n1", ""}, {"n2", ""}, {"q1", "~"}, {"q2", "null"}, {"q3", ""}}},
        {"hexq: '0x10'\nblock: |\n  0x10\nfolded: >\n  a\n  b\nplainml: one\n  two\n",
         {{"hexq", "0x10"}, {"block", "0x10\n"}, {"folded", "a b\n"}, {"plainml", "one two"}}},
        {"t1: !!null ~\nt2: !!null x\nt3: !!float 1.5\nt4: !!float x\nt5: !custom 7\nt6: ! 12\nt7: !!bool true\n"
         "t8: !<tag:yaml.org,2002:int> 5\n",
         {{"t1", ""}, {"t3", "1.5"}, {"t5", "7"}, {"t6", "12"}, {"t7", "true"}, {"t8", "5"}}},
        {"a: &x 1\nb: &x 2\nc: *x\n", {{"a", "1"}, {"b", "2"}, {"c", "2"}}},
        {"? [a, b]\n: seq key\n? {k: v}\n: map key\n? plain\n: ok\n", {{"plain", "ok"}}},
        {"seq:\n- &s {k: v}\n- *s\n", {{"seq.0.k", "v"}, {"seq.1.k", "v"}}},
        {"d:\n  x: 1\n  x: 2\n  y: 3\n", {{"d.x", "2"}, {"d.y", "3"}}},
        {"--- 5\n...\n--- |\n  text\n", {{"", "text\n"}}},
        {"%YAML 1.2\n---\nv: 1\n", {{"v", "1"}}},
        {"\xEF\xBB\xBF"
         "bom: 1\n",
         {{"bom", "1"}}},
        {"a: -.inf\nb: .NaN\nc: 1e400\nd: -0x1\ne: 0o8\n",
         {{"a", "-.inf"}, {"b", ".NaN"}, {"c", "1e400"}, {"d", "-0x1"}, {"e", "0o8"}}},
        {"&a {*a : 1}\n", {}},  // the map is its own key: not a string key
        {"", {}},
        {"# only a comment\n", {}},
    };
    for (const auto& r : rows) {
        bool ok = false;
        EXPECT_EQ(flatten(QELTConfigFormat::Yaml, r.text, &ok), r.want) << r.text;
        EXPECT_TRUE(ok) << r.text;
    }
}

TEST(ConfigLoader, TomlFlattening) {
    struct Row {
        const char* text;
        Flat want;
    };
    const Row rows[] = {
        {"a = 1\n[server]\nhost = \"h\"\nports = [80, 443]\n",
         {{"a", "1"}, {"server.host", "h"}, {"server.ports.0", "80"}, {"server.ports.1", "443"}}},
        {"f1 = 1.0\nf2 = 1e6\nf3 = 0.1\nf4 = nan\nf5 = inf\nf6 = -inf\nf7 = 1.5e-7\n",
         {{"f1", "1"},
          {"f2", "1000000"},
          {"f3", "0.1"},
          {"f4", "NaN"},
          {"f5", "inf"},
          {"f6", "-inf"},
          {"f7", "0.00000015"}}},
        {"[[items]]\nname = \"a\"\n[[items]]\nname = \"b\"\n", {{"items.0.name", "a"}, {"items.1.name", "b"}}},
        {"t = true\nd = 1979-05-27\ninline = { x = 1, y.z = 2 }\n",
         {{"t", "true"}, {"d", "1979-05-27"}, {"inline.x", "1"}, {"inline.y.z", "2"}}},
        {"e = {}\na = []\n", {}},
    };
    for (const auto& r : rows) {
        bool ok = false;
        EXPECT_EQ(flatten(QELTConfigFormat::Toml, r.text, &ok), r.want) << r.text;
        EXPECT_TRUE(ok) << r.text;
    }
}

TEST(ConfigLoader, UnparsableAndTooDeepTextsContributeNothing) {
    auto deep = [](const std::string& open, const std::string& leaf, const std::string& close, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += open;
        s += leaf;
        for (int i = 0; i < n; ++i) s += close;
        return s;
    };
    std::string dotted = "k";
    for (int i = 0; i < 10000; ++i) dotted += ".k";
    std::string header = "[" + dotted + "]\nx = 1\n";
    std::string block;  // 10,000 nested block sequences on one line
    for (int i = 0; i < 10000; ++i) block += "- ";
    block += "x\n";
    std::string indented;
    for (int i = 0; i < 10000; ++i) indented += std::string(i, ' ') + "k:\n";
    const std::pair<QELTConfigFormat, std::string> rows[] = {
        {QELTConfigFormat::Json, "{not json"},
        {QELTConfigFormat::Json, "{} trailing"},
        {QELTConfigFormat::Json, deep("[", "1", "]", 10000)},
        {QELTConfigFormat::Json, deep("{\"a\":", "1", "}", 10000)},
        {QELTConfigFormat::Json, deep("[", "1", "]", 129)},
        {QELTConfigFormat::Yaml, "a: [unclosed\n"},
        {QELTConfigFormat::Yaml, deep("[", "1", "]", 10000)},
        {QELTConfigFormat::Yaml, deep("{a: ", "1", "}", 10000)},
        {QELTConfigFormat::Yaml, block},
        {QELTConfigFormat::Yaml, indented},
        {QELTConfigFormat::Yaml, deep("[", "1", "]", 200)},
        {QELTConfigFormat::Toml, "a = = 1\n"},
        {QELTConfigFormat::Toml, "a = " + deep("[", "1", "]", 10000) + "\n"},
        {QELTConfigFormat::Toml, "a = " + deep("{b = ", "1", "}", 10000) + "\n"},
        {QELTConfigFormat::Toml, dotted + " = 1\n"},
        {QELTConfigFormat::Toml, header},
    };
    for (const auto& [format, text] : rows) {
        QELTConfig::Map map{{"kept", "yes"}};
        EXPECT_FALSE(flatten_config_text(format, text, map)) << text.substr(0, 40);
        EXPECT_EQ(map.size(), 1u);
    }
    // Right at the limit still loads.
    QELTConfig::Map map;
    EXPECT_TRUE(flatten_config_text(QELTConfigFormat::Json, deep("[", "1", "]", 128), map));
    EXPECT_EQ(map.size(), 1u);
}

TEST(ConfigLoader, YamlReferencesThatCannotBeFlattenedContributeNothing) {
    const char* rows[] = {
        "a: &a [*a]\n",            // a sequence holding itself
        "a: *nowhere\n",           // no such anchor
        "a: &x 1\n---\nb: *x\n",   // anchors end with their document
        ",",                       // not a document at all
        "a: 1\n---\n[unclosed\n",  // a later document spoils the whole text
    };
    for (const char* text : rows) {
        QELTConfig::Map map{{"kept", "yes"}};
        EXPECT_FALSE(flatten_config_text(QELTConfigFormat::Yaml, text, map)) << text;
        EXPECT_EQ(map.size(), 1u) << text;
    }
}

// Random edits of small valid texts in each format (a fixed seed, so a run
// is repeatable): every reader must come back, with or without keys. A
// reader that loops is caught by the bound instead of hanging the suite.
TEST(ConfigLoader, EveryMutatedTextFinishes) {
    const std::pair<QELTConfigFormat, std::vector<std::string>> corpus[] = {
        {QELTConfigFormat::Yaml,
         {",", "a:\n  b: 1\n  c: [x, y]\n", "base: &b {x: 1}\nref: *b\n- a\n", "port: 1\n---\nport: 2\n",
          "i: !!int 12\ns: !!str 12\nq: 'x'\nd: \"\\u00e9\"\n", "k: |\n  text\nf: >\n  a\n? [a]\n: b\n",
          "- - a\n  - b\n- {x: [1, {y: z}]}\n", "%YAML 1.1\n--- !!map\na: ~\n...\n"}},
        {QELTConfigFormat::Json,
         {",", R"({"a":{"b":1},"c":[1,2.5,"x",null,true]})", R"(["x","y",{"z":[]}])", R"("\u00e9\n")"}},
        {QELTConfigFormat::Toml,
         {",", "a = 1\n[server]\nhost = \"h\"\nports = [80, 443]\n", "[[items]]\nname = 'a'\n[[items]]\n",
          "t = true\nd = 1979-05-27T07:32:00Z\ninline = { x = 1, y.z = 2 }\nm = \"\"\"\nx\"\"\"\n"}},
    };
    const std::string alphabet = " \n\t-:,[]{}#&*!|>'\"?%@`~.=0123456789abxnulltrue\\";
    constexpr int kPerFormat = 2000;

    std::atomic<int> done{0};
    std::atomic<bool> finished{false};
    std::mutex current_mutex;
    std::string current;  // the text being read, shown if the bound is reached
    std::thread worker([&] {
        std::mt19937 rng(20240611);
        for (const auto& [format, seeds] : corpus) {
            for (int i = 0; i < kPerFormat; ++i) {
                std::string text = seeds[rng() % seeds.size()];
                for (int edits = 1 + rng() % 4; edits > 0; --edits) {
                    std::size_t at = text.empty() ? 0 : rng() % text.size();
                    switch (rng() % 4) {
                        case 0:
                            if (!text.empty()) text.erase(at, 1 + rng() % 3);
                            break;
                        case 1:
                            text.insert(at, 1, alphabet[rng() % alphabet.size()]);
                            break;
                        case 2:
                            if (!text.empty()) text[at] = alphabet[rng() % alphabet.size()];
                            break;
                        default: {  // a piece of another seed
                            const std::string& other = seeds[rng() % seeds.size()];
                            text.insert(at, other.substr(rng() % (other.size() + 1), rng() % 16));
                        }
                    }
                }
                {
                    std::lock_guard lock(current_mutex);
                    current = text;
                }
                QELTConfig::Map map;
                (void)flatten_config_text(format, text, map);
                ++done;
            }
            for (const std::string& seed : seeds) {
                QELTConfig::Map map;
                (void)flatten_config_text(format, seed, map);
            }
        }
        finished = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!finished && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!finished) {
        std::lock_guard lock(current_mutex);
        ADD_FAILURE() << "reading did not finish after " << done << " texts; stuck on: " << current;
        std::abort();  // the reader cannot be stopped; the run must not hang
    }
    worker.join();
    EXPECT_EQ(done.load(), 3 * kPerFormat);
}

TEST(ConfigLoader, CommaAloneFinishesInEveryFormat) {
    for (auto format : {QELTConfigFormat::Yaml, QELTConfigFormat::Json, QELTConfigFormat::Toml}) {
        QELTConfig::Map map;
        EXPECT_FALSE(flatten_config_text(format, ",", map));
        EXPECT_TRUE(map.empty());
    }
}

TEST(ConfigLoader, YamlAliasBombIsRefused) {
    std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < 9; ++i) {
        std::string prev = "*a" + std::to_string(i - 1);
        text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
        for (int j = 0; j < 10; ++j) text += prev + (j < 9 ? ", " : "");
        text += "]\n";
    }
    QELTConfig::Map map;
    EXPECT_FALSE(flatten_config_text(QELTConfigFormat::Yaml, text, map));
    EXPECT_TRUE(map.empty());
}

// Few nodes, but each alias repeats a 100 000-byte key: flattened in full it
// would take gigabytes.
TEST(ConfigLoader, YamlAliasOfALongKeyIsRefused) {
    std::string text = "x: &x\n  ? " + std::string(100000, 'k') + "\n  : 1\ny: [*x";
    for (int i = 1; i < 30000; ++i) text += ", *x";
    text += "]\n";
    QELTConfig::Map map{{"kept", "yes"}};
    EXPECT_FALSE(flatten_config_text(QELTConfigFormat::Yaml, text, map));
    EXPECT_EQ(map.size(), 1u);
}

TEST(ConfigLoader, FormatFloatFixed) {
    const std::pair<double, const char*> rows[] = {
        {1.0, "1"}, {1e6, "1000000"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {1e-7, "0.0000001"}, {-0.0, "-0"},
    };
    for (const auto& [v, want] : rows) EXPECT_EQ(format_float_fixed(v), want);
    EXPECT_EQ(format_float_fixed(std::nan("")), "NaN");
    EXPECT_EQ(format_float_fixed(-1.0 / 0.0), "-inf");
    EXPECT_EQ(format_float_fixed(1e300).size(), 301u);
}

TEST(QELTConfigManager, EnvironmentKeys) {
    EnvVar a("QELT_LOG__LEVEL", "DEBUG");
    EnvVar b("QELT_Log__Max_Bytes", " 10 ");
    EnvVar c("QELT_A___B", "ab");
    EnvVar d("QELT_", "ignored");
    EnvVar e("qelt_lower", "ignored");
    EnvVar f("QELT_ALONE", "");
    EnvVar g("QELTX", "ignored");
    QELTConfigManager m;
    m.add_environment_source();
    ASSERT_TRUE(m.load().ok());
    QELTConfig c2 = m.config();
    EXPECT_EQ(c2.get("log.level"), "DEBUG");
    EXPECT_EQ(c2.get("log.max_bytes"), " 10 ");
    EXPECT_EQ(c2.get("a._b"), "ab");
    EXPECT_EQ(c2.get("alone"), "");
    EXPECT_FALSE(c2.contains(""));
    EXPECT_FALSE(c2.contains("lower"));
    EXPECT_FALSE(c2.contains("x"));
    for (const auto& k : c2.keys()) EXPECT_EQ(k.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << k;
}

TEST(QELTConfigManager, LaterSourcesOverrideAndMissingFilesAreSkipped) {
    TempDir dir;
    auto yaml = dir.write("qel.yaml", "log:\n  level: info\nname: app\nonly_yaml: 1\n");
    auto json = dir.write("qel.json", R"({"name":"from json","bad":)");  // unparsable: nothing
    auto toml = dir.write("qel.toml", "name = \"from toml\"\n");
    auto conf = dir.write("settings.conf", "name = conf\n");
    auto upper = dir.write("upper.YAML", "upper: yes\n");
    EnvVar env("QELT_LOG__LEVEL", "debug");
    QELTConfigManager m;
    m.add_file_source(yaml);
    m.add_file_source(dir.path() / "missing.yaml");
    m.add_file_source(json);
    m.add_file_source(toml);
    m.add_file_source(conf);
    m.add_file_source(upper);
    m.add_environment_source();
    ASSERT_TRUE(m.load().ok());
    EXPECT_EQ(m.get("log.level"), "debug");
    EXPECT_EQ(m.get("name"), "from toml");
    EXPECT_EQ(m.get("only_yaml"), "1");
    EXPECT_FALSE(m.get("bad"));
    EXPECT_EQ(m.get("upper"), "yes");
}

TEST(QELTConfigManager, UnreadableFileFailsAndKeepsStore) {
    TempDir dir;
    auto good = dir.write("good.json", R"({"k":"v1"})");
    stdfs::create_directories(dir.path() / "folder.yaml");
    stdfs::create_directories(dir.path() / "settings.conf");
    auto bad_utf8 = dir.write("bad.toml", "k = \"\xff\xfe\"\n");

    for (const stdfs::path& bad : {dir.path() / "folder.yaml", dir.path() / "settings.conf", bad_utf8}) {
        QELTConfigManager m;
        m.add_file_source(good);
        ASSERT_TRUE(m.load().ok());
        dir.write("good.json", R"({"k":"v2"})");
        m.add_file_source(bad);
        auto st = m.load();
        ASSERT_FALSE(st.ok()) << bad;
        EXPECT_EQ(st.error().kind(), QELTErrorKind::Io);
        EXPECT_EQ(st.error().fmt().rfind("IO error: ", 0), 0u) << st.error().fmt();
        EXPECT_EQ(m.get("k"), "v1") << "the store keeps its previous content";
        dir.write("good.json", R"({"k":"v1"})");
    }
}

TEST(QELTConfigManager, SpecialFilesFailLikeUnreadableOnes) {
    TempDir dir;
    auto good = dir.write("good.json", R"({"k":"v1"})");
    const stdfs::path fifo = dir.path() / "qel.yaml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const stdfs::path& special : {fifo, stdfs::path("/dev/zero")}) {
        QELTConfigManager m;
        m.add_file_source(good);
        ASSERT_TRUE(m.load().ok());
        m.add_file_source(special);
        auto st = m.load();
        ASSERT_FALSE(st.ok()) << special;
        EXPECT_EQ(st.error().kind(), QELTErrorKind::Io);
        EXPECT_EQ(st.error().fmt(), "IO error: not a regular file") << special;
        EXPECT_EQ(m.get("k"), "v1");
    }
}

TEST(QELTConfigManager, SourceWithNulIsSkippedLikeAMissingFile) {
    using namespace std::string_literals;
    TempDir dir;
    auto real = dir.write("real.json", R"({"k":"real"})");
    QELTConfigManager m;
    m.add_file_source(real.native() + "\0.json"s);
    m.add_file_source(dir.path().native() + "\0"s);  // a folder would fail the load
    m.add_environment_source();
    ASSERT_TRUE(m.load().ok());
    EXPECT_FALSE(m.get("k"));
}

TEST(QELTConfigManager, KeysVanishOnReloadAndCopiesShareTheStore) {
    TempDir dir;
    auto file = dir.write("c.json", R"({"a":"1","b":"2"})");
    QELTConfigManager m;
    m.add_file_source(file);
    ASSERT_TRUE(m.load().ok());
    QELTConfigManager copy = m;
    copy.add_file_source(dir.path() / "other.json");
    EXPECT_EQ(m.sources().size(), 1u);
    EXPECT_EQ(copy.sources().size(), 2u);
    EXPECT_TRUE(copy.shares_store_with(m));

    dir.write("c.json", R"({"a":"3"})");
    ASSERT_TRUE(copy.load().ok());
    EXPECT_EQ(m.get("a"), "3");
    EXPECT_FALSE(m.get("b"));
    QELTConfig snapshot = m.config();
    dir.write("c.json", R"({"a":"4"})");
    ASSERT_TRUE(m.load().ok());
    EXPECT_EQ(snapshot.get("a"), "3") << "config() hands out a copy";
}

using ::qelt::test::in_directory;

TEST(QELTConfigManager, NewDefaultReadsConfigFolderThenEnvironment) {
    TempDir dir;
    dir.write("config/qel.yaml", "a: yaml\nb: yaml\nc: yaml\n");
    dir.write("config/qel.yml", "b: yml\n");
    dir.write("config/qel.json", R"({"c":"json"})");
    EnvVar env("QELT_C", "env");
    in_directory(dir.path(), [] {
        QELTConfigManager m = QELTConfigManager::new_default();
        ASSERT_EQ(m.sources().size(), 5u);
        EXPECT_EQ(m.get("a"), "yaml");
        EXPECT_EQ(m.get("b"), "yml");
        EXPECT_EQ(m.get("c"), "env");
    });
}

TEST(QELTConfigManager, NewDefaultDropsLoadFailure) {
    TempDir dir;
    stdfs::create_directories(dir.path() / "config" / "qel.yaml");
    EnvVar env("QELT_SOMETHING", "x");
    in_directory(dir.path(), [] {
        QELTConfigManager m = QELTConfigManager::new_default();
        EXPECT_EQ(m.config().len(), 0u) << "not even the environment is in the store";
    });
}

TEST(QELTConfigManager, NewDefaultWithoutWorkingDirectory) {
    TempDir dir;
    stdfs::path gone = dir.path() / "gone";
    stdfs::create_directories(gone);
    stdfs::path old = stdfs::current_path();
    stdfs::current_path(gone);
    stdfs::remove(gone);
    EnvVar env("QELT_STILL", "read");
    QELTConfigManager m = QELTConfigManager::new_default();
    stdfs::current_path(old);
    ASSERT_EQ(m.sources().size(), 1u);
    EXPECT_EQ(m.get("still"), "read");
}

}  // namespace
}  // namespace qelt
