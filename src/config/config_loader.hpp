// Turning one configuration file's text into flat dotted keys. Each format
// parser either yields every key of the file or nothing: a text that does not
// parse, or nests deeper than kQELTConfigMaxDepth, contributes no key.
#pragma once

#include <filesystem>
#include <string_view>

#include "config/config.hpp"

namespace qelt {

inline constexpr int kQELTConfigMaxDepth = 128;

enum class QELTConfigFormat { Yaml, Toml, Json, Unknown };

// By the path's extension, letter case ignored: yaml/yml, toml, json.
QELTConfigFormat config_format_for(const std::filesystem::path& path);

// Flattens `text` in `format` into `into` (later keys replace earlier ones).
// Returns false, leaving `into` untouched, when the text does not parse.
bool flatten_config_text(QELTConfigFormat format, std::string_view text, QELTConfig::Map& into);

bool flatten_json_config(std::string_view text, QELTConfig::Map& into);
bool flatten_yaml_config(std::string_view text, QELTConfig::Map& into);
bool flatten_toml_config(std::string_view text, QELTConfig::Map& into);

// Shortest round-trip text in fixed notation ("1", "0.5", "1000000"), with
// "NaN", "inf" and "-inf" for the non-finite values.
std::string format_float_fixed(double value);

}  // namespace qelt
