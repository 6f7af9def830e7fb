#include "interpreter.hpp"

namespace {

const auto* const g_interpreter = ::testing::AddGlobalTestEnvironment(new qelt::py::Interpreter);

}  // namespace
