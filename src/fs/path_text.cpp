#include "fs/path_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/unique_fd.hpp"

namespace qelt {

namespace {

struct Component {
    enum Kind { Root, CurDir, ParentDir, Normal } kind;
    std::size_t begin, end;
};

std::vector<Component> components(std::string_view s) {
    std::vector<Component> out;
    std::size_t i = 0;
    if (!s.empty() && s[0] == '/') {
        out.push_back({Component::Root, 0, 1});
        while (i < s.size() && s[i] == '/') ++i;
    }
    bool first = true;
    while (i < s.size()) {
        std::size_t start = i;
        while (i < s.size() && s[i] != '/') ++i;
        std::string_view part = s.substr(start, i - start);
        if (part == ".") {
            // Only a leading "." of a relative path is kept.
            if (first && out.empty()) out.push_back({Component::CurDir, start, i});
        } else if (part == "..") {
            out.push_back({Component::ParentDir, start, i});
        } else if (!part.empty()) {
            out.push_back({Component::Normal, start, i});
        }
        first = false;
        while (i < s.size() && s[i] == '/') ++i;
    }
    return out;
}

}  // namespace

std::optional<std::string_view> path_text_refusal(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::string_view("path contains a NUL character");
    return std::nullopt;
}

std::string os_error_text(int errnum) {
    char buf[256];
    const char* msg = strerror_r(errnum, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(errnum) + ")";
}

std::optional<std::filesystem::path> path_parent(const std::filesystem::path& p) {
    const std::string& s = p.native();
    auto comps = components(s);
    if (comps.empty() || comps.back().kind == Component::Root) return std::nullopt;
    if (comps.size() == 1) return std::filesystem::path();
    return std::filesystem::path(s.substr(0, comps[comps.size() - 2].end));
}

std::optional<std::string> path_file_name(const std::filesystem::path& p) {
    const std::string& s = p.native();
    auto comps = components(s);
    if (comps.empty() || comps.back().kind != Component::Normal) return std::nullopt;
    return s.substr(comps.back().begin, comps.back().end - comps.back().begin);
}

std::optional<std::string> path_extension(const std::filesystem::path& p) {
    auto name = path_file_name(p);
    if (!name) return std::nullopt;
    auto dot = name->rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name->substr(dot + 1);
}

WholeFile read_whole_file(const std::filesystem::path& p) {
    WholeFile out;
    if (auto why = path_text_refusal(p.native())) {
        out.error = *why;
        return out;
    }
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        out.error = os_error_text(errno);
        return out;
    }
    out.opened = true;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        out.error = os_error_text(errno);
        return out;
    }
    if (S_ISDIR(st.st_mode)) {
        out.error = os_error_text(EISDIR);
        return out;
    }
    if (!S_ISREG(st.st_mode)) {
        out.opened = false;
        out.error = "not a regular file";
        return out;
    }
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            int e = errno;
            if (e == EINTR) continue;
            out.error = os_error_text(e);
            break;
        }
        if (n == 0) break;
        out.bytes.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace qelt
