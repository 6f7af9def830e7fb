// Shared body of the configuration reader targets: a reader either adds every
// key of the text or leaves the map as it was, gives the same keys on every
// run, and its values go through the typed readers without harm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.hpp"
#include "config/config_loader.hpp"

namespace qelt_fuzz {

using Reader = bool (*)(std::string_view, qelt::QELTConfig::Map&);

inline int run_config_reader(Reader read, const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    qelt::QELTConfig::Map before{{"\x01kept", "value"}};

    qelt::QELTConfig::Map first = before;
    const bool ok = read(text, first);
    if (!ok && first != before) std::abort();  // a refused text must add nothing

    qelt::QELTConfig::Map second = before;
    if (read(text, second) != ok || second != first) std::abort();

    if (ok) {
        qelt::QELTConfig config(std::move(first));
        for (const auto& [key, value] : config.entries()) {
            (void)config.get_f32(key);
            (void)config.get_f64(key);
            (void)config.get_u64(key);
            (void)config.get_bool(key);
            (void)value;
        }
    }
    return 0;
}

}  // namespace qelt_fuzz
