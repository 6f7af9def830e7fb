#include "core/seeded_hash.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <latch>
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

// The hash of one text under each of `count` fresh keys drawn on this thread.
std::vector<std::size_t> fresh_hashes_here(int count) {
    std::vector<std::size_t> hashes;
    for (int i = 0; i < count; ++i) hashes.push_back(QELTSeededHash::with_fresh_key()("a fixed text"));
    return hashes;
}

// The same under each of `per_thread` fresh keys drawn on each of `threads`
// threads, all started at once.
std::vector<std::size_t> fresh_hashes(int threads, int per_thread) {
    std::vector<std::size_t> hashes(static_cast<std::size_t>(threads * per_thread));
    std::latch start(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < per_thread; ++i)
                hashes[static_cast<std::size_t>(t * per_thread + i)] = QELTSeededHash::with_fresh_key()("a fixed text");
        });
    for (auto& w : workers) w.join();
    return hashes;
}

// The same drawn in a child forked now, on the thread that forked and then on
// `threads` new ones, read back through a pipe.
std::vector<std::size_t> fresh_hashes_in_child(int threads, int per_thread) {
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        auto hashes = fresh_hashes_here(per_thread);
        const auto on_threads = fresh_hashes(threads, per_thread);
        hashes.insert(hashes.end(), on_threads.begin(), on_threads.end());
        const auto* p = reinterpret_cast<const char*>(hashes.data());
        std::size_t left = hashes.size() * sizeof hashes[0];
        while (left > 0) {
            const ssize_t n = write(fds[1], p, left);
            if (n <= 0) std::_Exit(1);
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        std::_Exit(0);
    }
    close(fds[1]);
    std::vector<std::size_t> hashes(static_cast<std::size_t>((threads + 1) * per_thread));
    auto* p = reinterpret_cast<char*>(hashes.data());
    std::size_t have = 0;
    const std::size_t want = hashes.size() * sizeof hashes[0];
    while (have < want) {
        const ssize_t n = read(fds[0], p + have, want - have);
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    close(fds[0]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed";
    EXPECT_EQ(have, want) << "the child wrote too little";
    return hashes;
}

std::size_t shared_count(std::vector<std::size_t> a, const std::vector<std::size_t>& b) {
    std::sort(a.begin(), a.end());
    std::size_t shared = 0;
    for (std::size_t x : b) shared += std::binary_search(a.begin(), a.end(), x) ? 1 : 0;
    return shared;
}

std::size_t repeats(std::vector<std::size_t> a) {
    std::sort(a.begin(), a.end());
    return static_cast<std::size_t>(a.end() - std::unique(a.begin(), a.end()));
}

// Many threads asking at once are each given keys no other is given, and
// none is the process's key.
TEST(SeededHash, FreshKeysDrawnOnManyThreadsAtOnceDiffer) {
    const auto hashes = fresh_hashes(8, 500);
    EXPECT_EQ(repeats(hashes), 0u);
    EXPECT_EQ(shared_count(hashes, {QELTSeededHash()("a fixed text")}), 0u);
}

// A child after fork derives keys of its own, on the thread that forked and
// on however many threads it asks at once: none is a key its parent derives
// after the fork, nor one a sibling forked from the same state derives.
TEST(SeededHash, ForkedChildrenDeriveKeysOfTheirOwn) {
    // The parent has drawn fresh keys before it forks, on the thread that
    // forks, which so holds numbers it has yet to use when it does.
    const auto before = fresh_hashes_here(8);
    const auto first = fresh_hashes_in_child(4, 64);
    const auto second = fresh_hashes_in_child(4, 64);
    auto parent = fresh_hashes(1, 256);
    const auto parent_here = fresh_hashes_here(64);
    parent.insert(parent.end(), parent_here.begin(), parent_here.end());
    EXPECT_EQ(shared_count(parent, first), 0u) << "a child derived its parent's next keys";
    EXPECT_EQ(shared_count(parent, second), 0u) << "a child derived its parent's next keys";
    EXPECT_EQ(shared_count(first, second), 0u) << "two siblings derived the same keys";
    EXPECT_EQ(shared_count(before, first), 0u) << "a child derived its parent's earlier keys";
    EXPECT_EQ(repeats(first), 0u);
    EXPECT_EQ(repeats(second), 0u);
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
