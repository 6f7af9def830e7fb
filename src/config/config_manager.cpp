#include "config/config_manager.hpp"

#include <sys/stat.h>

#include <system_error>

#include "config/config_loader.hpp"
#include "core/log_facade.hpp"
#include "core/text.hpp"
#include "fs/path_text.hpp"

extern char** environ;

namespace qelt {

namespace {

constexpr std::string_view kEnvPrefix = "QELT_";

// QELT_DATABASE__HOST -> database.host: split at "__" from the left, ASCII
// lower-case each piece, join with ".".
std::string environment_key(std::string_view rest) {
    std::string key;
    key.reserve(rest.size());
    std::size_t start = 0;
    while (true) {
        std::size_t sep = rest.find("__", start);
        std::string_view piece =
            rest.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
        for (char c : piece) key.push_back(ascii_lower(c));
        if (sep == std::string_view::npos) break;
        key.push_back('.');
        start = sep + 2;
    }
    return key;
}

void read_environment(QELTConfig::Map& into) {
    for (char** env = environ; env && *env; ++env) {
        std::string_view entry(*env);
        if (!entry.starts_with(kEnvPrefix)) continue;
        std::size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = entry.substr(0, eq);
        std::string_view value = entry.substr(eq + 1);
        // The store holds text: a variable that is not UTF-8 is not ours to read.
        if (!is_valid_utf8(name) || !is_valid_utf8(value)) continue;
        std::string key = environment_key(name.substr(kEnvPrefix.size()));
        if (key.empty()) continue;
        into.insert_or_assign(std::move(key), std::string(value));
    }
}

// Reads the whole file; an Io error with the operating system's text when it
// cannot be read or is not UTF-8.
QELTResult<std::string> read_utf8_file(const std::filesystem::path& path) {
    WholeFile file = read_whole_file(path);
    if (!file.error.empty()) return QELTError::io(std::move(file.error));
    if (!is_valid_utf8(file.bytes)) return QELTError::io("stream did not contain valid UTF-8");
    return std::move(file.bytes);
}

}  // namespace

QELTConfigManager::QELTConfigManager() : store_(std::make_shared<RwLock<QELTConfig>>()) {}

QELTConfigManager QELTConfigManager::new_default() {
    QELTConfigManager manager;
    manager.add_default_file_sources();
    manager.add_environment_source();
    // A failed load leaves the store as it was: empty.
    (void)manager.load();
    return manager;
}

void QELTConfigManager::add_file_source(std::filesystem::path path) {
    sources_.push_back(QELTConfigSource::file(std::move(path)));
}

void QELTConfigManager::add_default_file_sources() {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return;
    const auto dir = cwd / "config";
    for (const char* name : {"qel.yaml", "qel.yml", "qel.toml", "qel.json"}) add_file_source(dir / name);
}

void QELTConfigManager::add_environment_source() { sources_.push_back(QELTConfigSource::environment()); }

QELTStatus QELTConfigManager::load() {
    QELTConfig::Map map;
    for (const auto& source : sources_) {
        if (source.kind == QELTConfigSource::Kind::Environment) {
            read_environment(map);
            continue;
        }
        // A path holding a NUL names no file: skipped like a missing one.
        if (path_text_refusal(source.path.native())) continue;
        struct stat st;
        if (::stat(source.path.c_str(), &st) != 0) continue;  // missing or not reachable: skipped
        auto text = read_utf8_file(source.path);
        if (!text) return std::move(text).error();
        // A text that does not parse contributes nothing.
        (void)flatten_config_text(config_format_for(source.path), *text, map);
    }
    auto guard = store_->write_safe("config store");
    if (!guard) return QELTError::invalid_state("Failed to lock config for writing: " + guard.error().fmt());
    **guard = QELTConfig(std::move(map));
    return {};
}

QELTConfig QELTConfigManager::config() const {
    auto guard = store_->read_safe("config store");
    if (!guard) {
        // Only an exception thrown under the write lock poisons it, and the
        // swap cannot throw; report it rather than hand out a suspect map.
        facade::log(facade::Level::Error, "qelt::config", "Failed to lock config for reading: " + guard.error().fmt());
        return QELTConfig{};
    }
    return **guard;
}

std::optional<std::string> QELTConfigManager::get(std::string_view key) const {
    auto guard = store_->read_safe("config store");
    if (!guard) return config().get(key);
    return (*guard)->get(key);
}

}  // namespace qelt
