// A piece every match of a branch holds, with a bounded stretch of the
// branch on either side, and how the engine confirms a match around a place
// the scan finds it: `before` (the branch up to and with the piece) is
// searched for a match that ends with the piece and starts at most
// `before_max` bytes before its end, backwards from the piece (ending in \z)
// or, where that would meet too many states (`forward_before`), forwards
// over the stretch (after `\C*`, any bytes); `after` (the rest) forwards
// from the end of the piece, anchored, over at most `after_max` bytes.
// Either is missing where nothing stands. Their automata are built on first
// use. Included by the searcher's sources only.
#pragma once

#include <re2/re2.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "validation/byte_finders.hpp"
#include "validation/neighbour_checks.hpp"

namespace qelt::pattern_search_internals {

// What the engine was handed: calls, and bytes summed over them.
struct EngineWork {
    std::size_t calls = 0, bytes = 0;
};

struct Required {
    PieceFinder find;
    std::string before_text, after_text;
    bool forward_before = false;
    std::uint64_t before_max = 0, after_max = 0;
    std::int64_t max_mem = 0;
    // What stands next to the piece at fixed places, checked before the
    // engine runs.
    std::vector<Neighbours> before_steps, after_steps;
    // Whether a scan may look for the piece; if not (a character found only
    // by a first byte that leads many), it only rules out a stretch of text
    // that lacks it.
    bool scannable = true;

    // Builds the engines once; false where they cannot be built.
    bool ready() const;

    // The stretch a match holding the piece at `q` lies in, where no match
    // starts before `floor`.
    std::pair<std::size_t, std::size_t> window(const char* d, std::size_t n, std::size_t q,
                                               std::size_t floor = 0) const {
        const std::size_t end = find.end_at(d, n, q);
        return {std::max(floor, end > before_max ? end - before_max : 0), n - end > after_max ? end + after_max : n};
    }

    // Whether the characters next to the piece at `q` can be those a match
    // needs.
    bool fits(const char* d, std::size_t n, std::size_t q, CheckedBytes& read) const;

    // Whether a match starting at `floor` or later holds the piece at `q`, by
    // the engine over the window.
    bool matches_at(std::string_view text, std::size_t q, std::size_t floor, EngineWork& work) const;

private:
    mutable std::once_flag once_;
    mutable std::unique_ptr<const RE2> before_, after_;
    mutable bool usable_ = false;
    // Set once the engines are built: std::call_once, even when done, sets
    // and clears thread-local state through the dynamic linker on each call,
    // which costs a search that meets one place more than its checks.
    mutable std::atomic<bool> built_{false};
};

}  // namespace qelt::pattern_search_internals
