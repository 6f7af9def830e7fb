// What a test does when the variable naming its server (QELT_TEST_REDIS_URL,
// QELT_TEST_AMQP_URL, QELT_TEST_AMQPS_URL) is not set. A developer may run the
// tests without servers, and those tests skip; under CI (CI=true) the test
// command starts every server, so an unset variable means the run lost its
// servers, and the test fails rather than let the run pass without them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace qelt::test {

inline bool servers_required() {
    const char* ci = std::getenv("CI");
    return ci && std::string_view(ci) == "true";
}

// Fails (under CI) or skips the running test; the caller returns right after.
// The failure is fatal, so a test body whose SetUp called this does not run.
inline void server_not_configured(const char* variable, const char* file, int line) {
    if (servers_required())
        GTEST_FAIL_AT(file, line) << variable
                                  << " is not set: under CI (CI=true) every test server must run; scripts/test.sh "
                                     "starts them and sets it";
    else
        GTEST_SKIP() << variable << " is not set";
}

}  // namespace qelt::test

// Ends the test (or its SetUp) when the server `variable` names is not configured.
#define QELT_SERVER_NOT_CONFIGURED(variable) return ::qelt::test::server_not_configured(variable, __FILE__, __LINE__)
