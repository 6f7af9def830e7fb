// Counts this process's running threads.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace qelt::test {

// A thread that pthread_join has returned for stays listed in /proc/self/task
// until the kernel has finished tearing it down, for as long as the scheduler
// takes to run it again; its kernel flags carry PF_EXITING from the start of
// that teardown, before the join returns. Counting only threads without it
// gives the number a test means, at once.
inline std::size_t thread_count() {
    constexpr unsigned long kExiting = 0x4;  // PF_EXITING
    std::size_t n = 0;
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return 0;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream stat(std::string("/proc/self/task/") + e->d_name + "/stat");
        std::string text;
        if (!std::getline(stat, text)) continue;  // gone since the listing
        // After the parenthesised name: state, ppid, pgrp, session, tty_nr, tpgid, flags.
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::size_t at = close + 1;
        for (int field = 0; field < 6 && at != std::string::npos; ++field) at = text.find(' ', at + 1);
        if (at == std::string::npos) continue;
        const unsigned long flags = std::stoul(text.substr(at + 1));
        if (!(flags & kExiting)) ++n;
    }
    ::closedir(d);
    return n;
}

}  // namespace qelt::test
