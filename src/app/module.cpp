#include "app/module.hpp"

namespace qelt {

std::string_view ModuleSlot::name() const {
    return std::visit([](const auto& m) { return m->name(); }, module_);
}

bool ModuleSlot::is_critical() const {
    return std::visit([](const auto& m) { return m->is_critical(); }, module_);
}

std::int32_t ModuleSlot::priority() const {
    return std::visit([](const auto& m) { return m->priority(); }, module_);
}

std::vector<std::string_view> ModuleSlot::dependencies() const {
    return std::visit([](const auto& m) { return m->dependencies(); }, module_);
}

}  // namespace qelt
