#include "support/temp_dir.hpp"
#include "config/config_manager.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "config/config_loader.hpp"

namespace qelt {
namespace {

namespace stdfs = std::filesystem;

using ::qelt::test::TempDir;

// Sets an environment variable for one test and removes it afterwards.
class EnvVar {
public:
    EnvVar(std::string name, const std::string& value) : name_(std::move(name)) { ::setenv(name_.c_str(), value.c_str(), 1); }
    ~EnvVar() { ::unsetenv(name_.c_str()); }

private:
    std::string name_;
};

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
         {{"n", ""}, {"t", "true"}, {"f", "false"}, {"neg", "-5"}, {"big", "18446744073709551615"},
          {"fl", "1.5"}, {"e", "100.0"}}},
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
         {{"hex", "16"}, {"oct", "15"}, {"plus", "7"}, {"zeros", "7"}, {"quoted", "007"},
          {"huge", "99999999999999999999"}}},
        {"1: one\ntrue: t\n~: n\n[a]: s\n'2': two\nkey: v\n", {{"2", "two"}, {"key", "v"}}},
        {"port: 1\n---\nport: 2\n", {{"port", "2"}}},
        {"just a scalar\n", {{"", "just a scalar"}}},
        {"- a\n- b\n", {{".0", "a"}, {".1", "b"}}},
        {"base: &b {x: 1}\nref: *b\n", {{"base.x", "1"}, {"ref.x", "1"}}},
        {"i: !!int 12\nbad: !!int x\ns: !!str 12\nfb: !!bool yes\n", {{"i", "12"}, {"s", "12"}}},
        {"empty: {}\nnone: []\n", {}},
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
         {{"f1", "1"}, {"f2", "1000000"}, {"f3", "0.1"}, {"f4", "NaN"}, {"f5", "inf"}, {"f6", "-inf"},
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
