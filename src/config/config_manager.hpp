// The configuration manager: an ordered list of sources and the current store
// behind a read/write lock. `load` reads every source in order into a fresh
// flat map and swaps it in as a whole.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/error.hpp"
#include "core/lock.hpp"

namespace qelt {

struct QELTConfigSource {
    enum class Kind { File, Environment };

    Kind kind = Kind::Environment;
    std::filesystem::path path;  // File only

    static QELTConfigSource file(std::filesystem::path p) { return {Kind::File, std::move(p)}; }
    static QELTConfigSource environment() { return {Kind::Environment, {}}; }
};

class QELTConfigManager {
public:
    // `new`: no sources, an empty store.
    QELTConfigManager();

    // The four files config/qel.{yaml,yml,toml,json} under the current
    // directory (when it can be read), then the environment, loaded once; a
    // failed load is dropped and leaves the store empty.
    static QELTConfigManager new_default();

    // A copy has its own source list and shares the store with the original.
    QELTConfigManager(const QELTConfigManager&) = default;
    QELTConfigManager& operator=(const QELTConfigManager&) = default;
    QELTConfigManager(QELTConfigManager&&) noexcept = default;
    QELTConfigManager& operator=(QELTConfigManager&&) noexcept = default;

    void add_file_source(std::filesystem::path path);
    // config/qel.yaml, qel.yml, qel.toml and qel.json under the current
    // directory, in that order; none when the directory cannot be read.
    void add_default_file_sources();
    void add_environment_source();
    const std::vector<QELTConfigSource>& sources() const { return sources_; }

    // Reads every source in order; an unreadable file fails the load with an
    // Io error and leaves the current store unchanged.
    QELTStatus load();

    // A copy of the current store.
    QELTConfig config() const;
    // The key's value from the current store, or none.
    std::optional<std::string> get(std::string_view key) const;

    // True when both managers read the same store.
    bool shares_store_with(const QELTConfigManager& other) const { return store_ == other.store_; }

private:
    std::shared_ptr<RwLock<QELTConfig>> store_;
    std::vector<QELTConfigSource> sources_;
};

}  // namespace qelt
