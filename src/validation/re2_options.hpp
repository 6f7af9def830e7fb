// The options every schema pattern is compiled with. Included by the
// validation sources that talk to RE2 only, so RE2's header stays out of
// the headers other areas include.
#pragma once

#include <re2/re2.h>

#include <cstdint>

namespace qelt {

// Quiet (a refused pattern is reported by us, not logged by RE2), without
// captures (only whether a text matches is asked), within `max_mem` bytes.
inline RE2::Options pattern_engine_options(std::int64_t max_mem) {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_never_capture(true);
    options.set_max_mem(max_mem);
    return options;
}

}  // namespace qelt
