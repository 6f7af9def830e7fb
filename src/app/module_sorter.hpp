// Dependency order of an application's modules.
#pragma once

#include <vector>

#include "app/module.hpp"
#include "core/error.hpp"

namespace qelt {

// Orders the slots so that every module follows the modules it depends on;
// modules that become free in the same pass go by priority, highest first,
// then by their position in the pass. Fails with MissingDependency (the first
// unknown name, in input order) or CircularDependency (every module still
// unplaced). On failure the modules are released with the list.
QELTResult<std::vector<ModuleSlot>> sort_modules(std::vector<ModuleSlot> modules);

}  // namespace qelt
