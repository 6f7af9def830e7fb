#include "core/seeded_hash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace qelt {
namespace {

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
