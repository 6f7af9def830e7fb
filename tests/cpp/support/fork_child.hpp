// Forked children in tests: a child reports through its exit status, and the
// parent waits for it with a bound far above its normal time.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace qelt::test {

// A child that has not exited when this answers is reported hung.
inline constexpr int kChildHung = -2;

// The child's exit status (128 + the signal when a signal ended it); a
// child still running after `bound` is killed and reported as kChildHung.
inline int child_exit_status(pid_t pid, std::chrono::seconds bound = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return kChildHung;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace qelt::test
