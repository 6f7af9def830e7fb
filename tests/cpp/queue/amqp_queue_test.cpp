// The AMQP queue backend against the real broker.
#include "queue/backends/amqp_queue.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "core/log_facade.hpp"
#include "net/amqp_connection.hpp"
#include "net/amqp_test_support.hpp"
#include "queue/queue_test_support.hpp"
#include "support/capture_log.hpp"
#include "support/fork_child.hpp"

namespace qelt {
namespace {

using test::amqp_url;
using test::Msg;
using test::within_bound;

// Whether the backend logged this text at this level.
bool logged(const test::CaptureLog& logs, facade::Level level, const std::string& text) {
    return logs.has("qelt::queue::backends::rabbitmq_backend", level, text);
}

// A broker connection of the test's own, for looking at and arranging the
// broker's state behind the queue object's back.
struct Side {
    std::shared_ptr<net::AmqpConnection> conn;
    std::shared_ptr<net::AmqpChannel> ch;
    Side() {
        auto c = net::AmqpConnection::open(amqp_url());
        EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().fmt());
        if (!c) return;
        conn = *c;
        auto h = net::AmqpConnection::open_channel(conn);
        EXPECT_TRUE(h.ok());
        if (h) ch = *h;
    }
    std::uint32_t ready(const std::string& q) {
        auto r = ch->queue_declare(q, {.passive = true});
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().fmt());
        return r ? r->message_count : 0;
    }
};

struct AmqpQueueTest : ::testing::Test {
    std::string name;
    std::shared_ptr<QELTRabbitMQQueue> q;

    void SetUp() override {
        QELT_REQUIRE_AMQP();
        name = test::unique_queue_name("q");
        auto r = QELTRabbitMQQueue::create(name, amqp_url());
        ASSERT_TRUE(r.ok()) << r.error().fmt();
        q = *r;
    }
    void TearDown() override {
        if (!amqp_url() || name.empty()) return;
        q.reset();
        Side side;
        if (side.ch) (void)side.ch->queue_delete(name);
    }

    std::unique_ptr<QELTQueueProducer> producer() { return std::move(q->create_producer()).value(); }
    std::unique_ptr<QELTQueueConsumer> consumer(std::string_view tag) {
        auto r = q->create_consumer(tag);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().fmt());
        return r ? std::move(r).value() : nullptr;
    }
    QELTQueueMessage send(std::string payload) {
        auto m = QELTQueueMessage::create(std::move(payload));
        m.headers["k"] = "v";
        auto st = producer()->send(m);
        EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().fmt());
        return m;
    }
    // Sends a new message and checks that a new consumer gets it first: no
    // earlier message is waiting in the queue (a requeued one would come first).
    void expect_next_is_fresh() {
        auto fresh = send("fresh");
        auto c = consumer("fresh-check");
        auto got = take(*c);
        EXPECT_EQ(got.id, fresh.id);
        EXPECT_TRUE(c->ack(got.id).ok());
    }
    // A receive that is expected to find a message.
    static QELTQueueMessage take(QELTQueueConsumer& c) {
        auto r = within_bound([&] { return c.receive(); });
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().fmt());
        EXPECT_TRUE(r.ok() && r->has_value());
        return r.ok() && r->has_value() ? **r : QELTQueueMessage{};
    }
};

void expect_same(const QELTQueueMessage& a, const QELTQueueMessage& b) {
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.payload, b.payload);
    EXPECT_EQ(a.headers, b.headers);
    EXPECT_EQ(a.timestamp, b.timestamp);
    EXPECT_EQ(a.retry_count, b.retry_count);
    EXPECT_EQ(a.max_retries, b.max_retries);
}

TEST(AmqpQueueOpen, UnreachableOrForeignAddressesGiveRabbitMqError) {
    QELT_REQUIRE_AMQP();
    for (const char* url : {"memory://localhost", "amqp://guest:guest@127.0.0.1:1/%2f", "not a url at all"}) {
        auto r = QELTRabbitMQQueue::create(test::unique_queue_name("never"), url);
        ASSERT_FALSE(r.ok()) << url;
        EXPECT_EQ(r.error().kind(), QELTErrorKind::Other);
        EXPECT_TRUE(r.error().text().starts_with("RabbitMQ error: ")) << r.error().text();
        EXPECT_GT(r.error().text().size(), std::string("RabbitMQ error: ").size());
    }
}

TEST(AmqpQueueOpen, DeclaresDurableAndRefusesAnInequivalentExistingQueue) {
    QELT_REQUIRE_AMQP();
    Side side;
    ASSERT_TRUE(side.ch);
    // An existing non-durable queue of the same name: the declaration fails.
    std::string transient = test::unique_queue_name("transient");
    ASSERT_TRUE(side.ch->queue_declare(transient, {.durable = false, .auto_delete = true}).ok());
    auto r = QELTRabbitMQQueue::create(transient, amqp_url());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().text().starts_with("RabbitMQ error: ")) << r.error().text();
    EXPECT_NE(r.error().text().find("PRECONDITION_FAILED"), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find("durable"), std::string::npos) << r.error().text();

    // The queue we declare is durable: declaring it non-durable is refused.
    std::string durable = test::unique_queue_name("durable");
    auto q = QELTRabbitMQQueue::create(durable, amqp_url());
    ASSERT_TRUE(q.ok()) << q.error().fmt();
    EXPECT_TRUE(side.ch->queue_declare(durable, {.durable = true}).ok());
    Side other;
    ASSERT_TRUE(other.ch);
    auto refused = other.ch->queue_declare(durable, {.durable = false});
    EXPECT_FALSE(refused.ok());
    Side cleanup;
    ASSERT_TRUE(cleanup.ch);
    EXPECT_TRUE(cleanup.ch->queue_delete(durable).ok());
    EXPECT_TRUE(cleanup.ch->queue_delete(transient).ok());
}

TEST(AmqpQueueOpen, AnOverlongQueueNameIsRefusedBeforeAnythingIsSent) {
    QELT_REQUIRE_AMQP();
    auto r = QELTRabbitMQQueue::create(std::string(300, 'n'), amqp_url());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), QELTErrorKind::Other);
    EXPECT_TRUE(r.error().text().starts_with("RabbitMQ error: ")) << r.error().text();
    EXPECT_NE(r.error().text().find("longer than 255 bytes"), std::string::npos) << r.error().text();
}

TEST_F(AmqpQueueTest, AnOverlongConsumerTagIsRefusedAndTheQueueGoesOn) {
    auto refused = q->create_consumer(std::string(300, 't'));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), QELTErrorKind::Other);
    EXPECT_TRUE(refused.error().text().starts_with("RabbitMQ error: ")) << refused.error().text();
    EXPECT_NE(refused.error().text().find("longer than 255 bytes"), std::string::npos) << refused.error().text();
    auto s = q->get_stats();
    ASSERT_TRUE(s.ok()) << s.error().fmt();
    EXPECT_EQ(s->consumer_count, 0u);
    auto c = consumer(std::string(255, 't'));  // the longest that fits
    ASSERT_TRUE(c);
    auto m = send("after");
    expect_same(take(*c), m);
    EXPECT_TRUE(c->ack(m.id).ok());
}

// A child made by fork() cannot use its parent's connection (its I/O thread
// does not exist there): every call fails at once with a reason, releasing
// returns, and the parent's connection, channel and consumer are untouched.
TEST_F(AmqpQueueTest, AForkedChildFailsAtOnceAndLeavesTheParentsConnectionAlone) {
    auto c = consumer("parent");
    auto p = producer();
    auto held = send("held");
    expect_same(take(*c), held);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int failed = 0;
        auto check = [&](bool ok, int bit) {
            if (!ok) failed |= bit;
        };
        auto refused = [](const QELTStatus& st, std::string_view prefix) {
            return !st.ok() && st.error().text().starts_with(prefix) &&
                   st.error().text().find("fork") != std::string::npos;
        };
        auto stats = q->get_stats();
        check(refused(stats.ok() ? QELTStatus() : QELTStatus(stats.error()), "RabbitMQ error: "), 1);
        check(refused(p->send(QELTQueueMessage::create("child")), "RabbitMQ error: "), 2);
        auto other = q->create_consumer("child");
        check(refused(other.ok() ? QELTStatus() : QELTStatus(other.error()), "RabbitMQ error: "), 4);
        check(refused(q->purge(), "RabbitMQ error: "), 8);
        auto r = c->receive();
        check(refused(r.ok() ? QELTStatus() : QELTStatus(r.error()), "Consumer error: "), 16);
        check(refused(c->ack(held.id), "Failed to ack message: "), 32);
        // Releasing sends nothing on the parent's socket.
        c.reset();
        p.reset();
        q.reset();
        ::_exit(failed);
    }
    const int status = test::child_exit_status(pid);
    EXPECT_EQ(status, 0) << "failed checks (bits), or hung/killed: " << status;
    // The parent's consumer still holds its delivery and still receives.
    auto s = q->get_stats();
    ASSERT_TRUE(s.ok()) << s.error().fmt();
    EXPECT_EQ(s->consumer_count, 1u);
    ASSERT_TRUE(c->ack(held.id).ok());
    auto after = send("after the fork");
    expect_same(take(*c), after);
    ASSERT_TRUE(c->ack(after.id).ok());
    EXPECT_TRUE(q->get_stats().ok());
}

TEST_F(AmqpQueueTest, StatsCountReadyMessagesOnly) {
    auto s = q->get_stats();
    ASSERT_TRUE(s.ok()) << s.error().fmt();
    EXPECT_EQ(s->queue_name, name);
    EXPECT_EQ(s->message_count, 0u);
    EXPECT_EQ(s->consumer_count, 0u);

    send("one");
    EXPECT_TRUE(test::eventually([&] { return q->get_stats()->message_count == 1u; }));
    auto c = consumer("stats");
    take(*c);
    // Delivered, not acknowledged: not ready.
    EXPECT_TRUE(test::eventually([&] { return q->get_stats()->message_count == 0u; }));
    s = q->get_stats();
    EXPECT_EQ(s->consumer_count, 1u);
    EXPECT_EQ(s->partition_count, 0u);
    EXPECT_EQ(s->messages_published, 0u);
    // The consumer goes and puts its unsettled message back.
    c.reset();
    EXPECT_TRUE(test::eventually([&] { return q->get_stats()->message_count == 1u; }));
    EXPECT_EQ(q->get_stats()->consumer_count, 0u);
}

TEST_F(AmqpQueueTest, ReceiveAndAckById) {
    test::CaptureLog logs;
    auto sent = send("payload \x01\xff");
    auto c = consumer("acker");
    auto got = take(*c);
    expect_same(got, sent);
    ASSERT_TRUE(c->ack(got.id).ok());
    EXPECT_TRUE(logged(logs, facade::Level::Debug, "Acknowledging message: " + got.id));
    EXPECT_TRUE(logged(logs, facade::Level::Debug, "Message " + got.id + " acknowledged successfully"));
    // Settled for good: nothing comes back once the consumer is gone.
    c.reset();
    expect_next_is_fresh();
}

TEST_F(AmqpQueueTest, UnknownIdWarnsAndSucceedsWithoutSending) {
    test::CaptureLog logs;
    auto c = consumer("unknown");
    auto sent = send("x");
    auto got = take(*c);
    ASSERT_TRUE(c->ack(got.id).ok());
    // Never returned, then already acknowledged, then nack after ack.
    EXPECT_TRUE(c->ack("no-such-id").ok());
    EXPECT_TRUE(c->ack(got.id).ok());
    EXPECT_TRUE(c->nack(got.id).ok());
    EXPECT_TRUE(logged(logs, facade::Level::Warn, "Message ID not found for acknowledgment: no-such-id"));
    EXPECT_TRUE(logged(logs, facade::Level::Warn, "Message ID not found for acknowledgment: " + got.id));
    EXPECT_TRUE(logged(logs, facade::Level::Warn, "Message ID not found for negative acknowledgment: " + got.id));
    // A second ack of the tag would have closed the channel.
    EXPECT_TRUE(q->get_stats().ok());
}

TEST_F(AmqpQueueTest, NackRequeuesTheSameMessage) {
    test::CaptureLog logs;
    auto sent = send("again");
    sent.retry_count = 0;
    auto c = consumer("nacker");
    auto first = take(*c);
    ASSERT_TRUE(c->nack(first.id).ok());
    EXPECT_TRUE(logged(logs, facade::Level::Debug, "Negatively acknowledging message: " + first.id));
    EXPECT_TRUE(
        logged(logs, facade::Level::Debug, "Message " + first.id + " negatively acknowledged (will be requeued)"));
    auto second = take(*c);
    expect_same(second, sent);
    EXPECT_EQ(second.retry_count, 0u);
    ASSERT_TRUE(c->ack(second.id).ok());
}

TEST_F(AmqpQueueTest, UndecodableBodyIsReportedAndDroppedNotRedelivered) {
    test::run_pika(
        "import sys, pika\n"
        "c = pika.BlockingConnection(pika.URLParameters(sys.argv[1]))\n"
        "c.channel().basic_publish(\"\", sys.argv[2], b\"not json\")\n"
        "c.close()\n",
        {name});
    auto after = send("after");
    auto c = consumer("serde");
    auto r = within_bound([&] { return c->receive(); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), QELTErrorKind::Serde);
    EXPECT_TRUE(r.error().fmt().starts_with("Serialization error: ")) << r.error().fmt();
    expect_same(take(*c), after);
    ASSERT_TRUE(c->ack(after.id).ok());
    // Rejected without requeue: it does not come back once the consumer is gone.
    c.reset();
    expect_next_is_fresh();
}

TEST_F(AmqpQueueTest, PauseGatesReceiveWhileDeliveriesWait) {
    auto c = consumer("pauser");
    ASSERT_TRUE(c->pause().ok());
    auto a = send("a");
    auto b = send("b");
    // The broker delivers regardless of the pause; receive hands out nothing.
    Side side;
    ASSERT_TRUE(side.ch);
    EXPECT_TRUE(test::eventually([&] { return side.ready(name) == 0; }));
    auto r = c->receive();
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
    ASSERT_TRUE(c->resume().ok());
    expect_same(take(*c), a);
    expect_same(take(*c), b);
}

TEST_F(AmqpQueueTest, AfterDeleteSendSucceedsAndBrokerMethodsFail) {
    auto c = consumer("deleted");
    ASSERT_TRUE(q->delete_queue().ok());
    EXPECT_TRUE(producer()->send(QELTQueueMessage::create("lost")).ok());
    auto s = q->get_stats();
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().text().starts_with("RabbitMQ error: ")) << s.error().text();
    EXPECT_NE(s.error().text().find("NOT_FOUND"), std::string::npos) << s.error().text();
    // The channel is closed now: every broker method through the queue fails
    // with the stored reply text, the rest still succeeds.
    auto again = q->get_stats();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().text(), s.error().text());
    auto purge = q->purge();
    ASSERT_FALSE(purge.ok());
    EXPECT_EQ(purge.error().text(), s.error().text());
    auto send = producer()->send(QELTQueueMessage::create("x"));
    ASSERT_FALSE(send.ok());
    EXPECT_EQ(send.error().text(), s.error().text());
    auto cc = q->create_consumer("later");
    ASSERT_FALSE(cc.ok());
    EXPECT_EQ(cc.error().text(), s.error().text());
    EXPECT_TRUE(q->create_producer().ok());
    EXPECT_TRUE(c->pause().ok());
    EXPECT_TRUE(c->resume().ok());
    EXPECT_TRUE(c->ack("none").ok());
    // The consumer's stream ended with the channel.
    for (int i = 0; i < 2; ++i) {
        auto r = within_bound([&] { return c->receive(); });
        ASSERT_TRUE(r.ok());
        EXPECT_FALSE(r->has_value());
    }
}

TEST_F(AmqpQueueTest, BrokerSideCancelEndsOnlyThatStream) {
    auto c = consumer("cancelled");
    Side side;
    ASSERT_TRUE(side.ch);
    ASSERT_TRUE(side.ch->queue_delete(name).ok());
    for (int i = 0; i < 3; ++i) {
        auto r = within_bound([&] { return c->receive(); });
        ASSERT_TRUE(r.ok()) << r.error().fmt();
        EXPECT_FALSE(r->has_value());
    }
    // The channel itself stays open; a new declaration brings the queue back.
    auto p = producer();
    EXPECT_TRUE(p->send(QELTQueueMessage::create("x")).ok());
    auto again = QELTRabbitMQQueue::create(name, amqp_url());
    ASSERT_TRUE(again.ok());
    auto c2 = consumer("cancelled-2");
    auto m = send("after");
    expect_same(take(*c2), m);
}

TEST_F(AmqpQueueTest, AckCompletesWhileAnotherThreadWaitsInReceive) {
    auto c = consumer("shared");
    auto first = send("first");
    auto got = take(*c);
    std::promise<Msg> waited;
    std::thread receiver([&] {
        auto r = c->receive();
        waited.set_value(r.ok() ? std::move(r).value() : Msg());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it block
    auto st = within_bound([&] { return c->ack(got.id); });
    EXPECT_TRUE(st.ok());
    auto second = send("second");
    auto fut = waited.get_future();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    receiver.join();
    auto m = fut.get();
    ASSERT_TRUE(m.has_value());
    expect_same(*m, second);
}

TEST_F(AmqpQueueTest, DroppedConsumerHandsEverythingOn) {
    std::vector<QELTQueueMessage> sent;
    for (int i = 0; i < 4; ++i) sent.push_back(send("m" + std::to_string(i)));
    auto a = consumer("first");
    auto handed = take(*a);  // handed out, never settled
    // Let the rest arrive in a's buffer, never handed out.
    Side side;
    ASSERT_TRUE(side.ch);
    EXPECT_TRUE(test::eventually([&] { return side.ready(name) == 0; }));
    a.reset();
    auto b = consumer("second");
    std::set<std::string> ids;
    for (int i = 0; i < 4; ++i) {
        auto m = take(*b);
        ids.insert(m.id);
        EXPECT_TRUE(b->ack(m.id).ok());
    }
    std::set<std::string> expected;
    for (const auto& m : sent) expected.insert(m.id);
    EXPECT_EQ(ids, expected);
    EXPECT_TRUE(ids.count(handed.id));
}

TEST_F(AmqpQueueTest, ATagInUseIsRefusedAndTheChannelKeepsWorking) {
    auto c = consumer("twice");
    auto again = q->create_consumer("twice");
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(again.error().text().starts_with("RabbitMQ error: ")) << again.error().text();
    EXPECT_TRUE(q->get_stats().ok());
    auto m = send("still");
    expect_same(take(*c), m);
    // Once the first is gone the tag is free again.
    ASSERT_TRUE(c->ack(m.id).ok());
    c.reset();
    EXPECT_TRUE(q->create_consumer("twice").ok());
}

TEST_F(AmqpQueueTest, BatchesSendInOrderAndAnEmptyOneSendsNothing) {
    auto p = producer();
    ASSERT_TRUE(p->send_batch({}).ok());
    std::vector<QELTQueueMessage> batch{QELTQueueMessage::create("1"), QELTQueueMessage::create("2"),
                                        QELTQueueMessage::create("3")};
    ASSERT_TRUE(p->send_batch(batch).ok());
    auto c = consumer("batch");
    for (const auto& m : batch) expect_same(take(*c), m);
}

TEST(AmqpQueueLifetime, NothingIsLeftAfterTheQueueAndItsConsumersGo) {
    QELT_REQUIRE_AMQP();
    std::string name = test::unique_queue_name("leak");
    const auto threads = test::thread_count();
    const auto fds = test::fd_count();
    {
        auto q = QELTRabbitMQQueue::create(name, amqp_url());
        ASSERT_TRUE(q.ok()) << q.error().fmt();
        auto p = std::move((*q)->create_producer()).value();
        auto c = std::move((*q)->create_consumer("leak")).value();
        ASSERT_TRUE(p->send(QELTQueueMessage::create("x")).ok());
        auto r = within_bound([&] { return c->receive(); });
        ASSERT_TRUE(r.ok() && r->has_value());
        EXPECT_GT(test::thread_count(), threads);
        ASSERT_TRUE((*q)->delete_queue().ok());
    }
    EXPECT_EQ(test::thread_count(), threads);
    EXPECT_EQ(test::fd_count(), fds);
}

TEST_F(AmqpQueueTest, PikaReadsOurMessagesAndWeReadPikas) {
    auto sent = send("from qelt");
    std::string body = test::run_pika(
        "import sys, pika\n"
        "c = pika.BlockingConnection(pika.URLParameters(sys.argv[1]))\n"
        "ch = c.channel()\n"
        "m, p, b = ch.basic_get(sys.argv[2], auto_ack=True)\n"
        "assert p.headers is None and p.delivery_mode is None and p.content_type is None\n"
        "sys.stdout.write(b.decode())\n"
        "c.close()\n",
        {name});
    auto expected = message_to_json(sent);
    ASSERT_TRUE(expected.ok());
    EXPECT_EQ(body, *expected);

    test::run_pika(
        "import sys, json, pika\n"
        "c = pika.BlockingConnection(pika.URLParameters(sys.argv[1]))\n"
        "body = json.dumps({\"id\": \"7d1f1c2e-3b4a-4c5d-8e9f-0a1b2c3d4e5f\", \"payload\": [104, 105],\n"
        "  \"headers\": {\"from\": \"pika\"}, \"timestamp\": {\"secs_since_epoch\": 1700000000,\n"
        "  \"nanos_since_epoch\": 5}, \"retry_count\": 2, \"max_retries\": 4})\n"
        "c.channel().basic_publish(\"\", sys.argv[2], body.encode())\n"
        "c.close()\n",
        {name});
    auto c = consumer("pika");
    auto got = take(*c);
    EXPECT_EQ(got.id, "7d1f1c2e-3b4a-4c5d-8e9f-0a1b2c3d4e5f");
    EXPECT_EQ(got.payload, "hi");
    EXPECT_EQ(got.headers.at("from"), "pika");
    EXPECT_EQ(got.retry_count, 2u);
    EXPECT_EQ(got.max_retries, 4u);
    EXPECT_EQ(got.timestamp,
              QELTQueueMessage::Clock::time_point(std::chrono::seconds(1700000000)) +
                  std::chrono::duration_cast<QELTQueueMessage::Clock::duration>(std::chrono::nanoseconds(5)));
    EXPECT_TRUE(c->ack(got.id).ok());
}

}  // namespace
}  // namespace qelt
