// The strict JSON reader: any text is read or refused without harm, and a
// value it reads comes back equal from its own compact text.
#include "validation/json_text.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const nlohmann::json value = qelt::read_json_text(text);
    if (value.is_null()) return 0;
    const std::string dumped = value.dump();
    const nlohmann::json again = qelt::read_json_text(dumped);
    if (again != value || again.dump() != dumped) std::abort();
    return 0;
}
