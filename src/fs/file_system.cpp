#include "fs/file_system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "core/numeric.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "fs/path_text.hpp"

namespace qelt {

namespace stdfs = std::filesystem;
using path = stdfs::path;

namespace {

QELTError fs_error(std::string_view phrase, int errnum) {
    return QELTError::other(std::string(phrase) + os_error_text(errnum));
}

QELTError fs_error(std::string_view phrase, std::string_view reason) {
    return QELTError::other(std::string(phrase) + std::string(reason));
}

// The system reads a path only up to its first NUL, so a path holding one
// would reach a different file: it names none, and the operation fails with
// its own phrase before anything on disk is touched.
std::optional<QELTError> refused(std::string_view phrase, const path& p) {
    if (auto why = path_text_refusal(p.native())) return fs_error(phrase, *why);
    return std::nullopt;
}

bool is_dir(const path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p: creates the missing folders from the deepest existing one down.
// Returns 0 or the errno of the failure.
int create_dir_all(const path& p) {
    if (p.empty()) return 0;
    if (path_text_refusal(p.native())) return EINVAL;
    std::vector<path> pending;
    path cur = p;
    while (true) {
        if (cur.empty()) break;
        if (::mkdir(cur.c_str(), 0777) == 0) break;
        const int e = errno;
        if (e == ENOENT) {
            auto parent = path_parent(cur);
            if (!parent) return e;
            pending.push_back(cur);
            cur = std::move(*parent);
            continue;
        }
        if (is_dir(cur)) break;
        return e;
    }
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
        if (::mkdir(it->c_str(), 0777) != 0) {
            const int e = errno;
            if (!is_dir(*it)) return e;
        }
    }
    return 0;
}

bool write_all(int fd, const char* data, std::size_t size, int& err) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            const int e = errno;
            if (e == EINTR) continue;
            err = e;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool is_category(std::string_view name) {
    return name == "logs" || name == "cache" || name == "tmp" || name == "reports" || name == "observability";
}

// Opens the temporary file exclusively: the documented name first, then the
// same name with a unique suffix, so two writers never share one file. On
// failure the descriptor is empty and `err` holds the errno.
UniqueFd open_exclusive_tmp(const path& folder, const std::string& base_name, path& chosen, int& err) {
    static std::atomic<std::uint64_t> counter{0};
    auto attempt_open = [&](const path& p) {
        UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        err = fd ? 0 : errno;
        return fd;
    };
    chosen = folder / base_name;
    UniqueFd fd = attempt_open(chosen);
    if (fd || err != EEXIST) return fd;
    std::random_device rd;
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::string suffix =
            "." + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" + std::to_string(rd());
        chosen = folder / (base_name + suffix);
        fd = attempt_open(chosen);
        if (fd || err != EEXIST) return fd;
    }
    return fd;
}

QELTStatus atomic_write(const path& target, const char* data, std::size_t size, std::string_view what) {
    const std::string w(what);
    if (auto no = refused(w + " open tmp failed: ", target)) return std::move(*no);
    auto parent = path_parent(target);
    if (parent) {
        auto made = FileSystemImpl::safe_mkdir(*parent);
        if (!made) return std::move(made).error();
    }
    path folder = parent ? *parent : path(".");

    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return QELTError::other("timestamp error: second time provided was later than self");
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();

    auto file_name = path_file_name(target);
    std::string name = file_name && is_valid_utf8(*file_name) ? *file_name : std::string("tmp");
    std::string tmp_name = ".tmp_" + std::to_string(millis) + "_" + name;

    path tmp;
    int err = 0;
    UniqueFd fd = open_exclusive_tmp(folder, tmp_name, tmp, err);
    if (!fd) return fs_error(w + " open tmp failed: ", err);
    if (!write_all(fd.get(), data, size, err)) return fs_error(w + " write failed: ", err);
    if (::fsync(fd.get()) != 0) {
        err = errno;
        return fs_error(w + " sync failed: ", err);
    }
    fd.close();
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        err = errno;
        return fs_error(w + " rename failed: ", err);
    }
    return {};
}

// Builds the DOM while capping the nesting and refusing numbers that do not
// fit a double, so deep or hostile input is an ordinary parse failure.
class CappedJsonSax {
public:
    using json = nlohmann::json;
    explicit CappedJsonSax(json& out) : dom_(out, false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(json::number_float_t v, const json::string_t& s) {
        if (!std::isfinite(v)) return fail("number out of range: " + s);
        return dom_.number_float(v, s);
    }
    bool string(json::string_t& v) { return dom_.string(v); }
    bool binary(json::binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
    bool key(json::string_t& k) { return dom_.key(k); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) { return fail(ex.what()); }

    const std::string& error() const { return error_; }

private:
    bool enter() {
        if (++depth_ > kQELTJsonMaxDepth)
            return fail("recursion limit exceeded: nesting deeper than " + std::to_string(kQELTJsonMaxDepth));
        return true;
    }
    bool fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<json> dom_;
    int depth_ = 0;
    std::string error_;
};

}  // namespace

bool parse_json_document(std::string_view text, nlohmann::json& out, std::string& error) {
    if (error = json_input_fault(text); !error.empty()) return false;
    nlohmann::json result;
    CappedJsonSax sax(result);
    bool ok = false;
    try {
        const CLocaleScope numbers_in_c;  // the library reads numbers in the process locale
        ok = nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    if (!ok) {
        error = sax.error().empty() ? std::string("invalid JSON") : sax.error();
        return false;
    }
    out = std::move(result);
    return true;
}

bool render_pretty_json(const nlohmann::json& value, std::string& out, std::string& error) {
    try {
        out = value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

// ---------------------------------------------------------------- FileSystemImpl

path FileSystemImpl::app_dir(const path& root) {
    (void)create_dir_all(root);
    return root;
}

path FileSystemImpl::category_dir(const path& root, std::string_view name) {
    app_dir(root);
    path dir = root / path(std::string(name));
    (void)create_dir_all(dir);
    return dir;
}

QELTResult<path> FileSystemImpl::safe_mkdir(const path& p) {
    if (auto no = refused("safe_mkdir failed: ", p)) return std::move(*no);
    if (int e = create_dir_all(p)) return fs_error("safe_mkdir failed: ", e);
    return p;
}

QELTStatus FileSystemImpl::atomic_write_text(const path& p, std::string_view text) {
    return atomic_write(p, text.data(), text.size(), "atomic_write_text");
}

QELTStatus FileSystemImpl::atomic_write_bytes(const path& p, std::span<const std::uint8_t> data) {
    return atomic_write(p, reinterpret_cast<const char*>(data.data()), data.size(), "atomic_write_bytes");
}

// ---------------------------------------------------------------- QELTFileSystem

QELTFileSystem::QELTFileSystem(path project_root)
    : project_root_(std::move(project_root)), app_data_root_(project_root_ / ".qel") {}

QELTFileSystem::QELTFileSystem(path project_root, path app_data_root)
    : project_root_(std::move(project_root)), app_data_root_(std::move(app_data_root)) {}

QELTResult<QELTFileSystem> QELTFileSystem::new_auto_root() {
    std::vector<char> buf(PATH_MAX);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        const int e = errno;
        if (e != ERANGE) return fs_error("detect project root failed: ", e);
        buf.resize(buf.size() * 2);
    }
    return QELTFileSystem(path(buf.data()));
}

QELTResult<path> QELTFileSystem::ensure_parent_dir(const path& p) const {
    if (auto no = refused("safe_mkdir failed: ", p)) return std::move(*no);
    auto parent = path_parent(p);
    if (!parent) return project_root_;
    return FileSystemImpl::safe_mkdir(*parent);
}

QELTResult<std::string> QELTFileSystem::read_text(const path& p) const {
    WholeFile file = read_whole_file(p);
    if (!file.error.empty())
        return fs_error(file.opened ? "read_text read failed: " : "read_text open failed: ", file.error);
    if (!is_valid_utf8(file.bytes))
        return QELTError::other("read_text read failed: stream did not contain valid UTF-8");
    return std::move(file.bytes);
}

QELTResult<nlohmann::json> QELTFileSystem::read_json(const path& p) const {
    auto text = read_text(p);
    if (!text) return std::move(text).error();
    nlohmann::json value;
    std::string error;
    if (!parse_json_document(*text, value, error)) return QELTError::other("json read failed: " + error);
    return value;
}

QELTStatus QELTFileSystem::write_json(const path& p, const nlohmann::json& value) const {
    std::string text, error;
    if (!render_pretty_json(value, text, error)) return QELTError::other("json serialize failed: " + error);
    return atomic_write_text(p, text);
}

QELTStatus QELTFileSystem::append_text(const path& p, std::string_view text) const {
    if (auto no = refused("append_text open failed: ", p)) return std::move(*no);
    auto parent = ensure_parent_dir(p);
    if (!parent) return std::move(parent).error();
    UniqueFd fd(::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) {
        const int e = errno;
        return fs_error("append_text open failed: ", e);
    }
    int err = 0;
    if (!write_all(fd.get(), text.data(), text.size(), err)) return fs_error("append_text write failed: ", err);
    return {};
}

QELTStatus QELTFileSystem::remove_file(const path& p) const {
    if (auto no = refused("remove_file failed: ", p)) return std::move(*no);
    if (::unlink(p.c_str()) != 0) {
        const int e = errno;
        if (e != ENOENT) return fs_error("remove_file failed: ", e);
    }
    return {};
}

QELTStatus QELTFileSystem::remove_dir_all(const path& p) const {
    if (auto no = refused("remove_dir_all failed: ", p)) return std::move(*no);
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
        const int e = errno;
        if (e == ENOENT) return {};
        return fs_error("remove_dir_all failed: ", e);
    }
    if (S_ISLNK(st.st_mode)) {
        // A link to a folder is removed itself, never followed.
        if (::unlink(p.c_str()) != 0) {
            const int e = errno;
            if (e != ENOENT) return fs_error("remove_dir_all failed: ", e);
        }
        return {};
    }
    if (!S_ISDIR(st.st_mode)) return fs_error("remove_dir_all failed: ", ENOTDIR);
    std::error_code ec;
    stdfs::remove_all(p, ec);
    if (ec) return fs_error("remove_dir_all failed: ", ec.value());
    return {};
}

QELTStatus QELTFileSystem::copy_file(const path& from, const path& to) const {
    constexpr std::string_view phrase = "copy_file failed: ";
    if (auto no = refused(phrase, from)) return std::move(*no);
    if (auto no = refused(phrase, to)) return std::move(*no);
    auto parent = ensure_parent_dir(to);
    if (!parent) return std::move(parent).error();
    // Opened without blocking: a FIFO as the source would otherwise wait for
    // a writer forever. Only a regular file is copied.
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!in) {
        const int e = errno;
        return fs_error(phrase, e);
    }
    struct stat src;
    if (::fstat(in.get(), &src) != 0) {
        const int e = errno;
        return fs_error(phrase, e);
    }
    if (!S_ISREG(src.st_mode)) return fs_error(phrase, "the source path is not an existing regular file");
    // Copying a file onto itself would cut it to nothing before reading it;
    // its content is already where it should be.
    struct stat dst;
    if (::stat(to.c_str(), &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) return {};
    mode_t perms = src.st_mode & 07777;
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perms));
    if (!out) {
        const int e = errno;
        return fs_error(phrase, e);
    }
    if (::fchmod(out.get(), perms) != 0) {
        const int e = errno;
        return fs_error(phrase, e);
    }
    char buf[65536];
    while (true) {
        ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0) {
            const int e = errno;
            if (e == EINTR) continue;
            return fs_error(phrase, e);
        }
        if (n == 0) break;
        int err = 0;
        if (!write_all(out.get(), buf, static_cast<std::size_t>(n), err)) return fs_error(phrase, err);
    }
    if (int e = out.close()) return fs_error(phrase, e);
    return {};
}

bool QELTFileSystem::exists(const path& p) const {
    if (path_text_refusal(p.native())) return false;
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

path QELTFileSystem::ensure_category_path(std::string_view category, const path& path_or_name) const {
    path base = is_category(category) ? category_dir(category) : app_dir();
    path result = base / path_or_name;
    (void)create_dir_all(path_parent(result).value_or(base));
    return result;
}

path QELTFileSystem::normalize_under_category(std::string_view category, const path& path_or_name) const {
    path base = is_category(category) ? category_dir(category) : app_dir();
    path result = base / path(path_file_name(path_or_name).value_or(std::string()));
    (void)create_dir_all(path_parent(result).value_or(base));
    return result;
}

QELTStatus write_json_text(const QELTFileSystem& fs, const std::filesystem::path& p, std::string_view text,
                           std::optional<std::string>& invalid) {
    nlohmann::json doc;
    std::string error;
    if (!parse_json_document(text, doc, error)) {
        invalid = std::move(error);
        return {};
    }
    return fs.write_json(p, doc);
}

QELTResult<std::string> read_json_text(const QELTFileSystem& fs, const std::filesystem::path& p,
                                       std::optional<std::string>& unrenderable) {
    auto doc = fs.read_json(p);
    if (!doc) return std::move(doc).error();
    std::string out, error;
    if (!render_pretty_json(doc.value(), out, error)) {
        unrenderable = std::move(error);
        return std::string();
    }
    return out;
}

}  // namespace qelt
