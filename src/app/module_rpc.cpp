#include "app/module_rpc.hpp"

namespace qelt {

QELTModuleEndpoint::QELTModuleEndpoint(std::string module_name)
    : module_name_(std::move(module_name)), methods_(std::make_shared<RwLock<MethodMap>>()) {}

QELTResult<std::vector<std::string>> QELTModuleEndpoint::list_methods() const {
    auto guard = methods_->read_safe("module endpoint methods for list");
    if (!guard) return QELTError::from_lock(guard.error());
    std::vector<std::string> names;
    names.reserve((**guard).size());
    for (const auto& [name, reg] : **guard) names.push_back(name);
    return names;
}

}  // namespace qelt
