// Breaks a lock the way a real failure does: an exception unwinds past a writer.
#pragma once

#include <stdexcept>

#include "core/lock.hpp"

namespace qelt::test {

template <class T>
void poison(RwLock<T>& lock) {
    try {
        auto guard = lock.write_safe("test writer");
        if (guard) throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
}

}  // namespace qelt::test
