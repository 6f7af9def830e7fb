#include "fs/file_system.hpp"

#include <nlohmann/json.hpp>

namespace qelt {

namespace stdfs = std::filesystem;

stdfs::path FileSystemImpl::app_dir(const path& root) { return root; }
stdfs::path FileSystemImpl::category_dir(const path& root, std::string_view name) { return root / name; }
QELTResult<stdfs::path> FileSystemImpl::safe_mkdir(const path& p) { return p; }
QELTStatus FileSystemImpl::atomic_write_text(const path&, std::string_view) { return {}; }
QELTStatus FileSystemImpl::atomic_write_bytes(const path&, std::span<const std::uint8_t>) { return {}; }

QELTFileSystem::QELTFileSystem(path project_root)
    : project_root_(std::move(project_root)), app_data_root_(project_root_ / ".qel") {}
QELTFileSystem::QELTFileSystem(path project_root, path app_data_root)
    : project_root_(std::move(project_root)), app_data_root_(std::move(app_data_root)) {}
QELTResult<QELTFileSystem> QELTFileSystem::new_auto_root() { return QELTFileSystem(stdfs::path(".")); }
QELTResult<stdfs::path> QELTFileSystem::ensure_parent_dir(const path& p) const { return p.parent_path(); }
QELTResult<std::string> QELTFileSystem::read_text(const path&) const { return std::string(); }
QELTResult<nlohmann::json> QELTFileSystem::read_json(const path&) const { return nlohmann::json(); }
QELTStatus QELTFileSystem::write_json(const path&, const nlohmann::json&) const { return {}; }
QELTStatus QELTFileSystem::append_text(const path&, std::string_view) const { return {}; }
QELTStatus QELTFileSystem::remove_file(const path&) const { return {}; }
QELTStatus QELTFileSystem::remove_dir_all(const path&) const { return {}; }
QELTStatus QELTFileSystem::copy_file(const path&, const path&) const { return {}; }
bool QELTFileSystem::exists(const path&) const { return false; }
stdfs::path QELTFileSystem::ensure_category_path(std::string_view, const path& p) const { return p; }
stdfs::path QELTFileSystem::normalize_under_category(std::string_view, const path& p) const { return p; }
bool parse_json_document(std::string_view, nlohmann::json&, std::string&) { return false; }
bool render_pretty_json(const nlohmann::json&, std::string&, std::string&) { return false; }

}  // namespace qelt
