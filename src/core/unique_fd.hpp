// Sole owner of one file descriptor: closed when the owner goes, so no early
// return can leak it. `close()` is for the one place where the result of the
// close matters (the last step of a write).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qelt {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }

    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Closes now and reports the outcome: 0, or the errno of the failed close.
    // The descriptor is gone either way (Linux never keeps it after EINTR).
    int close() {
        if (fd_ < 0) return 0;
        int rc = ::close(std::exchange(fd_, -1));
        return rc == 0 ? 0 : errno;
    }

private:
    void reset() {
        if (fd_ >= 0) {
            // A failure here has no one to report to; the caller that cares
            // uses close().
            int saved = errno;
            ::close(std::exchange(fd_, -1));
            errno = saved;
        }
    }

    int fd_ = -1;
};

}  // namespace qelt
