#include "queue/backends/memory_queue.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/log_facade.hpp"
#include "queue/queue_test_support.hpp"
#include "support/temp_dir.hpp"

namespace qelt {

// The persistence path is set by no operation; tests set it here.
struct MemoryQueueTestSeam {
    static void set_path(QELTMemoryQueue& q, std::string path) { q.persistence_path_ = std::move(path); }
};

namespace {

using test::consumer;
using test::Msg;
using test::producer;
using test::take;

QELTQueueStats stats(QELTQueue& q) { return std::move(q.get_stats()).value(); }

struct Fixture : ::testing::Test {
    std::shared_ptr<QELTMemoryQueue> q = QELTMemoryQueue::create("jobs");
    QELTQueueMessage a = QELTQueueMessage::create("A");
    QELTQueueMessage b = QELTQueueMessage::create("B");

    void send_ab(QELTQueueProducer& p) {
        ASSERT_TRUE(p.send(a).ok());
        ASSERT_TRUE(p.send(b).ok());
    }
};

using MemoryQueue = Fixture;

TEST_F(MemoryQueue, NewQueueIsEmpty) {
    auto c = consumer(*q, "c");
    EXPECT_FALSE(take(*c));
    auto s = stats(*q);
    EXPECT_EQ(s.queue_name, "jobs");
    EXPECT_EQ(s.message_count, 0u);
    EXPECT_EQ(s.consumer_count, 0u);
    EXPECT_EQ(s.partition_count, 1u);
    EXPECT_EQ(s.messages_published + s.messages_delivered + s.messages_acknowledged + s.messages_rejected +
                  s.messages_requeued + s.messages_dead_lettered,
              0u);
}

TEST_F(MemoryQueue, UnsettledMessagesComeBackOnceEach) {
    auto p = producer(*q);
    send_ab(*p);
    auto c = consumer(*q, "c");
    std::vector<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        Msg m = take(*c);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->retry_count, 0u);
        seen.push_back(m->id);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{a.id, a.id, b.id, b.id}));
    EXPECT_FALSE(take(*c));
}

TEST_F(MemoryQueue, ReceiveMultiAfterRunningDry) {
    auto p = producer(*q);
    send_ab(*p);
    auto c = consumer(*q, "c");
    auto r = c->receive_multi(5);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 5u);
    EXPECT_EQ((*r)[0]->id, a.id);
    EXPECT_EQ((*r)[1]->id, a.id);
    EXPECT_EQ((*r)[2]->id, b.id);
    EXPECT_EQ((*r)[3]->id, b.id);
    EXPECT_FALSE((*r)[4]);
}

TEST_F(MemoryQueue, AckSettles) {
    auto p = producer(*q);
    send_ab(*p);
    auto c = consumer(*q, "c");
    EXPECT_EQ(take(*c)->id, a.id);
    ASSERT_TRUE(c->ack(a.id).ok());
    EXPECT_EQ(take(*c)->id, b.id);
    ASSERT_TRUE(c->ack_multi(std::vector<std::string>{"unknown", b.id}).ok());
    EXPECT_FALSE(take(*c));
}

TEST_F(MemoryQueue, AckOfWhatIsNotPendingChangesNothing) {
    auto p = producer(*q);
    send_ab(*p);
    auto c1 = consumer(*q, "one");
    auto c2 = consumer(*q, "two");
    EXPECT_EQ(take(*c1)->id, a.id);
    ASSERT_TRUE(c2->ack(a.id).ok());  // pending under another name
    ASSERT_TRUE(c1->ack(b.id).ok());  // never received
    EXPECT_EQ(take(*c1)->id, a.id);
    ASSERT_TRUE(c1->ack(a.id).ok());  // already handed out again: nothing pending
    EXPECT_EQ(stats(*q).message_count, 1u);
}

TEST_F(MemoryQueue, NackPutsTheMessageBackWithOneMoreRetry) {
    auto p = producer(*q);
    ASSERT_TRUE(p->send(a).ok());
    auto c = consumer(*q, "c");
    EXPECT_EQ(take(*c)->id, a.id);
    EXPECT_EQ(stats(*q).message_count, 0u);
    ASSERT_TRUE(c->nack(a.id).ok());
    EXPECT_EQ(stats(*q).message_count, 1u);
    Msg again = take(*c);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, a.id);
    EXPECT_EQ(again->retry_count, 1u);
    Msg once_more = take(*c);
    ASSERT_TRUE(once_more);
    EXPECT_EQ(once_more->retry_count, 1u);
    EXPECT_FALSE(take(*c));
}

TEST_F(MemoryQueue, NackAfterRedeliveryOrOfAnUnknownIdDoesNothing) {
    auto p = producer(*q);
    ASSERT_TRUE(p->send(a).ok());
    auto c = consumer(*q, "c");
    take(*c);
    take(*c);
    ASSERT_TRUE(c->nack(a.id).ok());
    ASSERT_TRUE(c->nack("no-such-id").ok());
    EXPECT_EQ(stats(*q).message_count, 0u);
    EXPECT_FALSE(take(*c));
}

TEST_F(MemoryQueue, RetryCountWrapsToZero) {
    auto p = producer(*q);
    a.retry_count = std::numeric_limits<std::uint32_t>::max();
    ASSERT_TRUE(p->send(a).ok());
    auto c = consumer(*q, "c");
    take(*c);
    ASSERT_TRUE(c->nack(a.id).ok());
    EXPECT_EQ(take(*c)->retry_count, 0u);
}

TEST_F(MemoryQueue, ConsumersCompeteAndKeepTheirOwnPending) {
    auto p = producer(*q);
    send_ab(*p);
    auto c1 = consumer(*q, "one");
    auto c2 = consumer(*q, "two");
    EXPECT_EQ(take(*c1)->id, a.id);
    EXPECT_EQ(take(*c2)->id, b.id);
    EXPECT_EQ(take(*c1)->id, a.id);
    EXPECT_EQ(take(*c2)->id, b.id);
}

TEST_F(MemoryQueue, SameTagSharesThePendingEntry) {
    auto p = producer(*q);
    send_ab(*p);
    auto first = consumer(*q, "same");
    auto second = consumer(*q, "same");
    EXPECT_EQ(take(*first)->id, a.id);
    EXPECT_EQ(take(*second)->id, a.id);
    EXPECT_EQ(take(*first)->id, b.id);
}

TEST_F(MemoryQueue, PauseIsPerConsumerObject) {
    auto p = producer(*q);
    send_ab(*p);
    auto c = consumer(*q, "c");
    auto twin = consumer(*q, "c");
    ASSERT_TRUE(c->pause().ok());
    EXPECT_FALSE(take(*c));
    EXPECT_EQ(stats(*q).message_count, 2u);
    EXPECT_EQ(stats(*q).consumer_count, 0u);
    EXPECT_EQ(take(*twin)->id, a.id);  // the same name, not paused
    ASSERT_TRUE(c->resume().ok());
    EXPECT_EQ(take(*c)->id, a.id);  // the shared pending copy
    EXPECT_EQ(take(*c)->id, b.id);
}

TEST_F(MemoryQueue, ConsumerCountCountsNamesThatTook) {
    auto p = producer(*q);
    send_ab(*p);
    auto c1 = consumer(*q, "one");
    auto c2 = consumer(*q, "two");
    auto idle = consumer(*q, "idle");
    EXPECT_EQ(stats(*q).consumer_count, 0u);
    take(*c1);
    take(*c2);
    EXPECT_EQ(stats(*q).consumer_count, 2u);
    take(*c1);
    take(*c2);
    EXPECT_FALSE(take(*c1));
    EXPECT_EQ(stats(*q).consumer_count, 2u);  // emptied entries still count
}

TEST_F(MemoryQueue, PurgeAndDeleteEmptyTheQueueAndLeaveItUsable) {
    for (bool use_delete : {false, true}) {
        auto queue = QELTMemoryQueue::create("jobs");
        auto p = producer(*queue);
        send_ab(*p);
        auto c = consumer(*queue, "c");
        take(*c);
        ASSERT_TRUE((use_delete ? queue->delete_queue() : queue->purge()).ok());
        auto s = stats(*queue);
        EXPECT_EQ(s.message_count, 0u);
        EXPECT_EQ(s.consumer_count, 0u);
        EXPECT_FALSE(take(*c));  // the pending copy went too
        ASSERT_TRUE(p->send(a).ok());
        EXPECT_EQ(take(*c)->id, a.id);
    }
}

TEST_F(MemoryQueue, SendBatchAndSendMulti) {
    auto p = producer(*q);
    ASSERT_TRUE(p->send_batch({}).ok());
    EXPECT_EQ(stats(*q).message_count, 0u);
    ASSERT_TRUE(p->send_batch({a, b}).ok());
    const std::vector<QELTQueueMessage> more = {QELTQueueMessage::create("C")};
    ASSERT_TRUE(p->send_multi(more).ok());
    auto c = consumer(*q, "c");
    for (const std::string& id : {a.id, b.id, more[0].id}) {
        Msg m = take(*c);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->id, id);
        ASSERT_TRUE(c->ack(id).ok());
    }
}

TEST_F(MemoryQueue, ProducersAndConsumersOutliveTheQueueObject) {
    auto p = producer(*q);
    auto c = consumer(*q, "c");
    q.reset();
    ASSERT_TRUE(p->send(a).ok());
    EXPECT_EQ(take(*c)->id, a.id);
}

TEST_F(MemoryQueue, ThreadsShareOneQueueWithoutLosingOrDoublingMessages) {
    constexpr int kThreads = 4, kEach = 2000;
    std::mutex seen_mutex;
    std::set<std::string> seen;
    std::atomic<int> received{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            auto p = producer(*q);
            for (int i = 0; i < kEach; ++i) ASSERT_TRUE(p->send(QELTQueueMessage::create(std::to_string(i))).ok());
        });
        threads.emplace_back([&, t] {
            auto c = consumer(*q, "worker-" + std::to_string(t));
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (received.load() < kThreads * kEach && std::chrono::steady_clock::now() < give_up) {
                auto r = c->receive();
                ASSERT_TRUE(r.ok());
                if (!r.value()) {
                    std::this_thread::yield();
                    continue;
                }
                ASSERT_TRUE(c->ack(r.value()->id).ok());
                std::lock_guard<std::mutex> lk(seen_mutex);
                EXPECT_TRUE(seen.insert(r.value()->id).second);
                ++received;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(stats(*q).message_count, 0u);
    EXPECT_LE(stats(*q).consumer_count, static_cast<std::uint32_t>(kThreads));
}

// ---------------------------------------------------------------- persistence

struct Captured {
    facade::Level level;
    std::string target, message;
};

struct Persistence : Fixture {
    test::TempDir dir;
    std::string path = (dir.path() / "queue.json").string();
    std::vector<Captured> logs;

    void SetUp() override {
        facade::set_sink([this](facade::Level l, std::string_view t, std::string_view m) {
            logs.push_back({l, std::string(t), std::string(m)});
        });
    }
    void TearDown() override { facade::set_sink({}); }

    std::string file() { return test::read_file(path); }
    std::string array_of(std::initializer_list<const QELTQueueMessage*> ms) {
        std::string out = "[";
        for (const auto* m : ms) {
            if (out.size() > 1) out += ',';
            out += message_to_json(*m).value();
        }
        return out + "]";
    }
};

TEST_F(Persistence, FileFollowsEveryChangeOfTheDeque) {
    MemoryQueueTestSeam::set_path(*q, path);
    auto p = producer(*q);
    auto c = consumer(*q, "c");
    ASSERT_FALSE(std::filesystem::exists(path));

    send_ab(*p);
    EXPECT_EQ(file(), array_of({&a, &b}));
    take(*c);
    EXPECT_EQ(file(), array_of({&b}));
    take(*c);  // the redelivery of A changes nothing
    EXPECT_EQ(file(), array_of({&b}));
    take(*c);  // B
    EXPECT_EQ(file(), "[]");
    ASSERT_TRUE(c->nack(b.id).ok());
    QELTQueueMessage b_retried = b;
    b_retried.retry_count = 1;
    EXPECT_EQ(file(), array_of({&b_retried}));
    ASSERT_TRUE(p->send_batch({a}).ok());
    EXPECT_EQ(file(), array_of({&b_retried, &a}));

    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

    ASSERT_TRUE(q->purge().ok());
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_TRUE(q->purge().ok());  // no file: nothing to do
    EXPECT_TRUE(logs.empty());
}

TEST_F(Persistence, AFileThatCannotBeOpenedIsLoggedAndTheSendSucceeds) {
    MemoryQueueTestSeam::set_path(*q, (dir.path() / "missing" / "queue.json").string());
    auto p = producer(*q);
    ASSERT_TRUE(p->send(a).ok());
    EXPECT_EQ(stats(*q).message_count, 1u);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, facade::Level::Error);
    EXPECT_EQ(logs[0].target, "qelt::queue::backends::memory_backend");
    EXPECT_EQ(logs[0].message.rfind("Failed to open persistence file: No such file or directory", 0), 0u)
        << logs[0].message;
}

TEST_F(Persistence, AFailedWriteIsLogged) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    MemoryQueueTestSeam::set_path(*q, "/dev/full");
    auto p = producer(*q);
    ASSERT_TRUE(p->send(a).ok());
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].message.rfind("Failed to write persistence file: ", 0), 0u) << logs[0].message;
}

TEST_F(Persistence, AMessageThatCannotBeEncodedIsLoggedAndNothingIsWritten) {
    MemoryQueueTestSeam::set_path(*q, path);
    auto p = producer(*q);
    a.timestamp = QELTQueueMessage::Clock::time_point(std::chrono::seconds(-5));
    ASSERT_TRUE(p->send(a).ok());
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, facade::Level::Error);
    EXPECT_EQ(logs[0].message.rfind("Failed to serialize messages for persistence: ", 0), 0u) << logs[0].message;
}

TEST_F(Persistence, AFileThatCannotBeRemovedIsAWarningAndPurgeSucceeds) {
    // A non-empty folder at the path: it exists, but unlinking it fails.
    test::write_file(std::filesystem::path(path) / "inner", "x");
    MemoryQueueTestSeam::set_path(*q, path);
    auto p = producer(*q);
    send_ab(*p);
    logs.clear();
    ASSERT_TRUE(q->purge().ok());
    EXPECT_EQ(stats(*q).message_count, 0u);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, facade::Level::Warn);
    EXPECT_EQ(logs[0].message.rfind("Failed to remove persistence file '" + path + "': ", 0), 0u) << logs[0].message;
}

}  // namespace
}  // namespace qelt
