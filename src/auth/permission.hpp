// Role-based access records and their manager. The manager is seeded with
// the two built-in roles; nothing else changes its maps yet.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/lock.hpp"
#include "core/seeded_hash.hpp"

namespace qelt {

// Named "resource:action", as in "read:profile".
struct QELTPermission {
    std::string id;
    std::string name;
    std::string description;
    std::string resource;
    std::string action;
};

struct QELTRole {
    std::string id;
    std::string name;
    std::string description;
    std::set<std::string> permissions;  // "*" stands for every permission
    bool is_system = false;             // built in
};

class QELTPermissionManager {
public:
    // Seeds "admin" (every permission) and "user" (own profile and data).
    QELTPermissionManager();

    // A copy of the role stored under `id`, if any.
    std::optional<QELTRole> role(const std::string& id) const;
    // Ids of the stored roles, sorted.
    std::vector<std::string> role_ids() const;
    std::size_t permission_count() const;
    std::size_t user_count() const;

private:
    RwLock<QELTSeededMap<QELTPermission>> permissions_;
    RwLock<QELTSeededMap<QELTRole>> roles_;
    RwLock<QELTSeededMap<std::set<std::string>>> user_roles_;
};

}  // namespace qelt
