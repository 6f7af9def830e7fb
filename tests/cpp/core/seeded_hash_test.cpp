#include "core/seeded_hash.hpp"

#include <gtest/gtest.h>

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
