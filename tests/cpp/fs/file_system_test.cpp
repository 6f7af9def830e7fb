#include "fs/file_system.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.hpp"
#include "fs/path_text.hpp"
#include "support/temp_dir.hpp"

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
    EXPECT_EQ(utf8_lossy("a\xff"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(utf8_lossy("\xE2\x82"
                         "x"),
              "\xEF\xBF\xBD"
              "x");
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
    auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    for (long long ms = now; ms < now + 3000; ++ms)
        spit(dir.path() / (".tmp_" + std::to_string(ms) + "_t.txt"), "taken");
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
    EXPECT_EQ(slurp(dir.path() / "w.json"),
              "{\n  \"a\": [\n    true,\n    null,\n    \"\xC3\xA9\"\n  ],\n  \"b\": 1\n}");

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
    EXPECT_FALSE(parse_json_document("\xEF\xBB\xBF{}", v, err));
    EXPECT_FALSE(parse_json_document(std::string("{}\0", 3), v, err));
    EXPECT_FALSE(parse_json_document(std::string("[1]\0[2]", 7), v, err));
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

// A FIFO, a character device, a socket and a folder: none of them is a file
// whose whole content can be read.
struct SpecialFiles {
    stdfs::path fifo, socket, folder;
    UniqueFd socket_fd;
    explicit SpecialFiles(const stdfs::path& dir) : fifo(dir / "pipe.json"), socket(dir / "sock"), folder(dir / "d") {
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        stdfs::create_directories(folder);
        socket_fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string text = socket.native();
        EXPECT_LT(text.size(), sizeof addr.sun_path);
        text.copy(addr.sun_path, sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
};

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : stdfs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST(QELTFileSystem, WholeFileReadsTakeRegularFilesOnly) {
    TempDir dir;
    SpecialFiles special(dir.path());
    QELTFileSystem fs(dir.path());
    const std::size_t descriptors = open_descriptors();
    const std::pair<stdfs::path, std::string> rows[] = {
        {special.fifo, "read_text open failed: not a regular file"},
        {"/dev/zero", "read_text open failed: not a regular file"},
        {"/dev/null", "read_text open failed: not a regular file"},
        {special.folder, "read_text read failed: Is a directory"},
        {special.socket, "read_text open failed: "},
    };
    for (const auto& [p, want] : rows) {
        auto text = fs.read_text(p);
        ASSERT_FALSE(text.ok()) << p;
        EXPECT_TRUE(starts_with(text.error().fmt(), want)) << p << ": " << text.error().fmt();
        auto json = fs.read_json(p);
        ASSERT_FALSE(json.ok()) << p;
        EXPECT_TRUE(starts_with(json.error().fmt(), want)) << p << ": " << json.error().fmt();
    }
    for (const stdfs::path& source : {special.fifo, stdfs::path("/dev/zero"), special.socket, special.folder}) {
        auto st = fs.copy_file(source, dir.path() / "copy");
        ASSERT_FALSE(st.ok()) << source;
        EXPECT_TRUE(starts_with(st.error().fmt(), "copy_file failed: ")) << st.error().fmt();
        EXPECT_FALSE(stdfs::exists(dir.path() / "copy")) << source;
    }
    EXPECT_EQ(open_descriptors(), descriptors) << "every failed read closed what it opened";
    // A regular file still reads in full, beyond one read's buffer.
    std::string big(200000, 'x');
    spit(dir.path() / "big.txt", big);
    auto read = fs.read_text(dir.path() / "big.txt");
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, big);
}

template <class T>
QELTStatus status_of(QELTResult<T> r) {
    if (r) return {};
    return std::move(r).error();
}

TEST(QELTFileSystem, PathWithNulNamesNoFile) {
    using namespace std::string_literals;
    TempDir dir;
    const stdfs::path keep = dir.path() / "keep.txt";
    const stdfs::path victim = dir.path() / "victim";
    spit(keep, "kept");
    stdfs::create_directories(victim / "inner");
    spit(victim / "inner" / "f", "x");
    const stdfs::path keep_nul = keep.native() + "\0junk"s;
    const stdfs::path victim_nul = victim.native() + "\0x"s;
    const stdfs::path new_nul = (dir.path() / "new").native() + "\0/deeper/f.txt"s;
    const std::string reason = "path contains a NUL character";
    QELTFileSystem fs(dir.path());
    const std::uint8_t bytes[] = {1, 2};

    const std::pair<QELTStatus, std::string> rows[] = {
        {fs.remove_file(keep_nul), "remove_file failed: "},
        {fs.remove_dir_all(victim_nul), "remove_dir_all failed: "},
        {fs.atomic_write_text(keep_nul, "changed"), "atomic_write_text open tmp failed: "},
        {fs.atomic_write_bytes(keep_nul, bytes), "atomic_write_bytes open tmp failed: "},
        {fs.write_json(keep_nul, nlohmann::json::object()), "atomic_write_text open tmp failed: "},
        {fs.append_text(keep_nul, "more"), "append_text open failed: "},
        {fs.append_text(new_nul, "more"), "append_text open failed: "},
        {fs.copy_file(keep_nul, dir.path() / "copy"), "copy_file failed: "},
        {fs.copy_file(keep, new_nul), "copy_file failed: "},
        {status_of(fs.safe_mkdir(new_nul)), "safe_mkdir failed: "},
        {status_of(fs.ensure_parent_dir(new_nul)), "safe_mkdir failed: "},
        {status_of(fs.read_text(keep_nul)), "read_text open failed: "},
        {status_of(fs.read_json(keep_nul)), "read_text open failed: "},
    };
    for (const auto& [st, phrase] : rows) {
        ASSERT_FALSE(st.ok()) << phrase;
        EXPECT_EQ(st.error().fmt(), phrase + reason);
    }
    EXPECT_FALSE(fs.exists(keep_nul));
    EXPECT_FALSE(fs.exists(dir.path().native() + "\0"s));

    // Folder getters and category rules never fail; they create nothing
    // instead of a folder named by the text before the NUL.
    QELTFileSystem rooted(dir.path() / "proj", (dir.path() / "data").native() + "\0x"s);
    rooted.logs_dir();
    rooted.app_dir();
    fs.ensure_category_path("logs", "sub\0x/f.log"s);
    fs.normalize_under_category("logs", "f\0x.log"s);

    EXPECT_EQ(slurp(keep), "kept");
    EXPECT_EQ(slurp(victim / "inner" / "f"), "x");
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{".qel", "keep.txt", "victim"}));
    EXPECT_EQ(listing(dir.path() / ".qel" / "logs"), std::set<std::string>{});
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
