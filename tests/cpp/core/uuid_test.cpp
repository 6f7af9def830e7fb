#include "core/uuid.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

namespace qelt {
namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(Uuid, FormIsLowerCaseVersion4) {
    for (int i = 0; i < 1000; ++i) {
        const std::string id = new_uuid_v4();
        ASSERT_EQ(id.size(), 36u);
        for (std::size_t k = 0; k < id.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                ASSERT_EQ(id[k], '-') << id;
            } else {
                ASSERT_TRUE(is_lower_hex(id[k])) << id;
            }
        }
        ASSERT_EQ(id[14], '4') << id;
        ASSERT_TRUE(id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b') << id;
    }
}

TEST(Uuid, NoRepeatsAcrossManyIds) {
    std::set<std::string> seen;
    for (int i = 0; i < 100000; ++i) ASSERT_TRUE(seen.insert(new_uuid_v4()).second);
}

TEST(Uuid, ChildAfterForkDoesNotRepeatParent) {
    (void)new_uuid_v4();  // make sure this thread's generator is seeded before the fork
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::string id = new_uuid_v4();
        (void)!write(fds[1], id.data(), id.size());
        _exit(0);
    }
    close(fds[1]);
    const std::string parent = new_uuid_v4();
    char buf[36];
    ASSERT_EQ(read(fds[0], buf, sizeof buf), 36);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_NE(std::string(buf, 36), parent);
}

}  // namespace
}  // namespace qelt
