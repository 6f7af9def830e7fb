#include "config/config_manager.hpp"

namespace qelt {

QELTConfigManager::QELTConfigManager() : store_(std::make_shared<RwLock<QELTConfig>>()) {}
QELTConfigManager QELTConfigManager::new_default() { return {}; }
void QELTConfigManager::add_file_source(std::filesystem::path path) {
    sources_.push_back(QELTConfigSource::file(std::move(path)));
}
void QELTConfigManager::add_environment_source() { sources_.push_back(QELTConfigSource::environment()); }
QELTStatus QELTConfigManager::load() { return {}; }
QELTConfig QELTConfigManager::config() const {
    auto g = store_->read_safe("config");
    return g ? **g : QELTConfig{};
}
std::optional<std::string> QELTConfigManager::get(std::string_view key) const { return config().get(key); }

}  // namespace qelt
