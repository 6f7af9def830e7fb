#include "core/uuid.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace qelt {
namespace {

// Bumped in every child after fork, so a child never repeats its parent's ids.
std::atomic<std::uint64_t> g_fork_generation{0};

void bump_generation() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

[[maybe_unused]] const int g_atfork_registered = pthread_atfork(nullptr, nullptr, &bump_generation);

std::uint64_t splitmix64(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// xoshiro256** (Blackman and Vigna): fast, 256 bits of state, passes BigCrush.
class Xoshiro256 {
public:
    void seed() {
        std::uint64_t raw[4] = {};
        std::size_t have = 0;
        auto* bytes = reinterpret_cast<unsigned char*>(raw);
        while (have < sizeof(raw)) {
            const ssize_t n = getrandom(bytes + have, sizeof(raw) - have, 0);
            if (n <= 0) break;
            have += static_cast<std::size_t>(n);
        }
        // Should the kernel refuse, mix in what differs between threads and runs.
        std::uint64_t mix = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                            std::hash<std::thread::id>{}(std::this_thread::get_id()) ^
                            reinterpret_cast<std::uintptr_t>(this);
        for (auto& word : raw) word ^= splitmix64(mix);
        std::memcpy(s_, raw, sizeof(s_));
        if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 1;
        generation_ = g_fork_generation.load(std::memory_order_relaxed);
        seeded_ = true;
    }

    std::uint64_t next() {
        if (!seeded_ || generation_ != g_fork_generation.load(std::memory_order_relaxed)) seed();
        const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
        const std::uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }

private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t s_[4] = {};
    std::uint64_t generation_ = 0;
    bool seeded_ = false;
};

thread_local Xoshiro256 t_rng;

}  // namespace

std::uint64_t fork_generation() { return g_fork_generation.load(std::memory_order_relaxed); }

std::uint64_t random_u64() { return t_rng.next(); }

std::array<std::uint8_t, 16> new_uuid_v4_bytes() {
    std::array<std::uint8_t, 16> out;
    const std::uint64_t hi = t_rng.next();
    const std::uint64_t lo = t_rng.next();
    std::memcpy(out.data(), &hi, 8);
    std::memcpy(out.data() + 8, &lo, 8);
    out[6] = static_cast<std::uint8_t>((out[6] & 0x0f) | 0x40);
    out[8] = static_cast<std::uint8_t>((out[8] & 0x3f) | 0x80);
    return out;
}

std::string new_uuid_v4() {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto b = new_uuid_v4_bytes();
    std::string text(36, '-');
    std::size_t pos = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) ++pos;
        text[pos++] = kHex[b[i] >> 4];
        text[pos++] = kHex[b[i] & 0x0f];
    }
    return text;
}

}  // namespace qelt
