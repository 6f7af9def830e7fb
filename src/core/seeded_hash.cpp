#include "core/seeded_hash.hpp"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/uuid.hpp"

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
// Inline for the same reason as sip_round.
inline std::uint64_t tail_bytes(const unsigned char* p, std::size_t r) {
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

// SipHash-c-d (Aumasson and Bernstein) of `s` under the key (k0, k1): c
// rounds per eight-byte block, d to finish; with `wide`, its 128-bit form,
// as the two words of a Key. The rounds are unrolled: GCC leaves the three
// final ones of 1-3 as a loop otherwise, and the hash of a short key takes
// about 1.07 times as long.
template <int c, int d, bool wide = false>
inline auto siphash(std::uint64_t k0, std::uint64_t k1, std::string_view s) {
    std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
    std::uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
    std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
    std::uint64_t v3 = k1 ^ 0x7465646279746573ULL;
    if constexpr (wide) v1 ^= 0xee;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m;
        std::memcpy(&m, p + i, 8);
        v3 ^= m;
#pragma GCC unroll 8
        for (int r = 0; r < c; ++r) sip_round(v0, v1, v2, v3);
        v0 ^= m;
    }
    const std::uint64_t last = (static_cast<std::uint64_t>(n) << 56) | tail_bytes(p + i, n - i);
    v3 ^= last;
#pragma GCC unroll 8
    for (int r = 0; r < c; ++r) sip_round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= wide ? 0xee : 0xff;
#pragma GCC unroll 8
    for (int r = 0; r < d; ++r) sip_round(v0, v1, v2, v3);
    const std::uint64_t first = v0 ^ v1 ^ v2 ^ v3;
    if constexpr (!wide) {
        return first;
    } else {
        v1 ^= 0xdd;
#pragma GCC unroll 8
        for (int r = 0; r < d; ++r) sip_round(v0, v1, v2, v3);
        return Key{first, v0 ^ v1 ^ v2 ^ v3};
    }
}

const Key& process_key() {
    static const Key key = secure_key();
    return key;
}

// The secret fresh keys are derived from, drawn from the kernel once per
// process, and the count of the numbers handed out under it. A child after
// fork finds its parent's, of an earlier fork generation, and draws a secret
// of its own the first time it asks, so it never derives the keys its parent
// goes on to derive, nor those of a sibling forked from the same state. None
// that was published is freed, since a thread may still be reading the one a
// new one replaces; each keeps the one it replaced reachable, so leak
// checkers see no leak.
struct FreshKeySource {
    Key secret;
    std::uint64_t generation;
    const FreshKeySource* replaced;
    // On a line of its own: every key reads the secret, and a count beside it
    // took the line from every reader each time a thread took a block, which
    // doubled the cost of a key on eight threads.
    alignas(64) std::atomic<std::uint64_t> next{0};
};

std::atomic<FreshKeySource*> g_fresh_source{nullptr};

// This process's source, drawn by whichever thread asks first; threads that
// ask at the same moment each draw, and all but one throw theirs away.
FreshKeySource& fresh_source() noexcept {
    const std::uint64_t generation = fork_generation();
    FreshKeySource* current = g_fresh_source.load(std::memory_order_acquire);
    while (current == nullptr || current->generation != generation) {
        auto* mine = new FreshKeySource{secure_key(), generation, current};
        if (g_fresh_source.compare_exchange_strong(current, mine, std::memory_order_acq_rel, std::memory_order_acquire))
            return *mine;
        delete mine;
    }
    return *current;
}

// A thread takes numbers from its source's count a block at a time: with one
// shared count per key, eight threads asking at once spent more time passing
// its cache line between them than deriving the keys.
struct NumberBlock {
    const FreshKeySource* source = nullptr;
    std::uint64_t next = 0;
    std::uint64_t end = 0;
};

thread_local NumberBlock t_numbers;

constexpr std::uint64_t kNumbersPerBlock = 64;

// Sources are never freed, so one still at the block's address is the one
// the block was taken from.
std::uint64_t next_number(FreshKeySource& source) noexcept {
    NumberBlock& block = t_numbers;
    if (block.source != &source || block.next == block.end) {
        block.source = &source;
        block.next = source.next.fetch_add(kNumbersPerBlock, std::memory_order_relaxed);
        block.end = block.next + kNumbersPerBlock;
    }
    return block.next++;
}

}  // namespace

QELTSeededHash::QELTSeededHash() noexcept : k0_(process_key().k0), k1_(process_key().k1) {}

// Each key is the 128-bit SipHash-2-4 of its number under the secret. Not
// the 1-3 of the tables: a table's hash is only ever seen through its order
// and timing, and is paid on every look-up, so it trades rounds for speed;
// these outputs are keys themselves, one of them may leak through its table,
// and nothing of the secret or of the other keys may follow. 2-4 is the
// variant its authors offer as a pseudorandom function, and it is paid once
// per table.
QELTSeededHash QELTSeededHash::with_fresh_key() noexcept {
    FreshKeySource& source = fresh_source();
    const std::uint64_t number = next_number(source);
    const Key key = siphash<2, 4, true>(source.secret.k0, source.secret.k1,
                                        std::string_view(reinterpret_cast<const char*>(&number), sizeof number));
    return QELTSeededHash(key.k0, key.k1);
}

std::size_t QELTSeededHash::operator()(std::string_view s) const noexcept {
    return static_cast<std::size_t>(siphash<1, 3>(k0_, k1_, s));
}

}  // namespace qelt
