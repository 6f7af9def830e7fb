// The Redis-list queue against a real server: the shared test server (its
// database 3, keys unique to each test) and, where a server must stop or sit
// on a port of its own, a private redis-server.
#include "queue/backends/redis_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "core/log_facade.hpp"
#include "core/uuid.hpp"
#include "net/redis_client.hpp"
#include "queue/queue_test_support.hpp"
#include "queue/redis_monitor.hpp"
#include "support/capture_log.hpp"
#include "support/fork_child.hpp"
#include "support/redis_server.hpp"

namespace qelt {
namespace {

using namespace std::chrono_literals;
using test::consumer;
using test::Msg;
using test::producer;
using test::take;

// Commands on the side, through a client of the test's own.
net::RedisReply side(const std::string& url, std::initializer_list<std::string_view> argv) {
    auto c = net::RedisClient::connect(url);
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return {};
    auto r = c.value()->command(argv);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.failure().text);
    return r.ok() ? std::move(r).value() : net::RedisReply{};
}
long long llen(const std::string& url, const std::string& key) { return side(url, {"LLEN", key}).integer; }

// Records what the queue logs, while installed.
// What the backend logged, each record checked to be its own and at Info.
std::vector<std::string> backend_texts(const test::CaptureLog& logs) {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
        EXPECT_EQ(r.target, "qelt::queue::backends::redis_backend");
        EXPECT_EQ(r.level, facade::Level::Info);
        out.push_back(r.message);
    }
    return out;
}

class RedisQueue : public ::testing::Test {
protected:
    void SetUp() override {
        QELT_REQUIRE_REDIS(shared_url, 3);
        url = shared_url;
        port = net::parse_redis_url(url).value().port;
        key = "qelt-test-rq:" + new_uuid_v4();
        auto created = QELTRedisQueue::create(key, url);
        ASSERT_TRUE(created.ok()) << created.error().fmt();
        q = std::move(created).value();
    }
    void TearDown() override {
        if (q) (void)q->purge();
    }

    // A queue on this fixture's key whose nack waits 10 ms, not a second.
    std::shared_ptr<QELTRedisQueue> quick_queue() const {
        RedisQueueOptions quick;
        quick.nack_delay = 10ms;
        auto created = QELTRedisQueue::create(key, url, quick);
        EXPECT_TRUE(created.ok()) << created.error().fmt();
        return created.ok() ? std::move(created).value() : nullptr;
    }

    std::string url, key;
    int port = 0;
    std::shared_ptr<QELTRedisQueue> q;
};

TEST_F(RedisQueue, MessagesComeOutInTheOrderSentWithOneRpushEach) {
    test::RedisMonitor monitor(port);
    ASSERT_TRUE(monitor.ok());
    auto p = producer(*q);
    auto c = consumer(*q);
    std::vector<QELTQueueMessage> sent;
    for (const char* s : {"one", "two", "three", "four", "five"}) sent.push_back(QELTQueueMessage::create(s));
    sent[1].headers["h"] = "v";
    sent[1].retry_count = 7;
    ASSERT_TRUE(p->send(sent[0]).ok());
    ASSERT_TRUE(p->send_batch({sent[1], sent[2], sent[3]}).ok());
    ASSERT_TRUE(p->send_batch({}).ok());
    ASSERT_TRUE(p->send(sent[4]).ok());
    EXPECT_EQ(llen(url, key), 5);
    for (const auto& m : sent) {
        auto got = take(*c);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->id, m.id);
        EXPECT_EQ(got->payload, m.payload);
        EXPECT_EQ(got->headers, m.headers);
        EXPECT_EQ(got->retry_count, m.retry_count);
        EXPECT_EQ(got->timestamp, m.timestamp);
    }
    ASSERT_TRUE(monitor.wait_for("\"BLPOP\" \"" + key));
    std::vector<std::string> pushes;
    for (const auto& line : monitor.commands_with("\"" + key + "\""))
        if (line.rfind("\"RPUSH\"", 0) == 0) pushes.push_back(line);
    ASSERT_EQ(pushes.size(), 5u);  // one per message; the empty batch sent none
    for (std::size_t i = 0; i < 5; ++i) EXPECT_NE(pushes[i].find(sent[i].id), std::string::npos) << i;
}

TEST_F(RedisQueue, EmptyListGivesNoMessageAfterTheServersWait) {
    test::RedisMonitor monitor(port);
    ASSERT_TRUE(monitor.ok());
    auto c = consumer(*q);
    const auto start = std::chrono::steady_clock::now();
    auto r = c->receive();
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.ok()) << r.error().fmt();  // a wait that ran out is no error
    EXPECT_FALSE(r.value());
    EXPECT_GE(waited, 4s);  // the server waited, the client did not poll
    ASSERT_TRUE(monitor.wait_for(key));
    EXPECT_EQ(monitor.commands_with(key), std::vector<std::string>{"\"BLPOP\" \"" + key + "\" \"5.0\""});
}

TEST_F(RedisQueue, PausedConsumerSendsNothingAndResumes) {
    test::RedisMonitor monitor(port);
    ASSERT_TRUE(monitor.ok());
    auto p = producer(*q);
    auto c = consumer(*q);
    ASSERT_TRUE(p->send(QELTQueueMessage::create("x")).ok());
    ASSERT_TRUE(c->pause().ok());
    EXPECT_FALSE(take(*c));
    // A marker through another connection: everything before it has been seen.
    side(url, {"EXISTS", key});
    ASSERT_TRUE(monitor.wait_for("\"EXISTS\" \"" + key));
    for (const auto& line : monitor.commands_with(key)) EXPECT_EQ(line.find("BLPOP"), std::string::npos) << line;
    EXPECT_EQ(llen(url, key), 1);
    ASSERT_TRUE(c->resume().ok());
    auto got = take(*c);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, "x");
}

TEST_F(RedisQueue, UndecodableEntryIsASerializationErrorAndIsGone) {
    test::run_output("redis-cli -u '" + url + "' RPUSH '" + key + "' 'not a message' >/dev/null");
    auto p = producer(*q);
    auto c = consumer(*q);
    ASSERT_EQ(llen(url, key), 1);
    auto r = c->receive();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), QELTErrorKind::Serde);
    EXPECT_EQ(r.error().fmt().rfind("Serialization error: ", 0), 0u) << r.error().fmt();
    EXPECT_EQ(llen(url, key), 0);
    // The consumer stays usable.
    ASSERT_TRUE(p->send(QELTQueueMessage::create("after")).ok());
    auto got = take(*c);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, "after");
}

TEST_F(RedisQueue, StatsPurgeAndDelete) {
    auto s = q->get_stats();
    ASSERT_TRUE(s.ok()) << s.error().fmt();
    EXPECT_EQ(s->queue_name, key);
    EXPECT_EQ(s->message_count, 0u);  // no key yet
    auto p = producer(*q);
    ASSERT_TRUE(p->send_batch({QELTQueueMessage::create("a"), QELTQueueMessage::create("b")}).ok());
    s = q->get_stats();
    EXPECT_EQ(s->message_count, 2u);
    EXPECT_EQ(s->consumer_count + s->partition_count + s->messages_published + s->messages_delivered +
                  s->messages_acknowledged + s->messages_rejected + s->messages_requeued + s->messages_dead_lettered,
              0u);
    ASSERT_TRUE(q->purge().ok());
    EXPECT_EQ(side(url, {"EXISTS", key}).integer, 0);
    ASSERT_TRUE(p->send(QELTQueueMessage::create("c")).ok());  // the list comes back
    EXPECT_EQ(q->get_stats()->message_count, 1u);
    ASSERT_TRUE(q->delete_queue().ok());
    EXPECT_EQ(side(url, {"EXISTS", key}).integer, 0);
    ASSERT_TRUE(p->send(QELTQueueMessage::create("d")).ok());
    EXPECT_EQ(llen(url, key), 1);
}

TEST_F(RedisQueue, NackPutsTheMessageBackAtTheTail) {
    test::CaptureLog logs;
    auto p = producer(*q);
    auto c = consumer(*q);
    auto a = QELTQueueMessage::create("A");
    auto b = QELTQueueMessage::create("B");
    ASSERT_TRUE(p->send(a).ok());
    ASSERT_TRUE(p->send(b).ok());
    auto got = take(*c);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->id, a.id);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c->nack(a.id).ok());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);  // the documented second
    EXPECT_EQ(llen(url, key), 2);
    auto first = take(*c);
    auto again = take(*c);
    ASSERT_TRUE(first && again);
    EXPECT_EQ(first->id, b.id);
    EXPECT_EQ(again->id, a.id);
    EXPECT_EQ(again->retry_count, 1u);
    EXPECT_EQ(again->payload, "A");
    EXPECT_EQ(backend_texts(logs),
              (std::vector<std::string>{"Message negatively acknowledged (will be retried): " + a.id,
                                        "Message scheduled for retry: " + a.id + " (after 1s delay)"}));
    // Settled now: a second nack of the acknowledged message pushes nothing.
    ASSERT_TRUE(c->ack(again->id).ok());
    ASSERT_TRUE(c->ack(first->id).ok());
    ASSERT_TRUE(c->nack(a.id).ok());
    EXPECT_EQ(llen(url, key), 0);
}

TEST_F(RedisQueue, UnknownIdsAreNoErrorAndPushNothing) {
    auto fast = quick_queue();
    ASSERT_TRUE(fast);
    auto c = consumer(*fast);
    EXPECT_TRUE(c->ack("never-received").ok());
    EXPECT_TRUE(c->nack("never-received").ok());
    EXPECT_EQ(side(url, {"EXISTS", key}).integer, 0);
}

TEST_F(RedisQueue, CopiesSharingAnIdAreSettledOneByOne) {
    auto fast = quick_queue();
    ASSERT_TRUE(fast);
    auto p = producer(*fast);
    auto c = consumer(*fast);
    auto m = QELTQueueMessage::create("copy");
    m.retry_count = std::numeric_limits<std::uint32_t>::max();
    const std::vector<QELTQueueMessage> copies{m, m};
    ASSERT_TRUE(p->send_multi(copies).ok());
    ASSERT_TRUE(take(*c));
    ASSERT_TRUE(take(*c));
    ASSERT_TRUE(c->nack(m.id).ok());  // one copy back
    ASSERT_TRUE(c->ack(m.id).ok());   // the other settled
    ASSERT_TRUE(c->nack(m.id).ok());  // nothing left to put back
    EXPECT_EQ(llen(url, key), 1);
    auto back = take(*c);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id, m.id);
    EXPECT_EQ(back->retry_count, 0u);  // wrapped
}

// The record of handed-out messages is bounded: past either bound the oldest
// is let go of. A nack of a message let go of cannot put it back, and says
// so: it fails, naming the id, and logs that at Warn; the list is unchanged
// and nothing is reported as retried. An ack of it, and a nack of an id
// never handed out, stay as they were.
struct BoundCase {
    const char* what;
    std::size_t max_messages;
    std::size_t max_bytes;
    std::size_t messages;
    std::size_t payload_bytes;
    std::size_t let_go;  // how many of the oldest the record no longer holds
};

TEST_F(RedisQueue, NackOfAMessageTheRecordLetGoOfFailsAndSaysSo) {
    const BoundCase cases[] = {
        {"older than the newest kept", 3, 1 << 20, 5, 1, 2},
        {"pushed out by the bytes of newer ones", 100, 2500, 3, 1000, 1},
        {"larger than the byte bound by itself", 100, 500, 2, 1000, 2},
    };
    for (const auto& bc : cases) {
        SCOPED_TRACE(bc.what);
        RedisQueueOptions bounded;
        bounded.nack_delay = 10ms;
        bounded.unsettled_max_messages = bc.max_messages;
        bounded.unsettled_max_bytes = bc.max_bytes;
        auto fast = QELTRedisQueue::create(key, url, bounded);
        ASSERT_TRUE(fast.ok());
        auto p = producer(**fast);
        auto c = consumer(**fast);
        std::vector<QELTQueueMessage> sent;
        for (std::size_t i = 0; i < bc.messages; ++i)
            sent.push_back(QELTQueueMessage::create(std::string(bc.payload_bytes, static_cast<char>('a' + i))));
        ASSERT_TRUE(p->send_batch(sent).ok());
        for (std::size_t i = 0; i < bc.messages; ++i) ASSERT_TRUE(take(*c)) << i;
        EXPECT_EQ(llen(url, key), 0);

        for (std::size_t i = 0; i < bc.let_go; ++i) {
            const std::string& id = sent[i].id;
            const std::string text = "Message no longer held, cannot be retried: " + id;
            for (int attempt = 0; attempt < 2; ++attempt) {  // nothing changes, so neither does the answer
                test::CaptureLog logs;
                auto r = c->nack(id);
                ASSERT_FALSE(r.ok()) << id;
                EXPECT_EQ(r.error().kind(), QELTErrorKind::Other);
                EXPECT_EQ(r.error().fmt(), text);
                const auto records = logs.records();
                ASSERT_EQ(records.size(), 1u);
                EXPECT_EQ(records[0].target, "qelt::queue::backends::redis_backend");
                EXPECT_EQ(records[0].level, facade::Level::Warn);
                EXPECT_EQ(records[0].message, text);
                EXPECT_EQ(llen(url, key), 0);
            }
        }
        ASSERT_TRUE(c->ack(sent[0].id).ok());  // an ack asks for nothing it cannot do

        // The oldest one still held goes back with one more retry.
        if (bc.let_go < bc.messages) {
            const auto& kept = sent[bc.let_go];
            ASSERT_TRUE(c->nack(kept.id).ok());
            EXPECT_EQ(llen(url, key), 1);
            auto back = take(*c);
            ASSERT_TRUE(back);
            EXPECT_EQ(back->id, kept.id);
            EXPECT_EQ(back->retry_count, 1u);
            ASSERT_TRUE(c->ack(back->id).ok());
        }

        // An id this consumer never handed out keeps its old path.
        test::CaptureLog logs;
        ASSERT_TRUE(c->nack("never-received").ok());
        EXPECT_EQ(backend_texts(logs),
                  (std::vector<std::string>{"Message negatively acknowledged (will be retried): never-received",
                                            "Message scheduled for retry: never-received (after 10ms delay)"}));
        EXPECT_EQ(llen(url, key), 0);
        ASSERT_TRUE((*fast)->purge().ok());
    }
}

// The ids let go of are themselves remembered within a bound: past it the
// oldest is taken for an id never received.
TEST_F(RedisQueue, IdsLetGoOfAreRememberedWithinTheirBound) {
    RedisQueueOptions bounded;
    bounded.nack_delay = 10ms;
    bounded.unsettled_max_messages = 1;
    bounded.let_go_max_ids = 2;
    auto fast = QELTRedisQueue::create(key, url, bounded);
    ASSERT_TRUE(fast.ok());
    auto p = producer(**fast);
    auto c = consumer(**fast);
    std::vector<QELTQueueMessage> sent;
    for (const char* s : {"0", "1", "2", "3"}) sent.push_back(QELTQueueMessage::create(s));
    ASSERT_TRUE(p->send_batch(sent).ok());
    for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_TRUE(take(*c)) << i;
    EXPECT_TRUE(c->nack(sent[0].id).ok());  // beyond the bound: the path of an unknown id
    for (std::size_t i : {1, 2}) {
        auto r = c->nack(sent[i].id);
        ASSERT_FALSE(r.ok()) << i;
        EXPECT_EQ(r.error().fmt(), "Message no longer held, cannot be retried: " + sent[i].id);
    }
    EXPECT_EQ(llen(url, key), 0);
    ASSERT_TRUE(c->nack(sent[3].id).ok());  // the one still held goes back
    EXPECT_EQ(llen(url, key), 1);
}

TEST_F(RedisQueue, ReceiveWaitsWhileOthersSendAndAck) {
    test::RedisMonitor monitor(port);
    ASSERT_TRUE(monitor.ok());
    auto c = consumer(*q);
    auto p = producer(*q);
    std::atomic<bool> received{false};
    Msg got;
    std::thread receiver([&] {
        got = take(*c);
        received = true;
    });
    // The receiver is inside BLPOP on the empty list once the server has taken it.
    EXPECT_TRUE(monitor.wait_for("\"BLPOP\" \"" + key + "\""));
    // The consumer's record has a lock of its own: an ack does not wait for the BLPOP.
    std::thread acker([&] { EXPECT_TRUE(c->ack("some-id").ok()); });
    acker.join();
    EXPECT_FALSE(received.load());
    auto m = QELTQueueMessage::create("late");
    std::thread sender([&] { EXPECT_TRUE(p->send(m).ok()); });
    sender.join();
    receiver.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, m.id);
}

// A fork while another thread's receive waits on the server: in the child
// the consumer and producer work on connections of their own, and the
// parent's receive still gets its message.
TEST_F(RedisQueue, ForkDuringAReceive) {
    auto c = consumer(*q);
    auto p = producer(*q);
    ASSERT_TRUE(c && p);
    test::RedisMonitor monitor(port);
    ASSERT_TRUE(monitor.ok());
    Msg got;
    std::thread receiver([&] { got = take(*c); });
    // The server shows this queue's BLPOP once it waits; a blocked client of
    // another test on the same server is no sign of it.
    ASSERT_TRUE(monitor.wait_for("\"BLPOP\" \"" + key + "\""));

    const pid_t pid = ::fork();
    if (pid == 0) {
        // The parent's waiting BLPOP takes this one; the child's own receive
        // then waits its 5 s on the empty list.
        if (!p->send(QELTQueueMessage::create("from the child")).ok()) ::_exit(2);
        auto r = c->receive();
        if (!r.ok()) ::_exit(3);
        ::_exit(r.value() ? 4 : 0);
    }
    const int status = pid < 0 ? -1 : test::child_exit_status(pid);
    receiver.join();
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, "from the child");
}

// A forked child settles nothing its parent received: its nack of such a
// message takes the unknown-id path and puts nothing back.
TEST_F(RedisQueue, AChildDoesNotRequeueWhatItsParentReceived) {
    auto fast = quick_queue();
    ASSERT_TRUE(fast);
    auto p = producer(*fast);
    auto c = consumer(*fast);
    ASSERT_TRUE(p && c);
    ASSERT_TRUE(p->send(QELTQueueMessage::create("the parent's")).ok());
    auto got = take(*c);
    ASSERT_TRUE(got);
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(c->nack(got->id).ok() ? 0 : 1);
    EXPECT_EQ(pid < 0 ? -1 : test::child_exit_status(pid), 0);
    EXPECT_EQ(llen(url, key), 0);
    ASSERT_TRUE(c->nack(got->id).ok());  // still the parent's to settle
    EXPECT_EQ(llen(url, key), 1);
}

TEST_F(RedisQueue, ConsumersGetDistinctMessages) {
    auto p = producer(*q);
    auto c1 = consumer(*q);
    auto c2 = consumer(*q);  // same tag: independent all the same
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(p->send(QELTQueueMessage::create(std::to_string(i))).ok());
    std::set<std::string> ids;
    for (int i = 0; i < 2; ++i) {
        ids.insert(take(*c1)->id);
        ids.insert(take(*c2)->id);
    }
    EXPECT_EQ(ids.size(), 4u);
}

TEST(RedisQueueErrors, RejectedUrlIsARedisError) {
    for (const char* bad : {"http://127.0.0.1:6379", "redis://host:notaport", ""}) {
        auto r = QELTRedisQueue::create("q", bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().kind(), QELTErrorKind::RedisError) << bad;
        EXPECT_EQ(r.error().fmt().rfind("Redis error: ", 0), 0u) << r.error().fmt();
    }
}

TEST(RedisQueueErrors, ServerThatIsGoneFailsEveryConnectingCall) {
    test::PrivateRedis server;
    ASSERT_TRUE(server.start());
    auto q = QELTRedisQueue::create("gone", server.url()).value();
    server.stop();
    EXPECT_EQ(q->create_producer().error().kind(), QELTErrorKind::RedisError);
    EXPECT_EQ(q->create_consumer("c").error().kind(), QELTErrorKind::RedisError);
    EXPECT_EQ(q->get_stats().error().kind(), QELTErrorKind::RedisError);
    EXPECT_EQ(q->purge().error().kind(), QELTErrorKind::RedisError);
    EXPECT_EQ(q->delete_queue().error().kind(), QELTErrorKind::RedisError);
}

TEST(RedisQueueErrors, FailedNackPushKeepsTheMessage) {
    test::PrivateRedis server;
    ASSERT_TRUE(server.start());
    RedisQueueOptions quick;
    quick.nack_delay = 10ms;
    auto q = QELTRedisQueue::create("retry", server.url(), quick).value();
    auto p = producer(*q);
    auto c = consumer(*q);
    auto m = QELTQueueMessage::create("keep");
    ASSERT_TRUE(p->send(m).ok());
    ASSERT_TRUE(take(*c));
    server.stop();
    auto failed = c->nack(m.id);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), QELTErrorKind::RedisError);
    ASSERT_TRUE(server.start());  // same port, empty data
    ASSERT_TRUE(c->nack(m.id).ok());
    auto back = take(*c);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id, m.id);
    EXPECT_EQ(back->retry_count, 1u);
}

}  // namespace
}  // namespace qelt
