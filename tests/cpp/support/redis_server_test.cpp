// The private Redis server of a test is its own: another server that took its
// port first, and answers PING as well, is not taken for it.

#include "support/redis_server.hpp"

#include <gtest/gtest.h>

namespace qelt {
namespace {

TEST(PrivateRedis, AnotherServerOnItsPortIsNotTakenForItsOwn) {
    test::PrivateRedis server;
    test::PrivateRedis other(server.port());
    ASSERT_TRUE(other.start());
    EXPECT_FALSE(server.start());
    other.stop();
    // Free again, the port is the test's own once more.
    EXPECT_TRUE(server.start());
}

}  // namespace
}  // namespace qelt
