// Small path helpers shared by the file system and the config loader:
// operating-system error texts, and the parent / file-name rules
// (repeated and trailing separators and inner "." components disregarded).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.hpp"  // is_valid_utf8 and utf8_lossy, which paths use throughout

namespace qelt {

// Why a text cannot name a file, or none when it can. The operating system
// reads a path up to its first NUL, so a text holding one would reach a
// different file: it names no file at all. Every place where text becomes a
// path asks this once.
std::optional<std::string_view> path_text_refusal(std::string_view text);

// The operating system's text for an errno value: "<message> (os error N)".
std::string os_error_text(int errnum);

// A whole regular file's bytes, or why it could not be read: `error` holds
// the reason (the operating system's text, or why the path was refused) and
// `opened` says whether the file was open when the failure came.
struct WholeFile {
    std::string bytes;
    std::string error;  // empty on success
    bool opened = false;
};
// Opens without blocking and reads regular files only: a FIFO, a device or a
// socket would block the caller or never end, so they fail like an
// unreadable file ("not a regular file"; a folder gives the system's own
// "Is a directory" text, as reading it would).
WholeFile read_whole_file(const std::filesystem::path& p);

// The parent of a path, or none for the empty path and a root. A bare name
// has the empty path as its parent.
std::optional<std::filesystem::path> path_parent(const std::filesystem::path& p);

// The last component when it is a plain name; none for the empty path, a
// root, "." and a path ending in "..".
std::optional<std::string> path_file_name(const std::filesystem::path& p);

// The text after the last dot of the file name; none when there is no file
// name, no dot, or the only dot is the name's first character.
std::optional<std::string> path_extension(const std::filesystem::path& p);

}  // namespace qelt
