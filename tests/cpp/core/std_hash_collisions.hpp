// Texts that the standard library's string hash maps to one value, built
// offline the way a hostile caller would: libstdc++ hashes a string with a
// fixed seed, and each 8-byte block goes through an invertible mix, so a
// second block can always be chosen to cancel what the first one changed.
// Used to show that a table keyed by outside text does not use that hash.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace qelt::test {

namespace std_hash_detail {

constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ULL;
constexpr std::uint64_t kSeed = 0xc70f6907ULL;

constexpr std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }  // its own inverse

constexpr std::uint64_t inverse(std::uint64_t odd) {
    std::uint64_t x = odd;  // Newton's step doubles the good bits: 3 -> 6 -> ... -> 96
    for (int i = 0; i < 5; ++i) x *= 2 - odd * x;
    return x;
}
constexpr std::uint64_t kMulInv = inverse(kMul);
static_assert(kMul * kMulInv == 1);

constexpr std::uint64_t mix_block(std::uint64_t raw) { return shift_mix(raw * kMul) * kMul; }
constexpr std::uint64_t unmix_block(std::uint64_t mixed) { return shift_mix(mixed * kMulInv) * kMulInv; }

inline std::uint64_t load(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline bool printable(std::uint64_t block) {
    for (int i = 0; i < 8; ++i) {
        const unsigned c = (block >> (8 * i)) & 0xff;
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

}  // namespace std_hash_detail

// `count` distinct printable texts, each `prefix`, then '_' up to a multiple
// of eight bytes, then sixteen crafted bytes, all with one std::hash value.
inline std::vector<std::string> std_hash_collisions(std::string_view prefix, std::size_t count) {
    using namespace std_hash_detail;
    std::string head(prefix);
    head.append((8 - head.size() % 8) % 8, '_');
    const std::size_t len = head.size() + 16;

    // The hash state once the prefix's blocks are in.
    std::uint64_t state = kSeed ^ (static_cast<std::uint64_t>(len) * kMul);
    for (std::size_t i = 0; i < head.size(); i += 8) state = (state ^ mix_block(load(head.data() + i))) * kMul;

    std::vector<std::string> out;
    out.reserve(count);
    std::string text = head + std::string(16, ' ');
    // The first blocks run through the printable ones like an odometer.
    unsigned char digits[8] = {0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20};
    for (bool more = true; more && out.size() < count;) {
        std::uint64_t first;
        std::memcpy(&first, digits, 8);
        more = false;
        for (auto& d : digits) {
            if (d < 0x7e) {
                ++d;
                more = true;
                break;
            }
            d = 0x20;
        }
        // The second block brings the state to the same value for every first.
        const std::uint64_t second = unmix_block((state ^ mix_block(first)) * kMul);
        if (!printable(second)) continue;
        std::memcpy(text.data() + head.size(), &first, 8);
        std::memcpy(text.data() + head.size() + 8, &second, 8);
        out.push_back(text);
    }
    return out;
}

}  // namespace qelt::test
