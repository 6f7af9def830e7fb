#include "validation/json_text.hpp"

#include <nlohmann/json.hpp>

namespace qelt {

using json = nlohmann::json;

json read_json_text(std::string_view text) {
    JsonReader reader(text);
    json root;
    if (!build_json_value(reader, reader.next(), root) || reader.next() != JsonReader::Token::End) return nullptr;
    return root;
}

}  // namespace qelt
