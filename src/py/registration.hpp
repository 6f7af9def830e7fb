#pragma once

#include "py/toolkit.hpp"

namespace qelt::py {

// Registers every defined class on `module` and its twelve submodules, in
// table order. Throws PyErrorSet on the first failure.
void run_registration_table(PyObject* module);

}  // namespace qelt::py
