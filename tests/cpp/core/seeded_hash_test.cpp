#include "core/seeded_hash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/predicted_ids.hpp"
#include "core/uuid.hpp"

namespace qelt {
namespace {

using test::PredictedIds;

std::vector<std::string> draw_ids() {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < PredictedIds::kIdsNeeded; ++i) ids.push_back(new_uuid_v4());
    return ids;
}

// True when `hash` agrees on every probe with the hash under two consecutive
// draws taken as its key, in either order.
bool key_among(const QELTSeededHash& hash, const std::vector<std::uint64_t>& draws) {
    const std::string_view probes[] = {"", "probe", "a probe longer than one block"};
    auto is_key = [&](std::uint64_t k0, std::uint64_t k1) {
        const QELTSeededHash guess(k0, k1);
        for (auto p : probes)
            if (guess(p) != hash(p)) return false;
        return true;
    };
    for (std::size_t i = 0; i + 1 < draws.size(); ++i)
        if (is_key(draws[i], draws[i + 1]) || is_key(draws[i + 1], draws[i])) return true;
    return false;
}

// The key decides the hash, and so does every byte of the text and its
// length: a hash that ignored any of them would let chosen keys collide.
TEST(SeededHash, KeyEveryByteAndTheLengthCount) {
    const QELTSeededHash a(1, 2), a_again(1, 2), b(1, 3), c(4, 2);
    const std::string text = "a text longer than one eight-byte block";
    EXPECT_EQ(a(text), a_again(text));
    EXPECT_NE(a(text), b(text));
    EXPECT_NE(a(text), c(text));
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string changed = text;
        changed[i] ^= 1;
        EXPECT_NE(a(changed), a(text)) << i;
    }
    EXPECT_NE(a(std::string_view("a")), a(std::string_view("a\0", 2)));
    EXPECT_NE(a(std::string_view()), a(std::string_view("\0", 1)));
    // The process's key is one key: equal texts agree across instances.
    EXPECT_EQ(QELTSeededHash()(text), QELTSeededHash()(text));
    // A fresh key is drawn for each table that asks for one.
    EXPECT_NE(QELTSeededHash::with_fresh_key()(text), QELTSeededHash::with_fresh_key()(text));
    EXPECT_NE(QELTSeededHash::with_fresh_key()(text), QELTSeededHash()(text));
}

// SipHash-1-3 itself, for every length of the last partial block and across
// the first block boundary: texts 00 01 02 .. under the zero key, the values
// CPython's siphash13 gives for the same bytes (hash(bytes) with
// PYTHONHASHSEED=0). A byte dropped, doubled or shifted in the tail breaks
// one of them.
TEST(SeededHash, MatchesSipHash13KnownAnswers) {
    const std::uint64_t expected[] = {
        0x68a914128e01e473, 0x010bac45c41e3669, 0x4d4c9a4a8ef6e0ad, 0x7cc43f98813e4dbd, 0x5abe2169dff36275,
        0xe3c25f87624f1cdb, 0x2f098ab0c751325a, 0xead411e67ebe2eea, 0x75927f9d95124362, 0xaf9f77a65ab51a1d,
        0xfe64ce8b6617fcff, 0xa6baf4fb0f9fe1c2, 0xa0cf3211850f8e0d, 0x7f86049379fbfe67, 0xf30eb725bb91c9ea,
        0x8972188433a5c5b7, 0x4883c49a2c009c1d,
    };
    const QELTSeededHash zero(0, 0);
    std::string text;
    for (std::uint64_t want : expected) {
        text.push_back(static_cast<char>(text.size()));
        EXPECT_EQ(zero(text), want) << "length " << text.size();
    }
}

// Whoever has seen five of a thread's ids knows every draw the thread's id
// generator made before them and will make after (PredictedIds): a table's
// key must be none of them, and taking one leaves the id stream alone.
TEST(SeededHash, FreshKeysAreNotTheIdGeneratorsDraws) {
    std::thread([] {
        const QELTSeededHash before = QELTSeededHash::with_fresh_key();
        const auto predicted = PredictedIds::from_ids(draw_ids());
        ASSERT_TRUE(predicted) << "the ids no longer come from the generator PredictedIds rebuilds";
        const QELTSeededHash after = QELTSeededHash::with_fresh_key();
        const std::int64_t next = 2 * PredictedIds::kIdsNeeded;
        EXPECT_EQ(new_uuid_v4(), predicted->id_at(next));
        const auto draws = predicted->draws(-256, 256 + next + 2);
        EXPECT_FALSE(key_among(before, draws));
        EXPECT_FALSE(key_among(after, draws));
    }).join();
}

// The process's key, drawn on whatever thread first makes a table, in a
// process of its own, so that this thread is the one that drew it (here, or
// before main on the same thread).
TEST(SeededHashDeathTest, ProcessKeyIsNotTheIdGeneratorsDraws) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const QELTSeededHash process;
            const auto predicted = PredictedIds::from_ids(draw_ids());
            if (!predicted) {
                std::fputs("the ids no longer come from the generator PredictedIds rebuilds\n", stderr);
                std::_Exit(2);
            }
            if (key_among(process, predicted->draws(-4096, 4096 + 2 * PredictedIds::kIdsNeeded))) {
                std::fputs("the process key is among the id generator's draws\n", stderr);
                std::_Exit(1);
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SeededHash, MapFindsByAnyStringLikeKey) {
    QELTSeededMap<int> map;
    map.emplace("header", 7);
    const std::string_view view = "header";
    ASSERT_NE(map.find(view), map.end());
    EXPECT_EQ(map.find(view)->second, 7);
    EXPECT_EQ(map.find("other"), map.end());
}

}  // namespace
}  // namespace qelt
