// QELTFileSystem: the project file system. Paths are used exactly as Python
// passes them; paths handed back are decoded with U+FFFD for invalid UTF-8.
#include "fs/file_system.hpp"
#include "py/toolkit.hpp"

namespace qelt::py {
namespace {

using path = std::filesystem::path;

QELTFileSystem new_auto_root_py() { return unwrap(QELTFileSystem::new_auto_root(), "Failed to create filesystem: "); }

void atomic_write_text(const QELTFileSystem& fs, std::string p, std::string text) {
    unwrap(fs.atomic_write_text(p, text), "Failed to write text: ");
}

void atomic_write_bytes(const QELTFileSystem& fs, std::string p, Bytes data) {
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data.data()), data.data.size());
    unwrap(fs.atomic_write_bytes(p, bytes), "Failed to write bytes: ");
}

std::string read_text(const QELTFileSystem& fs, std::string p) {
    return unwrap(fs.read_text(p), "Failed to read text: ");
}

void write_json(const QELTFileSystem& fs, std::string p, std::string value) {
    std::optional<std::string> invalid;
    auto written = write_json_text(fs, p, value, invalid);
    if (invalid) raise(PyExc_ValueError, "Invalid JSON: " + *invalid);
    unwrap(std::move(written), "Failed to write JSON: ");
}

std::string read_json(const QELTFileSystem& fs, std::string p) {
    std::optional<std::string> unrenderable;
    std::string out = unwrap(read_json_text(fs, p, unrenderable), "Failed to read JSON: ");
    if (unrenderable) raise_runtime("Failed to serialize JSON: " + *unrenderable);
    return out;
}

void remove_file(const QELTFileSystem& fs, std::string p) { unwrap(fs.remove_file(p), "Failed to remove file: "); }
void remove_dir_all(const QELTFileSystem& fs, std::string p) {
    unwrap(fs.remove_dir_all(p), "Failed to remove directory: ");
}
void copy_file(const QELTFileSystem& fs, std::string from, std::string to) {
    unwrap(fs.copy_file(from, to), "Failed to copy file: ");
}
void append_text(const QELTFileSystem& fs, std::string p, std::string text) {
    unwrap(fs.append_text(p, text), "Failed to append text: ");
}
path safe_mkdir(const QELTFileSystem& fs, std::string p) {
    return unwrap(fs.safe_mkdir(p), "Failed to create directory: ");
}
path ensure_parent_dir(const QELTFileSystem& fs, std::string p) {
    return unwrap(fs.ensure_parent_dir(p), "Failed to ensure parent directory: ");
}

constexpr const char* kDoc =
    "QELTFileSystem(project_root)\n--\n\n"
    "Public-facing filesystem class. Holds the project root and the application-data root (the "
    "project root joined with \".qel\"), under which the category folders logs, cache, tmp, reports "
    "and observability live. Paths given to its methods are used unchanged: a relative path is "
    "relative to the current directory.";

void define(TypeRegistry& reg) {
    reg.add(Class<QELTFileSystem>("QELTFileSystem", kDoc)
                .init<path>()
                .static_method<&new_auto_root_py>(
                    "new_auto_root_py()\n--\n\nCreate a new file system with current working directory as root from "
                    "Python")
                .method<&atomic_write_text>("atomic_write_text($self, path, text)\n--\n\n")
                .method<&atomic_write_bytes>("atomic_write_bytes($self, path, data)\n--\n\n")
                .method<&read_text>("read_text($self, path)\n--\n\n")
                .method<&write_json>("write_json($self, path, value)\n--\n\n")
                .method<&read_json>("read_json($self, path)\n--\n\n")
                .method<&QELTFileSystem::exists>("exists($self, path)\n--\n\n")
                .method<&remove_file>("remove_file($self, path)\n--\n\n")
                .method<&remove_dir_all>("remove_dir_all($self, path)\n--\n\n")
                .method<&copy_file>("copy_file($self, from, to)\n--\n\n")
                .method<&append_text>("append_text($self, path, text)\n--\n\n")
                .method<&safe_mkdir>("safe_mkdir($self, path)\n--\n\n")
                .method<&ensure_parent_dir>("ensure_parent_dir($self, path)\n--\n\n")
                .method<&QELTFileSystem::project_root>("get_project_root($self)\n--\n\n")
                .method<&QELTFileSystem::app_dir>("get_app_dir($self)\n--\n\n")
                .method<&QELTFileSystem::logs_dir>("get_logs_dir($self)\n--\n\n")
                .method<&QELTFileSystem::cache_dir>("get_cache_dir($self)\n--\n\n")
                .method<&QELTFileSystem::reports_dir>("get_reports_dir($self)\n--\n\n")
                .method<&QELTFileSystem::observability_dir>("get_observability_dir($self)\n--\n\n")
                .method<&QELTFileSystem::temp_dir>("get_temp_dir($self)\n--\n\n")
                .method<&QELTFileSystem::ensure_category_path>(
                    "ensure_category_path($self, category, path_or_name)\n--\n\n")
                .method<&QELTFileSystem::normalize_under_category>(
                    "normalize_under_category($self, category, path_or_name)\n--\n\n")
                .finish());
}

}  // namespace

QELT_PY_AREA(fs, 20, define);

}  // namespace qelt::py
