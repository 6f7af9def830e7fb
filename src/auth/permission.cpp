#include "auth/permission.hpp"

#include <algorithm>

namespace qelt {

QELTPermissionManager::QELTPermissionManager() {
    auto roles = roles_.write_safe("roles for seeding");
    if (!roles) return;  // a new lock is never poisoned
    (*roles)->emplace("admin", QELTRole{"admin", "Administrator", "Full system access", {"*"}, true});
    (*roles)->emplace(
        "user",
        QELTRole{"user", "User", "Standard user access", {"read:profile", "update:profile", "read:own_data"}, true});
}

std::optional<QELTRole> QELTPermissionManager::role(const std::string& id) const {
    auto roles = roles_.read_safe("roles for lookup");
    if (!roles) return std::nullopt;
    auto it = (*roles)->find(id);
    if (it == (*roles)->end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> QELTPermissionManager::role_ids() const {
    std::vector<std::string> ids;
    if (auto roles = roles_.read_safe("roles for listing"))
        for (const auto& [id, _] : **roles) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::size_t QELTPermissionManager::permission_count() const {
    auto g = permissions_.read_safe("permissions for count");
    return g ? (*g)->size() : 0;
}

std::size_t QELTPermissionManager::user_count() const {
    auto g = user_roles_.read_safe("user roles for count");
    return g ? (*g)->size() : 0;
}

}  // namespace qelt
