// The per-thread id generator rebuilt, as anyone who has seen a few of a
// thread's ids (message ids, say) can rebuild it, and run back and forth.
//
// The generator is xoshiro256**. Each output is an invertible function of the
// state's second word, and the second word at four consecutive steps fixes
// all four words. An id is two consecutive draws with six bits overwritten
// (the version and variant), so two ids leave 4,096 candidate states; the
// next three ids pick the one that made them. The step is a bijection, so the
// state also runs back to every draw the thread made before the ids.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qelt::test {

class PredictedIds {
public:
    static constexpr std::size_t kIdsNeeded = 5;

    // From kIdsNeeded ids drawn one after another on one thread, with no other
    // draw between them; nullopt when no state of the generator gives them.
    static std::optional<PredictedIds> from_ids(const std::vector<std::string>& ids) {
        if (ids.size() != kIdsNeeded) return std::nullopt;
        std::vector<Draw> seen;
        for (const auto& id : ids) {
            const auto halves = parse(id);
            if (!halves) return std::nullopt;
            seen.push_back({(*halves)[0] & kHiKnown, kHiKnown});
            seen.push_back({(*halves)[1] & kLoKnown, kLoKnown});
        }
        std::optional<PredictedIds> found;
        for (std::uint64_t u0 = 0; u0 < 16; ++u0)
            for (std::uint64_t u1 = 0; u1 < 4; ++u1)
                for (std::uint64_t u2 = 0; u2 < 16; ++u2)
                    for (std::uint64_t u3 = 0; u3 < 4; ++u3) {
                        const std::uint64_t outs[4] = {seen[0].bits | u0 << 52, seen[1].bits | u1 << 6,
                                                       seen[2].bits | u2 << 52, seen[3].bits | u3 << 6};
                        State s = from_second_words(second_word(outs[0]), second_word(outs[1]), second_word(outs[2]),
                                                    second_word(outs[3]));
                        State walk = s;
                        bool fits = true;
                        for (const Draw& d : seen) {
                            if ((output(walk) & d.known) != d.bits) {
                                fits = false;
                                break;
                            }
                            walk = step(walk);
                        }
                        if (!fits) continue;
                        if (found) return std::nullopt;  // two states fit: nothing predicted
                        found = PredictedIds(s);
                    }
        return found;
    }

    // The draws numbered first .. first + count - 1, the first id's first
    // draw being 0 (negative: made on the thread before the ids).
    std::vector<std::uint64_t> draws(std::int64_t first, std::size_t count) const {
        State s = at_zero_;
        for (std::int64_t k = 0; k > first; --k) s = step_back(s);
        for (std::int64_t k = 0; k < first; ++k) s = step(s);
        std::vector<std::uint64_t> out;
        for (std::size_t i = 0; i < count; ++i) {
            out.push_back(output(s));
            s = step(s);
        }
        return out;
    }

    // The id made from draws `first` and `first + 1`.
    std::string id_at(std::int64_t first) const {
        const auto d = draws(first, 2);
        unsigned char b[16];
        for (int i = 0; i < 8; ++i) {
            b[i] = static_cast<unsigned char>(d[0] >> (8 * i));
            b[8 + i] = static_cast<unsigned char>(d[1] >> (8 * i));
        }
        b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
        b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
        static constexpr char kHex[] = "0123456789abcdef";
        std::string text;
        for (int i = 0; i < 16; ++i) {
            if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
            text.push_back(kHex[b[i] >> 4]);
            text.push_back(kHex[b[i] & 0x0f]);
        }
        return text;
    }

private:
    using State = std::array<std::uint64_t, 4>;
    struct Draw {
        std::uint64_t bits;   // the output's bits the id shows
        std::uint64_t known;  // which they are
    };
    // The version nibble sits in bits 52..55 of the first draw, the variant
    // in bits 6..7 of the second (bytes 6 and 8, little-endian).
    static constexpr std::uint64_t kHiKnown = ~(std::uint64_t{0xf} << 52);
    static constexpr std::uint64_t kLoKnown = ~(std::uint64_t{0x3} << 6);

    explicit PredictedIds(State s) : at_zero_(s) {}

    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    static std::uint64_t rotr(std::uint64_t x, int k) { return (x >> k) | (x << (64 - k)); }

    static constexpr std::uint64_t inverse_odd(std::uint64_t a) {
        std::uint64_t x = a;  // right to 3 bits; each Newton step doubles that
        for (int i = 0; i < 5; ++i) x *= 2 - a * x;
        return x;
    }

    static std::uint64_t output(const State& s) { return rotl(s[1] * 5, 7) * 9; }
    static std::uint64_t second_word(std::uint64_t out) { return rotr(out * inverse_odd(9), 7) * inverse_odd(5); }

    static State step(const State& s) {
        return {s[0] ^ s[1] ^ s[3], s[0] ^ s[1] ^ s[2], s[0] ^ s[2] ^ (s[1] << 17), rotl(s[1] ^ s[3], 45)};
    }
    static State step_back(const State& n) {
        const std::uint64_t s1_xor_s3 = rotr(n[3], 45);
        const std::uint64_t s0 = n[0] ^ s1_xor_s3;
        const std::uint64_t c = n[1] ^ n[2];  // s1 ^ (s1 << 17)
        const std::uint64_t s1 = c ^ (c << 17) ^ (c << 34) ^ (c << 51);
        return {s0, s1, n[1] ^ s0 ^ s1, s1_xor_s3 ^ s1};
    }

    // The state whose second word is b, then x1, x2, x3 over the next steps:
    // x1 = a^b^c, x2 = a^d^(b<<17), x3 = a^b^d ^ rotl(b^d, 45) ^ (x1<<17).
    static State from_second_words(std::uint64_t b, std::uint64_t x1, std::uint64_t x2, std::uint64_t x3) {
        const std::uint64_t a_xor_c = x1 ^ b;
        const std::uint64_t a_xor_d = x2 ^ (b << 17);
        const std::uint64_t rot = x3 ^ (x1 << 17) ^ a_xor_d ^ b;  // rotl(b^d, 45)
        const std::uint64_t d = rotr(rot, 45) ^ b;
        const std::uint64_t a = a_xor_d ^ d;
        return {a, b, a_xor_c ^ a, d};
    }

    // The two 64-bit halves, little-endian as the generator's draws are laid out.
    static std::optional<std::array<std::uint64_t, 2>> parse(const std::string& id) {
        if (id.size() != 36) return std::nullopt;
        std::array<std::uint64_t, 2> halves{};
        int byte = 0;
        for (std::size_t i = 0; i < id.size(); i += 2) {
            if (id[i] == '-') ++i;
            std::uint64_t v = 0;
            for (std::size_t j = i; j < i + 2; ++j) {
                const char c = id[j];
                const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
                if (digit < 0) return std::nullopt;
                v = v << 4 | static_cast<std::uint64_t>(digit);
            }
            halves[byte / 8] |= v << (8 * (byte % 8));
            ++byte;
        }
        return halves;
    }

    State at_zero_;
};

}  // namespace qelt::test
