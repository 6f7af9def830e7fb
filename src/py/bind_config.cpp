// QELTConfig (a store of its own) and QELTConfigManager (a handle on a shared
// store; a copy shares the store and has its own source list).
#include "config/config.hpp"
#include "config/config_manager.hpp"
#include "py/toolkit.hpp"

namespace qelt::py {
namespace {

QELTConfig make_config() { return QELTConfig(); }
void config_set(QELTConfig& self, std::string key, std::string value) { self.set(std::move(key), std::move(value)); }
std::optional<std::string> config_get(const QELTConfig& self, std::string key) { return self.get(key); }
std::optional<double> config_get_f64(const QELTConfig& self, std::string key) { return self.get_f64(key); }
std::optional<std::uint64_t> config_get_usize(const QELTConfig& self, std::string key) { return self.get_usize(key); }
bool config_contains(const QELTConfig& self, std::string key) { return self.contains(key); }
std::vector<std::string> config_keys(const QELTConfig& self) { return self.keys(); }
std::vector<std::string> config_values(const QELTConfig& self) { return self.values(); }
std::uint64_t config_len(const QELTConfig& self) { return self.len(); }

QELTConfigManager make_manager() { return QELTConfigManager(); }
void manager_add_file_source(QELTConfigManager& self, std::string path) { self.add_file_source(std::move(path)); }
void manager_add_environment_source(QELTConfigManager& self) { self.add_environment_source(); }
std::optional<std::string> manager_get(const QELTConfigManager& self, std::string key) { return self.get(key); }

constexpr const char* kConfigDoc =
    "QELTConfig()\n--\n\n"
    "Basic configuration storage with typed access methods.\n\n"
    "Keys are dot-separated paths such as \"log.level\"; values are text, parsed only when read "
    "through a typed reader.";

constexpr const char* kManagerDoc =
    "QELTConfigManager()\n--\n\n"
    "Configuration manager: an ordered list of configuration sources (YAML, TOML or JSON files and "
    "QELT_ environment variables) and the configuration loaded from them.";

void define(TypeRegistry& reg) {
    reg.add("QELTConfig",
            Class<QELTConfig>("QELTConfig", kConfigDoc)
                .init<&make_config>()
                .method<&config_set>("set", "set($self, key, value)\n--\n\nInserts the pair or replaces the value.")
                .method<&config_get>("get", "get($self, key)\n--\n\nThe value as str, or None when absent.")
                .method<&config_get_f64>("get_f64",
                                         "get_f64($self, key)\n--\n\nThe value as float, or None when absent or "
                                         "unparsable.")
                .method<&config_get_usize>("get_usize",
                                           "get_usize($self, key)\n--\n\nThe value as a non-negative int, or None "
                                           "when absent or unparsable.")
                .method<&config_contains>("contains",
                                          "contains($self, key)\n--\n\nTrue when the key is present, whatever its "
                                          "value.")
                .method<&config_keys>("keys", "keys($self)\n--\n\nA new list of every key.")
                .method<&config_values>("values",
                                        "values($self)\n--\n\nA new list of every value, in the order of keys().")
                .method<&config_len>("len", "len($self)\n--\n\nThe number of keys.")
                .finish());
    reg.add("QELTConfigManager",
            Class<QELTConfigManager>("QELTConfigManager", kManagerDoc)
                .init<&make_manager>()
                .method<&manager_add_file_source>("add_file_source",
                                                  "add_file_source($self, path)\n--\n\nAppends a configuration "
                                                  "file; its format follows from its extension (yaml, yml, toml, "
                                                  "json).")
                .method<&manager_add_environment_source>(
                    "add_environment_source",
                    "add_environment_source($self)\n--\n\nAppends the process environment: variables starting with "
                    "QELT_, split at double underscores into lower-case dotted keys. Example: "
                    "`QELT_DATABASE__HOST` becomes `database.host`")
                .method<&manager_get>("get", "get($self, key)\n--\n\nThe loaded value as str, or None when absent.")
                .finish());
}

}  // namespace

QELT_PY_AREA(config, 10, define);

}  // namespace qelt::py
