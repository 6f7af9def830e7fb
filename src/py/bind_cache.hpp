// The Python face of a cache manager, shared with the embedded-interpreter
// tests that put a manager over a backend of their own behind it.
#pragma once

#include "cache/cache_manager.hpp"
#include "py/toolkit.hpp"

namespace qelt::py {

// A handle: copies share one manager (and its backend and event ring).
using PyCacheManager = Shared<QELTCacheManager>;

}  // namespace qelt::py
