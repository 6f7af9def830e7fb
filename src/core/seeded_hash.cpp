#include "core/seeded_hash.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qelt {
namespace {

struct Key {
    std::uint64_t k0;
    std::uint64_t k1;
};

// From the kernel's secure source, never from the id generator: a few of a
// thread's ids give away every draw it made and will make. getrandom blocks
// only until the kernel's pool is first seeded. Without the source there is
// no key worth having, and a guessable one would hand a hostile input the
// collisions it is there to prevent, so the process stops.
Key secure_key() noexcept {
    Key key;
    auto* bytes = reinterpret_cast<unsigned char*>(&key);
    std::size_t have = 0;
    while (have < sizeof key) {
        const ssize_t n = getrandom(bytes + have, sizeof key - have, 0);
        if (n > 0) {
            have += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            std::fprintf(stderr, "qelt: no secure random bytes for a hash key: %s\n",
                         n < 0 ? std::strerror(errno) : "getrandom returned none");
            std::abort();
        }
    }
    return key;
}

const Key& process_key() {
    static const Key key = secure_key();
    return key;
}

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Inline, or GCC at -O2 calls it out of line with the four words in memory,
// and the hash of a short key takes about 1.6 times as long.
inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

// The last 0 to 7 bytes as a little-endian number. Short keys are the common
// case and most end in a partial block, so it takes at most two loads, not a
// loop over the bytes; the two four-byte loads overlap when fewer than eight.
std::uint64_t tail_bytes(const unsigned char* p, std::size_t r) {
    if (r >= 4) {
        std::uint32_t lo;
        std::uint32_t hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + r - 4, 4);
        return std::uint64_t{lo} | (std::uint64_t{hi} << (8 * (r - 4)));
    }
    if (r == 0) return 0;
    return std::uint64_t{p[0]} | (std::uint64_t{p[r / 2]} << (8 * (r / 2))) |
           (std::uint64_t{p[r - 1]} << (8 * (r - 1)));
}

}  // namespace

QELTSeededHash::QELTSeededHash() noexcept : k0_(process_key().k0), k1_(process_key().k1) {}

QELTSeededHash QELTSeededHash::with_fresh_key() noexcept {
    const Key key = secure_key();
    return QELTSeededHash(key.k0, key.k1);
}

std::size_t QELTSeededHash::operator()(std::string_view s) const noexcept {
    std::uint64_t v0 = k0_ ^ 0x736f6d6570736575ULL;
    std::uint64_t v1 = k1_ ^ 0x646f72616e646f6dULL;
    std::uint64_t v2 = k0_ ^ 0x6c7967656e657261ULL;
    std::uint64_t v3 = k1_ ^ 0x7465646279746573ULL;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m;
        std::memcpy(&m, p + i, 8);
        v3 ^= m;
        sip_round(v0, v1, v2, v3);
        v0 ^= m;
    }
    const std::uint64_t last = (static_cast<std::uint64_t>(n) << 56) | tail_bytes(p + i, n - i);
    v3 ^= last;
    sip_round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    return static_cast<std::size_t>(v0 ^ v1 ^ v2 ^ v3);
}

}  // namespace qelt
