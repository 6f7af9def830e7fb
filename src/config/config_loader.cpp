#include "config/config_loader.hpp"

#include <toml++/toml.h>
#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "core/json_reader.hpp"
#include "core/seeded_hash.hpp"
#include "core/text.hpp"
#include "fs/path_text.hpp"

namespace qelt {

namespace {

// Key under which a member of `prefix` is stored.
std::string member_key(const std::string& prefix, std::string_view member) {
    if (prefix.empty()) return std::string(member);
    std::string key;
    key.reserve(prefix.size() + 1 + member.size());
    key.append(prefix).push_back('.');
    key.append(member);
    return key;
}

// Array elements always get the dot, so a top-level array yields ".0", ".1".
std::string element_key(const std::string& prefix, std::size_t index) { return prefix + "." + std::to_string(index); }

// ---------------------------------------------------------------- JSON

void flatten_json_value(const nlohmann::json& v, const std::string& prefix, QELTConfig::Map& out) {
    using t = nlohmann::json::value_t;
    switch (v.type()) {
        case t::object:
            for (const auto& [k, member] : v.items()) flatten_json_value(member, member_key(prefix, k), out);
            break;
        case t::array: {
            std::size_t i = 0;
            for (const auto& element : v) flatten_json_value(element, element_key(prefix, i++), out);
            break;
        }
        case t::string:
            out.insert_or_assign(prefix, v.get_ref<const std::string&>());
            break;
        case t::boolean:
            out.insert_or_assign(prefix, v.get<bool>() ? "true" : "false");
            break;
        case t::number_integer:
            out.insert_or_assign(prefix, std::to_string(v.get<std::int64_t>()));
            break;
        case t::number_unsigned:
            out.insert_or_assign(prefix, std::to_string(v.get<std::uint64_t>()));
            break;
        case t::number_float:
            out.insert_or_assign(prefix, v.dump());
            break;
        case t::null:
            out.insert_or_assign(prefix, std::string());
            break;
        default:
            break;
    }
}

// A configuration file may start with a byte-order mark, as some editors
// write one.
constexpr JsonReaderOptions kConfigJson{.allow_bom = true};

// Flattens a JSON text in document order. Objects are flattened in ascending
// key order, and a later duplicate member replaces the whole earlier value;
// document order sets the same keys to the same values unless two values
// meet at one key or an object repeats a member holding a container. Either
// clears `exact`, and the caller then flattens in key order.
bool stream_json_config(std::string_view text, QELTConfig::Map& out, bool& exact) {
    using Token = JsonReader::Token;
    struct Open {
        std::size_t prefix;  // length of the container's own key
        bool object;
        std::size_t index;  // the next element's, in an array
    };
    JsonReader reader(text, kConfigJson);
    std::vector<Open> open;
    std::vector<std::string> container_members;  // keys of members holding a container
    std::string key;
    char digits[24];
    auto set = [&](std::string value) {
        if (!out.try_emplace(key, std::move(value)).second) exact = false;
    };
    while (true) {
        Token t = reader.next();
        switch (t) {
            case Token::Error:
                return false;
            case Token::End: {
                std::sort(container_members.begin(), container_members.end());
                if (std::adjacent_find(container_members.begin(), container_members.end()) != container_members.end())
                    exact = false;
                for (const auto& k : container_members)
                    if (out.contains(k)) exact = false;
                return true;
            }
            case Token::ObjectEnd:
            case Token::ArrayEnd:
                open.pop_back();
                continue;
            case Token::Key: {
                const std::size_t prefix = open.back().prefix;
                key.resize(prefix);
                if (prefix != 0) key.push_back('.');
                key.append(reader.string());
                continue;
            }
            default:
                break;
        }
        // A value: its key is set, or is the next index of the array around it.
        const bool member = !open.empty() && open.back().object;
        if (!open.empty() && !open.back().object) {
            Open& array = open.back();
            key.resize(array.prefix);
            key.push_back('.');
            const auto end = std::to_chars(digits, digits + sizeof digits, array.index++).ptr;
            key.append(digits, end);
        }
        switch (t) {
            case Token::ObjectStart:
            case Token::ArrayStart:
                if (member) container_members.push_back(key);
                open.push_back({key.size(), t == Token::ObjectStart, 0});
                break;
            case Token::String:
                set(std::string(reader.string()));
                break;
            case Token::Number: {
                const JsonNumber n = reader.number();
                if (n.kind == JsonNumber::Kind::Float) {
                    // The JSON writer's text of the number, without building a
                    // value to write (the reader's numbers are finite).
                    char text[64];
                    set(std::string(text, nlohmann::detail::to_chars(text, text + sizeof text, n.f)));
                } else {
                    const auto end = n.kind == JsonNumber::Kind::Unsigned
                                         ? std::to_chars(digits, digits + sizeof digits, n.u).ptr
                                         : std::to_chars(digits, digits + sizeof digits, n.i).ptr;
                    set(std::string(digits, end));
                }
                break;
            }
            case Token::True:
                set("true");
                break;
            case Token::False:
                set("false");
                break;
            default:
                set(std::string());
                break;
        }
    }
}

// Moves the flattened keys of one file into the keys of the load so far,
// replacing what is there.
void merge_into(QELTConfig::Map& into, QELTConfig::Map& out) {
    if (into.empty()) {
        into.swap(out);
        return;
    }
    into.merge(out);
    for (auto& [k, v] : out) into.find(k)->second = std::move(v);
}

// ---------------------------------------------------------------- YAML

// Rust-style integer text: an optional sign, then digits of the radix.
std::optional<std::int64_t> parse_i64(std::string_view t, int radix) {
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    if (t.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), magnitude, radix);
    if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
    constexpr std::uint64_t max_pos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > max_pos + 1) return std::nullopt;
        return magnitude == max_pos + 1 ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > max_pos) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

bool is_yaml_float(std::string_view v) {
    if (v == ".inf" || v == ".Inf" || v == ".INF" || v == "+.inf" || v == "+.Inf" || v == "+.INF" || v == "-.inf" ||
        v == "-.Inf" || v == "-.INF" || v == ".nan" || v == "NaN" || v == ".NaN" || v == ".NAN")
        return true;
    return trim_unicode_whitespace(v).size() == v.size() && parse_config_f64(v).has_value();
}

// A plain, untagged scalar read as an integer: 0x / 0o prefixes, a leading
// plus, or plain decimal.
std::optional<std::int64_t> yaml_plain_integer(std::string_view v) {
    if (v.starts_with("0x")) {
        if (auto i = parse_i64(v.substr(2), 16)) return i;
    } else if (v.starts_with("0o")) {
        if (auto i = parse_i64(v.substr(2), 8)) return i;
    } else if (v.starts_with("+")) {
        if (auto i = parse_i64(v.substr(1), 10)) return i;
    }
    if (v == "~" || v == "null" || v == "true" || v == "false") return std::nullopt;
    return parse_i64(v, 10);
}

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

enum class YamlScalarKind { String, Integer, Real, Bool, Null, Bad };

struct YamlScalar {
    YamlScalarKind kind;
    std::string text;  // what the value contributes
};

// The node graph of one YAML stream, built from the reader's events. Every
// node lives in one arena; an alias is the index of the node its anchor names,
// so a small file with many aliases stays small until it is flattened (where
// the walk's budget bounds what the aliases expand to).
struct YamlNode {
    enum class Kind { Null, Scalar, Sequence, Map };
    Kind kind = Kind::Null;
    // Scalar: the explicit tag as resolved by the reader, or "?" for an
    // untagged plain scalar and "!" for an untagged quoted or block one.
    std::string tag;
    std::string value;
    // Sequence: the elements; Map: key, value, key, value, ...
    std::vector<std::size_t> children;
};

YamlScalar resolve_yaml_scalar(const YamlNode& node) {
    const std::string& v = node.value;
    const std::string& tag = node.tag;
    if (tag == "!") return {YamlScalarKind::String, v};  // quoted, or the non-specific tag
    if (tag == "?" || tag.empty()) {
        if (v == "true" || v == "false") return {YamlScalarKind::Bool, v};
        if (auto i = yaml_plain_integer(v)) return {YamlScalarKind::Integer, std::to_string(*i)};
        if (v == "~" || v == "null") return {YamlScalarKind::Null, std::string()};
        if (is_yaml_float(v)) return {YamlScalarKind::Real, v};
        return {YamlScalarKind::String, v};
    }
    if (tag.starts_with(kCoreTag)) {
        std::string_view suffix = std::string_view(tag).substr(kCoreTag.size());
        if (suffix == "bool") {
            if (v == "true" || v == "false") return {YamlScalarKind::Bool, v};
            return {YamlScalarKind::Bad, {}};
        }
        if (suffix == "int") {
            if (auto i = parse_i64(v, 10)) return {YamlScalarKind::Integer, std::to_string(*i)};
            return {YamlScalarKind::Bad, {}};
        }
        if (suffix == "float") {
            if (is_yaml_float(v)) return {YamlScalarKind::Real, v};
            return {YamlScalarKind::Bad, {}};
        }
        if (suffix == "null") {
            if (v == "~" || v == "null") return {YamlScalarKind::Null, std::string()};
            return {YamlScalarKind::Bad, {}};
        }
    }
    return {YamlScalarKind::String, v};
}

struct YamlWalk {
    const std::vector<YamlNode>& nodes;
    QELTConfig::Map& out;
    std::size_t budget;  // nodes left to visit; aliases can multiply a small file
    // Bytes of keys and values left to store. Every key repeats its whole
    // prefix, so an alias of a node under a long key costs that key again on
    // each use: counting nodes alone lets a small file fill the memory.
    std::size_t bytes_left;
    bool failed = false;

    void store(const std::string& key, std::string value) {
        const std::size_t cost = key.size() + value.size();
        if (cost > bytes_left) {
            failed = true;
            return;
        }
        bytes_left -= cost;
        out.insert_or_assign(key, std::move(value));
    }

    void flatten(std::size_t index, const std::string& prefix, int depth) {
        if (failed) return;
        if (budget == 0) {
            failed = true;
            return;
        }
        --budget;
        const YamlNode& node = nodes[index];
        switch (node.kind) {
            case YamlNode::Kind::Null:
                store(prefix, std::string());
                break;
            case YamlNode::Kind::Scalar: {
                YamlScalar s = resolve_yaml_scalar(node);
                if (s.kind != YamlScalarKind::Bad) store(prefix, std::move(s.text));
                break;
            }
            case YamlNode::Kind::Sequence: {
                if (depth >= kQELTConfigMaxDepth) {
                    failed = true;
                    return;
                }
                std::size_t i = 0;
                for (std::size_t element : node.children) flatten(element, element_key(prefix, i++), depth + 1);
                break;
            }
            case YamlNode::Kind::Map: {
                if (depth >= kQELTConfigMaxDepth) {
                    failed = true;
                    return;
                }
                // String keys only; a repeated key keeps its first place and its
                // last value.
                std::vector<std::pair<std::string, std::size_t>> members;
                QELTSeededMap<std::size_t> index_of;
                for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
                    const YamlNode& key = nodes[node.children[i]];
                    if (key.kind != YamlNode::Kind::Scalar) continue;
                    YamlScalar k = resolve_yaml_scalar(key);
                    if (k.kind != YamlScalarKind::String) continue;
                    auto [it, inserted] = index_of.try_emplace(k.text, members.size());
                    if (inserted)
                        members.emplace_back(std::move(k.text), node.children[i + 1]);
                    else
                        members[it->second].second = node.children[i + 1];
                }
                for (const auto& [k, v] : members) flatten(v, member_key(prefix, k), depth + 1);
                break;
            }
        }
    }
};

// Collections may nest this deep in the text before the reader gives up. The
// exact limit is applied while flattening (a collection used as a map key is
// never flattened); this one only ends a pathological text early.
constexpr std::size_t kYamlReadDepthLimit = 4 * kQELTConfigMaxDepth;

// The plain scalars that stand for null when untagged.
bool is_yaml_null_text(std::string_view v) {
    return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
}

// Reads every document of the text into `nodes`; the roots go to `docs`.
// The reader works on events and keeps its own stack, so neither deep
// nesting nor any other input makes it recurse or run without end.
bool read_yaml_documents(std::string_view text, std::vector<YamlNode>& nodes, std::vector<std::size_t>& docs) {
    struct Parser {
        yaml_parser_t p;
        bool ready;
        Parser() : ready(yaml_parser_initialize(&p) != 0) {}
        ~Parser() {
            if (ready) yaml_parser_delete(&p);
        }
    } parser;
    if (!parser.ready) return false;
    yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text.data()), text.size());

    struct Event {
        yaml_event_t e{};
        ~Event() { yaml_event_delete(&e); }
    };
    auto text_of = [](const yaml_char_t* s) {
        return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
    };

    QELTSeededMap<std::size_t> anchors;  // per document
    std::vector<std::size_t> open;       // collections being read
    std::optional<std::size_t> root;
    auto attach = [&](std::size_t index) {
        if (open.empty())
            root = index;
        else
            nodes[open.back()].children.push_back(index);
    };
    auto add = [&](YamlNode node, const yaml_char_t* anchor) {
        nodes.push_back(std::move(node));
        std::size_t index = nodes.size() - 1;
        // An anchor is known from the start of its node, so an alias inside
        // the node refers back to it.
        if (anchor) anchors.insert_or_assign(text_of(anchor), index);
        attach(index);
        return index;
    };

    while (true) {
        Event ev;
        if (!yaml_parser_parse(&parser.p, &ev.e)) return false;
        switch (ev.e.type) {
            case YAML_STREAM_END_EVENT:
                return true;
            case YAML_DOCUMENT_START_EVENT:
                anchors.clear();
                root.reset();
                break;
            case YAML_DOCUMENT_END_EVENT:
                if (root) docs.push_back(*root);
                break;
            case YAML_ALIAS_EVENT: {
                auto it = anchors.find(text_of(ev.e.data.alias.anchor));
                if (it == anchors.end()) return false;
                attach(it->second);
                break;
            }
            case YAML_SCALAR_EVENT: {
                const auto& sc = ev.e.data.scalar;
                YamlNode node;
                node.value.assign(reinterpret_cast<const char*>(sc.value), sc.length);
                if (sc.tag)
                    node.tag = text_of(sc.tag);
                else
                    node.tag = sc.style == YAML_PLAIN_SCALAR_STYLE ? "?" : "!";
                if (node.tag == "?" && is_yaml_null_text(node.value)) {
                    node.kind = YamlNode::Kind::Null;
                    node.value.clear();
                } else {
                    node.kind = YamlNode::Kind::Scalar;
                }
                add(std::move(node), sc.anchor);
                break;
            }
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT: {
                if (open.size() >= kYamlReadDepthLimit) return false;
                bool seq = ev.e.type == YAML_SEQUENCE_START_EVENT;
                YamlNode node;
                node.kind = seq ? YamlNode::Kind::Sequence : YamlNode::Kind::Map;
                const yaml_char_t* anchor = seq ? ev.e.data.sequence_start.anchor : ev.e.data.mapping_start.anchor;
                open.push_back(add(std::move(node), anchor));
                break;
            }
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
                if (!open.empty()) open.pop_back();
                break;
            default:
                break;
        }
    }
}

// The TOML reader recurses (and tears down) once per level; a text whose
// bound passes this is refused before it is parsed. The exact limit is
// applied while flattening, so a generous bound only costs a parse.
constexpr std::size_t kPrescanLimit = 4 * kQELTConfigMaxDepth;

// ---------------------------------------------------------------- TOML

std::string toml_leaf_text(const toml::node& node) {
    std::ostringstream os;
    if (auto* d = node.as_date())
        os << d->get();
    else if (auto* t = node.as_time())
        os << t->get();
    else if (auto* dt = node.as_date_time())
        os << dt->get();
    return os.str();
}

bool flatten_toml_node(const toml::node& node, const std::string& prefix, int depth, QELTConfig::Map& out) {
    if (auto* table = node.as_table()) {
        if (depth >= kQELTConfigMaxDepth) return false;
        for (const auto& [k, member] : *table)
            if (!flatten_toml_node(member, member_key(prefix, k.str()), depth + 1, out)) return false;
        return true;
    }
    if (auto* array = node.as_array()) {
        if (depth >= kQELTConfigMaxDepth) return false;
        for (std::size_t i = 0; i < array->size(); ++i)
            if (!flatten_toml_node((*array)[i], element_key(prefix, i), depth + 1, out)) return false;
        return true;
    }
    if (auto* s = node.as_string())
        out.insert_or_assign(prefix, s->get());
    else if (auto* i = node.as_integer())
        out.insert_or_assign(prefix, std::to_string(i->get()));
    else if (auto* f = node.as_floating_point())
        out.insert_or_assign(prefix, format_float_fixed(f->get()));
    else if (auto* b = node.as_boolean())
        out.insert_or_assign(prefix, b->get() ? "true" : "false");
    else
        out.insert_or_assign(prefix, toml_leaf_text(node));
    return true;
}

// Upper bound of the table nesting of a TOML text without parsing it: the
// components of each header and dotted key plus the open brackets of inline
// arrays and tables. The parser builds dotted keys of any length without a
// limit of its own, and deep tables are torn down recursively.
std::size_t toml_nesting_bound(std::string_view text) {
    struct Open {
        bool table;
        std::size_t base, value_depth;
    };
    std::vector<Open> stack;
    std::size_t header_depth = 0;  // components of the current [table]
    std::size_t base = 0;          // depth of the table the current key lives in
    std::size_t key_depth = 0;     // components of the key being read
    std::size_t value_depth = 0;   // depth of the value being read
    std::size_t worst = 0;
    bool in_key = true;  // reading a key (line start, inside { })
    bool in_header = false;
    const std::size_t n = text.size();
    std::size_t i = 0;
    auto bump = [&](std::size_t d) { worst = std::max(worst, d); };
    while (i < n) {
        char c = text[i];
        if (c == '#') {
            while (i < n && text[i] != '\n') ++i;
            continue;
        }
        if (c == '"' || c == '\'') {
            std::string_view quote3 = c == '"' ? "\"\"\"" : "'''";
            bool multi = text.substr(i, 3) == quote3;
            std::size_t j = i + (multi ? 3 : 1);
            while (j < n) {
                if (c == '"' && text[j] == '\\') {
                    j += 2;
                    continue;
                }
                if (multi ? text.substr(j, 3) == quote3 : (text[j] == c || text[j] == '\n')) break;
                ++j;
            }
            i = std::min(n, j + (multi ? 3 : 1));
            if ((in_key || in_header) && key_depth == 0) key_depth = 1;
            continue;
        }
        if (c == '\n' && stack.empty()) {
            in_key = true;
            in_header = false;
            key_depth = 0;
            base = header_depth;
            ++i;
            continue;
        }
        if (in_header) {
            if (c == '.')
                ++key_depth;
            else if (c == ']') {
                header_depth = base = key_depth;
                bump(header_depth);
                in_header = false;
                in_key = false;
                while (i < n && text[i] == ']') ++i;
                continue;
            }
            ++i;
            continue;
        }
        if (in_key) {
            if (stack.empty() && key_depth == 0 && c == '[') {
                // A table header; an array of tables ([[a]]) adds a level.
                in_header = true;
                key_depth = 1;
                if (i + 1 < n && text[i + 1] == '[') {
                    ++key_depth;
                    ++i;
                }
            } else if (c == '.') {
                ++key_depth;
            } else if (c == '=') {
                in_key = false;
                value_depth = base + key_depth;
                bump(value_depth);
            } else if (c == '}' && !stack.empty()) {
                Open o = stack.back();
                stack.pop_back();
                base = o.base;
                value_depth = o.value_depth;
                in_key = false;
            } else if (c != ' ' && c != '\t' && c != ',' && c != '\r' && c != '\n' && key_depth == 0) {
                key_depth = 1;
            }
            ++i;
            continue;
        }
        // Reading a value.
        if (c == '[') {
            stack.push_back({false, base, value_depth});
            ++value_depth;
            bump(value_depth);
        } else if (c == '{') {
            stack.push_back({true, base, value_depth});
            base = value_depth + 1;
            bump(base);
            in_key = true;
            key_depth = 0;
        } else if ((c == ']' || c == '}') && !stack.empty()) {
            Open o = stack.back();
            stack.pop_back();
            base = o.base;
            value_depth = o.value_depth;
        } else if (c == ',' && !stack.empty() && stack.back().table) {
            in_key = true;
            key_depth = 0;
        }
        ++i;
    }
    return worst;
}

}  // namespace

std::string format_float_fixed(double value) { return shortest_fixed(value); }

QELTConfigFormat config_format_for(const std::filesystem::path& path) {
    auto ext = path_extension(path);
    if (!ext || !is_valid_utf8(*ext)) return QELTConfigFormat::Unknown;
    // No character outside ASCII lower-cases into these names, so ASCII
    // folding decides the same as full Unicode folding.
    const std::string lower = ascii_lower(*ext);
    if (lower == "yaml" || lower == "yml") return QELTConfigFormat::Yaml;
    if (lower == "toml") return QELTConfigFormat::Toml;
    if (lower == "json") return QELTConfigFormat::Json;
    return QELTConfigFormat::Unknown;
}

bool flatten_json_config(std::string_view text, QELTConfig::Map& into) {
    QELTConfig::Map out;
    // About one key for every 32 bytes of text: growing the table rehashes every key.
    out.reserve(text.size() / 32);
    bool exact = true;
    if (!stream_json_config(text, out, exact)) return false;
    if (!exact) {
        // Where the order of the members matters, the value is built and
        // walked in key order.
        out.clear();
        JsonReader reader(text, kConfigJson);
        nlohmann::json doc;
        if (!build_json_value(reader, reader.next(), doc) || reader.next() != JsonReader::Token::End) return false;
        flatten_json_value(doc, std::string(), out);
    }
    merge_into(into, out);
    return true;
}

bool flatten_yaml_config(std::string_view text, QELTConfig::Map& into) {
    std::vector<YamlNode> nodes;
    std::vector<std::size_t> docs;
    try {
        if (!read_yaml_documents(text, nodes, docs)) return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    QELTConfig::Map out;
    // Far beyond what any configuration flattens to, yet a bound.
    const std::size_t byte_budget = (std::size_t{64} << 20) + 16 * text.size();
    YamlWalk walk{nodes, out, 4 * text.size() + 65536, byte_budget};
    for (std::size_t doc : docs) {
        walk.flatten(doc, std::string(), 0);
        if (walk.failed) return false;
    }
    for (auto& [k, v] : out) into.insert_or_assign(k, std::move(v));
    return true;
}

bool flatten_toml_config(std::string_view text, QELTConfig::Map& into) {
    if (toml_nesting_bound(text) > kPrescanLimit) return false;
    toml::table table;
    try {
        table = toml::parse(text);
    } catch (const std::exception&) {
        return false;
    }
    QELTConfig::Map out;
    if (!flatten_toml_node(table, std::string(), 0, out)) return false;
    for (auto& [k, v] : out) into.insert_or_assign(k, std::move(v));
    return true;
}

bool flatten_config_text(QELTConfigFormat format, std::string_view text, QELTConfig::Map& into) {
    switch (format) {
        case QELTConfigFormat::Yaml:
            return flatten_yaml_config(text, into);
        case QELTConfigFormat::Toml:
            return flatten_toml_config(text, into);
        case QELTConfigFormat::Json:
            return flatten_json_config(text, into);
        case QELTConfigFormat::Unknown:
            return true;
    }
    return true;
}

}  // namespace qelt
