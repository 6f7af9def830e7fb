#include "config_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return qelt_fuzz::run_config_reader(&qelt::flatten_json_config, data, size);
}
