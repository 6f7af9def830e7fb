// The URL acceptance check: any text, valid UTF-8 or not, is judged without
// harm.
#include "validation/url_acceptance.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)qelt::url_is_acceptable(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
