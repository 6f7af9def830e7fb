// The Python face of a queue manager, shared with the embedded-interpreter
// tests that put a manager of their own behind it (Python never receives one).
#pragma once

#include "py/toolkit.hpp"
#include "queue/queue_manager.hpp"
#include "queue/queue_module.hpp"

namespace qelt::py {

// A handle: copies share one manager.
using PyQueueManager = Shared<QELTQueueManager>;

}  // namespace qelt::py
