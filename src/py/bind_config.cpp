// QELTConfig (a store of its own) and QELTConfigManager (a handle on a shared
// store; a copy shares the store and has its own source list).
#include "config/config.hpp"
#include "config/config_manager.hpp"
#include "py/toolkit.hpp"

namespace qelt::py {
namespace {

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
    reg.add(Class<QELTConfig>("QELTConfig", kConfigDoc)
                .init<>()
                .method<&QELTConfig::set>("set($self, key, value)\n--\n\nInserts the pair or replaces the value.")
                .method<&QELTConfig::get>("get($self, key)\n--\n\nThe value as str, or None when absent.")
                .method<&QELTConfig::get_f64>("get_f64($self, key)\n--\n\nThe value as float, or None when absent or "
                                              "unparsable.")
                .method<&QELTConfig::get_usize>("get_usize($self, key)\n--\n\nThe value as a non-negative int, or None "
                                                "when absent or unparsable.")
                .method<&QELTConfig::contains>("contains($self, key)\n--\n\nTrue when the key is present, whatever its "
                                               "value.")
                .method<&QELTConfig::keys>("keys($self)\n--\n\nA new list of every key.")
                .method<&QELTConfig::values>("values($self)\n--\n\nA new list of every value, in the order of keys().")
                .method<&QELTConfig::len>("len($self)\n--\n\nThe number of keys.")
                .finish());
    reg.add(Class<QELTConfigManager>("QELTConfigManager", kManagerDoc)
                .init<>()
                .method<&QELTConfigManager::add_file_source>(
                    "add_file_source($self, path)\n--\n\nAppends a configuration "
                    "file; its format follows from its extension (yaml, yml, toml, "
                    "json).")
                .method<&QELTConfigManager::add_environment_source>(
                    "add_environment_source($self)\n--\n\nAppends the process environment: variables starting with "
                    "QELT_, split at double underscores into lower-case dotted keys. Example: "
                    "`QELT_DATABASE__HOST` becomes `database.host`")
                .method<&QELTConfigManager::get>("get($self, key)\n--\n\nThe loaded value as str, or None when absent.")
                .finish());
}

}  // namespace

QELT_PY_AREA(config, 10, define);

}  // namespace qelt::py
