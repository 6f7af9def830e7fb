// The configuration store: a flat map of dotted keys to text values, with
// readers that parse a value on demand and never change the stored text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/seeded_hash.hpp"

namespace qelt {

class QELTConfig {
public:
    // Keys from files and the environment, found by any string-like key.
    using Map = QELTSeededMap<std::string>;

    QELTConfig() = default;
    explicit QELTConfig(Map entries) : map_(std::move(entries)) {}

    // Inserts the pair or replaces the value of an existing key.
    void set(std::string key, std::string value);

    // The stored text, or none when the key is absent.
    std::optional<std::string> get(std::string_view key) const;
    // The stored text without a copy, or null when absent.
    const std::string* find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }

    // Typed readers: the trimmed text parsed as the type, or none when the key
    // is absent or the text does not parse.
    std::optional<float> get_f32(std::string_view key) const;
    std::optional<double> get_f64(std::string_view key) const;
    std::optional<std::uint64_t> get_u64(std::string_view key) const;
    std::optional<std::uint64_t> get_usize(std::string_view key) const { return get_u64(key); }
    std::optional<bool> get_bool(std::string_view key) const;

    std::size_t len() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    // Every key / every value, in the map's iteration order; for an unchanged
    // store the two lists match position by position.
    std::vector<std::string> keys() const;
    std::vector<std::string> values() const;

    const Map& entries() const { return map_; }

private:
    Map map_;
};

// The parsing rules of the typed readers, on an untrimmed text.
std::string_view trim_unicode_whitespace(std::string_view text);
std::optional<float> parse_config_f32(std::string_view text);
std::optional<double> parse_config_f64(std::string_view text);
std::optional<std::uint64_t> parse_config_u64(std::string_view text);
std::optional<bool> parse_config_bool(std::string_view text);

}  // namespace qelt
