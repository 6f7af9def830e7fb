// The Python face of a cache manager, shared with the embedded-interpreter
// tests that put a manager over a backend of their own behind it.
#pragma once

#include <memory>

#include "cache/cache_manager.hpp"

namespace qelt::py {

// A handle: copies share one manager (and its backend and event ring).
struct PyCacheManager {
    std::shared_ptr<QELTCacheManager> manager;
};

}  // namespace qelt::py
