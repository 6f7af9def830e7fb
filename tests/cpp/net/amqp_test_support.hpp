// Shared pieces of the tests that talk to the RabbitMQ broker named by
// QELT_TEST_AMQP_URL: the URL itself, queue names no other run uses, counts
// of this process's threads and descriptors, and a way to drive pika.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/uuid.hpp"
#include "support/test_servers.hpp"
#include "support/threads.hpp"

namespace qelt::test {

// The broker's URL; tests skip (fail under CI) when the variable is not set
// at all. When it is set, a broker that does not answer fails the test.
inline const char* amqp_url() { return std::getenv("QELT_TEST_AMQP_URL"); }

#define QELT_REQUIRE_AMQP()                                                              \
    do {                                                                                 \
        if (!::qelt::test::amqp_url()) QELT_SERVER_NOT_CONFIGURED("QELT_TEST_AMQP_URL"); \
    } while (0)

inline std::string unique_queue_name(const std::string& what) { return "qelt-test-" + what + "-" + new_uuid_v4(); }

inline std::size_t count_entries(const char* dir) {
    std::size_t n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}
// Counted with the directory stream's own descriptor, the same every time.
inline std::size_t fd_count() { return count_entries("/proc/self/fd"); }

// Runs a Python snippet with pika against the broker; `argv` reaches it as
// sys.argv[1:] after the URL. Returns its standard output, and fails the test
// when it exits unsuccessfully.
inline std::string run_pika(const std::string& script, const std::vector<std::string>& args) {
    std::string cmd = "/usr/bin/python3 -c '" + script + "' '" + amqp_url() + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "cannot run python3";
        return {};
    }
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int status = ::pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "pika script failed: " << out;
    return out;
}

// The broker applies a publish or an acknowledgement a little after the
// client sent it: polls `cond` (with a bound far above normal) until it holds.
template <class Cond>
bool eventually(Cond cond) {
    for (int i = 0; i < 1000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

// Waits for `f` on another thread with a bound far above its normal time; a
// call that hangs ends the test binary rather than the whole run.
template <class F>
auto within_bound(F f, std::chrono::seconds bound = std::chrono::seconds(30)) {
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto fut = task->get_future();
    std::thread t([task] { (*task)(); });
    if (fut.wait_for(bound) != std::future_status::ready) {
        std::cerr << "call did not return within " << bound.count() << " s" << std::endl;
        std::abort();
    }
    t.join();
    return fut.get();
}

}  // namespace qelt::test
