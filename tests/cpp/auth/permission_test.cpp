#include "auth/permission.hpp"

#include <gtest/gtest.h>

#include "auth/revocation.hpp"
#include "auth/session.hpp"

namespace qelt {
namespace {

TEST(PermissionManager, SeedsTheTwoSystemRoles) {
    QELTPermissionManager m;
    EXPECT_EQ(m.role_ids(), (std::vector<std::string>{"admin", "user"}));
    EXPECT_EQ(m.permission_count(), 0u);
    EXPECT_EQ(m.user_count(), 0u);

    auto admin = m.role("admin");
    ASSERT_TRUE(admin.has_value());
    EXPECT_EQ(admin->id, "admin");
    EXPECT_EQ(admin->name, "Administrator");
    EXPECT_EQ(admin->description, "Full system access");
    EXPECT_EQ(admin->permissions, (std::set<std::string>{"*"}));
    EXPECT_TRUE(admin->is_system);

    auto user = m.role("user");
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ(user->name, "User");
    EXPECT_EQ(user->description, "Standard user access");
    EXPECT_EQ(user->permissions, (std::set<std::string>{"read:profile", "update:profile", "read:own_data"}));
    EXPECT_TRUE(user->is_system);

    EXPECT_FALSE(m.role("Admin").has_value());
}

TEST(SessionManager, KeepsTimeoutAndLimit) {
    for (std::uint64_t t : {std::uint64_t{0}, std::uint64_t{1800}, ~std::uint64_t{0}}) {
        QELTSessionManager s(t);
        EXPECT_EQ(s.timeout_secs(), t);
        EXPECT_EQ(s.max_sessions_per_user(), 5u);
        EXPECT_EQ(s.session_count(), 0u);
    }
}

TEST(RevocationList, StartsEmptyWithItsLimit) {
    JWTRevocationList l;
    EXPECT_EQ(l.size(), 0u);
    EXPECT_EQ(l.max_revoked_entries(), 10000u);
}

}  // namespace
}  // namespace qelt
