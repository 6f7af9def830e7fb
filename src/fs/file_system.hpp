// The project file system: the project root, the application-data root with
// its category folders, and the operations through which the system touches
// files. A value holds nothing but the two paths; every operation goes
// straight to the operating system. Failures are QELTError kind Other whose
// text starts with a phrase naming the failed step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qelt {

// Deepest nesting any of our JSON readers accepts.
inline constexpr int kQELTJsonMaxDepth = 128;

// Path operations that need nothing but the paths they receive.
struct FileSystemImpl {
    using path = std::filesystem::path;

    // Creates the root with all missing parents (failure ignored); returns it.
    static path app_dir(const path& root);
    // `app_dir`, then root/name (failure ignored); returns root/name.
    static path category_dir(const path& root, std::string_view name);
    // Creates the folder and its missing parents; an existing folder and the
    // empty path count as success. Returns the path given.
    static QELTResult<path> safe_mkdir(const path& p);
    // Replaces the file by the content through a temporary file beside it
    // (".tmp_<unix ms>_<name>"), flushed to disk and renamed over the target.
    static QELTStatus atomic_write_text(const path& p, std::string_view text);
    static QELTStatus atomic_write_bytes(const path& p, std::span<const std::uint8_t> data);
};

class QELTFileSystem {
public:
    using path = std::filesystem::path;

    // The application-data root defaults to project_root/.qel.
    explicit QELTFileSystem(path project_root);
    QELTFileSystem(path project_root, path app_data_root);

    // The current working directory as project root; creates nothing.
    static QELTResult<QELTFileSystem> new_auto_root();

    const path& project_root() const { return project_root_; }
    const path& app_data_root() const { return app_data_root_; }

    // Folder getters; each creates its folder, ignores a failure and returns
    // the path. Category names: "logs", "cache", "tmp", "reports",
    // "observability".
    path app_dir() const { return FileSystemImpl::app_dir(app_data_root_); }
    path category_dir(std::string_view name) const { return FileSystemImpl::category_dir(app_data_root_, name); }
    path logs_dir() const { return category_dir("logs"); }
    path cache_dir() const { return category_dir("cache"); }
    path reports_dir() const { return category_dir("reports"); }
    path observability_dir() const { return category_dir("observability"); }
    path temp_dir() const { return category_dir("tmp"); }

    QELTResult<path> safe_mkdir(const path& p) const { return FileSystemImpl::safe_mkdir(p); }
    // The parent, created with its parents; `project_root` for a path with no
    // parent (the empty path, a root).
    QELTResult<path> ensure_parent_dir(const path& p) const;

    QELTStatus atomic_write_text(const path& p, std::string_view text) const {
        return FileSystemImpl::atomic_write_text(p, text);
    }
    QELTStatus atomic_write_bytes(const path& p, std::span<const std::uint8_t> data) const {
        return FileSystemImpl::atomic_write_bytes(p, data);
    }

    QELTResult<std::string> read_text(const path& p) const;
    QELTResult<nlohmann::json> read_json(const path& p) const;
    // Pretty JSON (two-space indent, sorted members, no final line end),
    // written atomically.
    QELTStatus write_json(const path& p, const nlohmann::json& value) const;
    QELTStatus append_text(const path& p, std::string_view text) const;
    QELTStatus remove_file(const path& p) const;
    QELTStatus remove_dir_all(const path& p) const;
    QELTStatus copy_file(const path& from, const path& to) const;
    bool exists(const path& p) const;

    // base/path_or_name, where base is the category folder (or the
    // application-data root for an unknown category); creates the parent.
    path ensure_category_path(std::string_view category, const path& path_or_name) const;
    // base/<file name of path_or_name>, every folder part dropped.
    path normalize_under_category(std::string_view category, const path& path_or_name) const;

private:
    path project_root_;
    path app_data_root_;
};

// The JSON helpers behind read_json / write_json, shared with the bindings.
// Parses one document (nesting capped at kQELTJsonMaxDepth; a leading
// byte-order mark or a NUL byte anywhere is not JSON); on failure returns
// false and puts the reader's message in `error`.
bool parse_json_document(std::string_view text, nlohmann::json& out, std::string& error);
// Pretty rendering as written by write_json; false with the writer's message
// on failure (invalid UTF-8 in a string).
bool render_pretty_json(const nlohmann::json& value, std::string& out, std::string& error);

// read_json / write_json with the document as text, for callers that should
// not compile the JSON library. A text that is not one JSON document is
// refused before anything on disk is touched: `invalid` then holds the
// reader's message. A document that cannot be rendered back sets
// `unrenderable` to the writer's message.
QELTStatus write_json_text(const QELTFileSystem& fs, const std::filesystem::path& p, std::string_view text,
                           std::optional<std::string>& invalid);
QELTResult<std::string> read_json_text(const QELTFileSystem& fs, const std::filesystem::path& p,
                                       std::optional<std::string>& unrenderable);

}  // namespace qelt
