// Version-4 UUIDs for trace, span, message and device identifiers, and the
// generator behind them for other draws that need no secrecy.
//
// The 122 random bits come from a per-thread generator seeded once from the
// kernel (getrandom) and reseeded after fork, so an id costs a few
// nanoseconds and no system call. The ids are unique identifiers, not
// secrets: a few of a thread's ids give away every draw of its generator, so
// anything that must be unguessable (hash keys, signing secrets) comes from
// the kernel's getrandom or OpenSSL's RAND_bytes instead.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace qelt {

// How many fork() children this process descends through: anything made in
// an earlier generation belongs to an ancestor.
std::uint64_t fork_generation();

// A uniform 64-bit draw from the same per-thread generator: a child after
// fork never repeats its parent's draws. Not for secrets.
std::uint64_t random_u64();

// 16 random bytes with the version (4) and variant (10xx) bits set.
std::array<std::uint8_t, 16> new_uuid_v4_bytes();

// The lower-case 36-character form, e.g. "1b4e28ba-2fa1-41d2-883f-0016d3cca427".
std::string new_uuid_v4();

}  // namespace qelt
