#include "support/temp_dir.hpp"
#include "fs/file_system.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fs/path_text.hpp"

namespace qelt {
namespace {

namespace stdfs = std::filesystem;

using ::qelt::test::TempDir;

std::string slurp(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(const stdfs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

std::set<std::string> listing(const stdfs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

using ::qelt::test::in_directory;

TEST(PathText, ParentAndFileName) {
    struct Row {
        const char* path;
        std::optional<std::string> parent;
        std::optional<std::string> name;
    };
    const Row rows[] = {
        {"", std::nullopt, std::nullopt},
        {"/", std::nullopt, std::nullopt},
        {"x", "", "x"},
        {"a/b", "a", "b"},
        {"a/b/", "a", "b"},
        {"a//b", "a", "b"},
        {"a/./b", "a", "b"},
        {"a/b/.", "a", "b"},
        {"/a", "/", "a"},
        {"./a", ".", "a"},
        {".", "", std::nullopt},
        {"a/..", "a", std::nullopt},
        {"..", "", std::nullopt},
    };
    for (const auto& r : rows) {
        auto parent = path_parent(r.path);
        EXPECT_EQ(parent ? std::optional<std::string>(parent->string()) : std::nullopt, r.parent) << r.path;
        EXPECT_EQ(path_file_name(r.path), r.name) << r.path;
    }
}

TEST(PathText, Utf8) {
    EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
    for (const char* bad : {"\xff", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"})
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    EXPECT_EQ(utf8_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_lossy("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");
}

TEST(QELTFileSystem, RootsAndCategoryFolders) {
    EXPECT_EQ(QELTFileSystem("/srv/app").app_data_root(), "/srv/app/.qel");
    EXPECT_EQ(QELTFileSystem("").app_data_root(), ".qel");
    TempDir dir;
    QELTFileSystem fs(dir.path() / "proj");
    EXPECT_FALSE(stdfs::exists(dir.path() / "proj")) << "building a value creates nothing";
    auto logs = fs.category_dir("logs");
    EXPECT_EQ(logs, dir.path() / "proj/.qel/logs");
    EXPECT_TRUE(stdfs::is_directory(logs));
    EXPECT_EQ(fs.category_dir("logs"), logs);
    EXPECT_EQ(fs.temp_dir().filename(), "tmp");
    EXPECT_TRUE(stdfs::is_directory(fs.observability_dir()));
}

TEST(QELTFileSystem, SafeMkdirAndEnsureParentDir) {
    TempDir dir;
    QELTFileSystem fs(dir.path());
    auto made = fs.safe_mkdir(dir.path() / "a/b/c");
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(*made, dir.path() / "a/b/c");
    EXPECT_TRUE(fs.safe_mkdir(dir.path() / "a/b/c").ok());
    EXPECT_TRUE(fs.safe_mkdir("").ok());
    spit(dir.path() / "file", "x");
    auto blocked = fs.safe_mkdir(dir.path() / "file/sub");
    ASSERT_FALSE(blocked.ok());
    EXPECT_TRUE(starts_with(blocked.error().fmt(), "safe_mkdir failed: ")) << blocked.error().fmt();
    EXPECT_EQ(blocked.error().kind(), QELTErrorKind::Other);

    EXPECT_EQ(fs.ensure_parent_dir("bare.txt").value(), "");
    EXPECT_EQ(fs.ensure_parent_dir("").value(), dir.path());
    EXPECT_EQ(fs.ensure_parent_dir("/").value(), dir.path());
    EXPECT_EQ(fs.ensure_parent_dir(dir.path() / "p/q/").value(), dir.path() / "p");
    EXPECT_TRUE(stdfs::is_directory(dir.path() / "p"));
    EXPECT_FALSE(stdfs::exists(dir.path() / "p/q"));
}

TEST(QELTFileSystem, AtomicWriteReplacesAndLeavesNothingElse) {
    TempDir dir;
    QELTFileSystem fs(dir.path());
    auto target = dir.path() / "out/report.json";
    ASSERT_TRUE(fs.atomic_write_text(target, "first").ok());
    ASSERT_TRUE(fs.atomic_write_text(target, "second \xC3\xA9").ok());
    EXPECT_EQ(slurp(target), "second \xC3\xA9");
    const std::uint8_t bytes[] = {0, 1, 254, 255};
    ASSERT_TRUE(fs.atomic_write_bytes(target, bytes).ok());
    EXPECT_EQ(slurp(target), std::string("\0\1\xfe\xff", 4));
    EXPECT_EQ(listing(dir.path() / "out"), std::set<std::string>{"report.json"});

    in_directory(dir.path(), [&] {
        ASSERT_TRUE(fs.atomic_write_text("bare.txt", "b").ok());
        EXPECT_EQ(slurp("bare.txt"), "b");
    });
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"bare.txt", "out"}));
}

TEST(QELTFileSystem, AtomicWriteFailuresKeepTheirPhrases) {
    TempDir dir;
    QELTFileSystem fs(dir.path());
    stdfs::create_directories(dir.path() / "folder");
    auto st = fs.atomic_write_text(dir.path() / "folder", "x");
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(starts_with(st.error().fmt(), "atomic_write_text rename failed: ")) << st.error().fmt();
    auto names = listing(dir.path());
    ASSERT_EQ(names.size(), 2u) << "the temporary file stays beside the folder";
    for (const auto& n : names) {
        if (n == "folder") continue;
        EXPECT_TRUE(starts_with(n, ".tmp_") && n.ends_with("_folder")) << n;
    }

    auto sb = fs.atomic_write_bytes(dir.path() / "folder", {});
    ASSERT_FALSE(sb.ok());
    EXPECT_TRUE(starts_with(sb.error().fmt(), "atomic_write_bytes rename failed: ")) << sb.error().fmt();

    spit(dir.path() / "plain", "p");
    auto mk = fs.atomic_write_text(dir.path() / "plain/x.txt", "x");
    ASSERT_FALSE(mk.ok());
    EXPECT_TRUE(starts_with(mk.error().fmt(), "safe_mkdir failed: ")) << mk.error().fmt();

    stdfs::create_directories(dir.path() / "empty");
    in_directory(dir.path() / "empty", [&] {
        auto e = fs.atomic_write_text("", "x");
        ASSERT_FALSE(e.ok());
        EXPECT_TRUE(starts_with(e.error().fmt(), "atomic_write_text rename failed: "));
        auto left = listing(".");
        ASSERT_EQ(left.size(), 1u);
        EXPECT_TRUE(starts_with(*left.begin(), ".tmp_") && left.begin()->ends_with("_tmp"));
    });
}

TEST(QELTFileSystem, AtomicWriteNeverReusesATakenTemporaryName) {
    TempDir dir;
    QELTFileSystem fs(dir.path());
    // Occupy the documented temporary name for the coming few seconds.
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    for (long long ms = now; ms < now + 3000; ++ms) spit(dir.path() / (".tmp_" + std::to_string(ms) + "_t.txt"), "taken");
    ASSERT_TRUE(fs.atomic_write_text(dir.path() / "t.txt", "mine").ok());
    EXPECT_EQ(slurp(dir.path() / "t.txt"), "mine");
    std::size_t taken = 0;
    for (const auto& e : stdfs::directory_iterator(dir.path()))
        if (e.path().filename() != "t.txt") {
            EXPECT_EQ(slurp(e.path()), "taken") << e.path();
            ++taken;
        }
    EXPECT_EQ(taken, 3000u);
}

TEST(QELTFileSystem, ConcurrentAtomicWritesNeverMix) {
    TempDir dir;
    QELTFileSystem fs(dir.path());
    auto target = dir.path() / "shared.txt";
    const std::string a(100000, 'a'), b(50000, 'b');
    ASSERT_TRUE(fs.atomic_write_text(target, a).ok());
    std::atomic<bool> failed{false};
    auto writer = [&](const std::string& content) {
        for (int i = 0; i < 100; ++i)
            if (!fs.atomic_write_text(target, content).ok()) failed = true;
    };
    std::thread t1(writer, a), t2(writer, b);
    for (int i = 0; i < 200; ++i) {
        std::string seen = slurp(target);
        EXPECT_TRUE(seen == a || seen == b) << "size " << seen.size();
    }
    t1.join();
    t2.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{"shared.txt"});
}

TEST(QELTFileSystem, ReadTextAndJson) {
    TempDir dir;
    QELTFileSystem fs(dir.path());
    auto missing = fs.read_text(dir.path() / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(starts_with(missing.error().fmt(), "read_text open failed: ")) << missing.error().fmt();
    auto folder = fs.read_text(dir.path());
    ASSERT_FALSE(folder.ok());
    EXPECT_TRUE(starts_with(folder.error().fmt(), "read_text read failed: ")) << folder.error().fmt();
    spit(dir.path() / "bad.txt", "a\xff");
    auto bad = fs.read_text(dir.path() / "bad.txt");
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(starts_with(bad.error().fmt(), "read_text read failed: "));

    spit(dir.path() / "o.json", R"({"b":1,"a":[true,null,"\u00e9"]})");
    auto doc = fs.read_json(dir.path() / "o.json");
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->begin().key(), "a");
    ASSERT_TRUE(fs.write_json(dir.path() / "w.json", *doc).ok());
    EXPECT_EQ(slurp(dir.path() / "w.json"), "{\n  \"a\": [\n    true,\n    null,\n    \"\xC3\xA9\"\n  ],\n  \"b\": 1\n}");

    spit(dir.path() / "not.json", "{nope");
    auto nj = fs.read_json(dir.path() / "not.json");
    ASSERT_FALSE(nj.ok());
    EXPECT_TRUE(starts_with(nj.error().fmt(), "json read failed: "));
    std::string deep(10000, '[');
    spit(dir.path() / "deep.json", deep + std::string(10000, ']'));
    auto dj = fs.read_json(dir.path() / "deep.json");
    ASSERT_FALSE(dj.ok());
    EXPECT_TRUE(starts_with(dj.error().fmt(), "json read failed: "));

    nlohmann::json invalid = std::string("\xff");
    auto ws = fs.write_json(dir.path() / "inv.json", invalid);
    ASSERT_FALSE(ws.ok());
    EXPECT_TRUE(starts_with(ws.error().fmt(), "json serialize failed: "));
    EXPECT_FALSE(stdfs::exists(dir.path() / "inv.json"));
}

TEST(QELTFileSystem, JsonRendering) {
    const std::pair<const char*, const char*> rows[] = {
        {"{}", "{}"},
        {"[]", "[]"},
        {"42", "42"},
        {"\"s\"", "\"s\""},
        {R"({"k":{},"l":[]})", "{\n  \"k\": {},\n  \"l\": []\n}"},
        {R"(["\u0001\n\"\\/"])", "[\n  \"\\u0001\\n\\\"\\\\/\"\n]"},
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"0.1", "0.1"},
    };
    for (const auto& [in, want] : rows) {
        nlohmann::json v;
        std::string err, out;
        ASSERT_TRUE(parse_json_document(in, v, err)) << in << ": " << err;
        ASSERT_TRUE(render_pretty_json(v, out, err));
        EXPECT_EQ(out, want) << in;
    }
    nlohmann::json v;
    std::string err;
    EXPECT_FALSE(parse_json_document("1e400", v, err));
    EXPECT_FALSE(parse_json_document("[1] 2", v, err));
    EXPECT_FALSE(parse_json_document("", v, err));
}

TEST(QELTFileSystem, AppendRemoveCopyExists) {
    TempDir dir;
    QELTFileSystem fs(dir.path());
    auto log = dir.path() / "logs/app.log";
    ASSERT_TRUE(fs.append_text(log, "a").ok());
    ASSERT_TRUE(fs.append_text(log, "b").ok());
    EXPECT_EQ(slurp(log), "ab");

    EXPECT_TRUE(fs.exists(log));
    EXPECT_TRUE(fs.exists(dir.path()));
    EXPECT_FALSE(fs.exists(""));
    stdfs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
    EXPECT_FALSE(fs.exists(dir.path() / "dangling"));

    EXPECT_TRUE(fs.remove_file(dir.path() / "missing").ok());
    EXPECT_TRUE(fs.remove_dir_all(dir.path() / "missing").ok());
    auto rf = fs.remove_file(dir.path() / "logs");
    ASSERT_FALSE(rf.ok());
    EXPECT_TRUE(starts_with(rf.error().fmt(), "remove_file failed: "));
    EXPECT_TRUE(stdfs::is_directory(dir.path() / "logs"));

    ::chmod(log.c_str(), 0640);
    ASSERT_TRUE(fs.copy_file(log, dir.path() / "new/deeper/copy.log").ok());
    EXPECT_EQ(slurp(dir.path() / "new/deeper/copy.log"), "ab");
    EXPECT_EQ(stdfs::status(dir.path() / "new/deeper/copy.log").permissions(), stdfs::perms(0640));

    ASSERT_TRUE(fs.copy_file(log, log).ok());
    EXPECT_EQ(slurp(log), "ab") << "copying a file onto itself keeps its content";
    stdfs::create_hard_link(log, dir.path() / "hard.log");
    ASSERT_TRUE(fs.copy_file(dir.path() / "hard.log", log).ok());
    EXPECT_EQ(slurp(log), "ab");

    auto cm = fs.copy_file(dir.path() / "missing", dir.path() / "made/x");
    ASSERT_FALSE(cm.ok());
    EXPECT_TRUE(starts_with(cm.error().fmt(), "copy_file failed: "));
    EXPECT_TRUE(stdfs::is_directory(dir.path() / "made"));

    ASSERT_TRUE(fs.remove_dir_all(dir.path() / "new").ok());
    EXPECT_FALSE(stdfs::exists(dir.path() / "new"));
    auto rd = fs.remove_dir_all(log);
    ASSERT_FALSE(rd.ok());
    EXPECT_TRUE(starts_with(rd.error().fmt(), "remove_dir_all failed: "));
    EXPECT_TRUE(fs.remove_file(log).ok());
    EXPECT_FALSE(stdfs::exists(log));
}

TEST(QELTFileSystem, CategoryRules) {
    TempDir dir;
    QELTFileSystem fs(dir.path());
    auto qel = dir.path() / ".qel";
    EXPECT_EQ(fs.ensure_category_path("logs", "2024/app.log"), qel / "logs/2024/app.log");
    EXPECT_TRUE(stdfs::is_directory(qel / "logs/2024"));
    EXPECT_FALSE(stdfs::exists(qel / "logs/2024/app.log"));
    EXPECT_EQ(fs.ensure_category_path("Logs", "x.log"), qel / "x.log");
    EXPECT_EQ(fs.ensure_category_path("logs", dir.path() / "abs/y.log"), dir.path() / "abs/y.log");
    EXPECT_TRUE(stdfs::is_directory(dir.path() / "abs"));
    EXPECT_EQ(fs.ensure_category_path("logs", "../up.log"), qel / "logs/../up.log");

    EXPECT_EQ(fs.normalize_under_category("reports", "../../x.txt"), qel / "reports/x.txt");
    EXPECT_EQ(fs.normalize_under_category("reports", "").string(), (qel / "reports").string() + "/");
    EXPECT_EQ(fs.normalize_under_category("reports", "/etc/passwd"), qel / "reports/passwd");
    EXPECT_EQ(fs.normalize_under_category("other", "a/b.txt"), qel / "b.txt");
}

TEST(QELTFileSystem, NewAutoRoot) {
    TempDir dir;
    in_directory(dir.path(), [&] {
        auto fs = QELTFileSystem::new_auto_root();
        ASSERT_TRUE(fs.ok());
        EXPECT_EQ(stdfs::canonical(fs->project_root()), stdfs::canonical(dir.path()));
        EXPECT_EQ(fs->app_data_root(), fs->project_root() / ".qel");
        EXPECT_FALSE(stdfs::exists(dir.path() / ".qel"));
    });
    stdfs::path old = stdfs::current_path();
    stdfs::create_directories(dir.path() / "gone");
    stdfs::current_path(dir.path() / "gone");
    stdfs::remove(dir.path() / "gone");
    auto fs = QELTFileSystem::new_auto_root();
    stdfs::current_path(old);
    ASSERT_FALSE(fs.ok());
    EXPECT_TRUE(starts_with(fs.error().fmt(), "detect project root failed: ")) << fs.error().fmt();
}

}  // namespace
}  // namespace qelt
