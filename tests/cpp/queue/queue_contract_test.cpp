// The batch operations every backend shares, on a scripted fake backend.
#include <gtest/gtest.h>

#include <deque>

#include "queue/queue.hpp"

namespace qelt {
namespace {

using Received = QELTResult<std::optional<QELTQueueMessage>>;

class ScriptedConsumer : public QELTQueueConsumer {
public:
    std::deque<Received> script;  // what each receive gives, in turn
    int receives = 0;
    std::vector<std::string> acked;
    std::string fail_ack_of;

    Received receive() override {
        ++receives;
        Received r = std::move(script.front());
        script.pop_front();
        return r;
    }
    QELTStatus ack(std::string_view id) override {
        if (id == fail_ack_of) return QELTError::other("ack refused: " + std::string(id));
        acked.emplace_back(id);
        return {};
    }
    QELTStatus nack(std::string_view) override { return {}; }
    QELTStatus pause() override { return {}; }
    QELTStatus resume() override { return {}; }
};

class RecordingProducer : public QELTQueueProducer {
public:
    std::vector<QELTQueueMessage> sent;
    int calls = 0;
    int fail_at = -1;  // 0-based call that fails

    QELTStatus send(QELTQueueMessage m) override {
        if (calls++ == fail_at) return QELTError::redis("send refused");
        sent.push_back(std::move(m));
        return {};
    }
    QELTStatus send_batch(std::vector<QELTQueueMessage>) override { return {}; }
};

TEST(QueueContract, ReceiveMultiTakesExactlyNEntries) {
    ScriptedConsumer c;
    c.script.emplace_back(std::optional<QELTQueueMessage>(QELTQueueMessage::create("a")));
    c.script.emplace_back(std::optional<QELTQueueMessage>());
    c.script.emplace_back(std::optional<QELTQueueMessage>());
    auto r = c.receive_multi(3);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0]->payload, "a");
    EXPECT_FALSE((*r)[1]);
    EXPECT_FALSE((*r)[2]);

    auto none = c.receive_multi(0);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(c.receives, 3);
}

TEST(QueueContract, ReceiveMultiStopsAtTheFirstFailure) {
    ScriptedConsumer c;
    c.script.emplace_back(std::optional<QELTQueueMessage>(QELTQueueMessage::create("a")));
    c.script.emplace_back(QELTError::serde("bad body"));
    c.script.emplace_back(std::optional<QELTQueueMessage>(QELTQueueMessage::create("b")));
    auto r = c.receive_multi(5);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), QELTErrorKind::Serde);
    EXPECT_EQ(r.error().text(), "bad body");
    EXPECT_EQ(c.receives, 2);
}

TEST(QueueContract, AckMultiStopsAtTheFirstFailure) {
    ScriptedConsumer c;
    c.fail_ack_of = "b";
    const std::vector<std::string> ids = {"a", "b", "c"};
    auto st = c.ack_multi(ids);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().fmt(), "ack refused: b");
    EXPECT_EQ(c.acked, std::vector<std::string>{"a"});
    EXPECT_TRUE(c.ack_multi({}).ok());
    EXPECT_EQ(c.acked.size(), 1u);
}

TEST(QueueContract, SendMultiSendsCopiesInOrderAndStopsAtTheFirstFailure) {
    RecordingProducer p;
    p.fail_at = 1;
    std::vector<QELTQueueMessage> msgs = {QELTQueueMessage::create("1"), QELTQueueMessage::create("2"),
                                          QELTQueueMessage::create("3")};
    auto st = p.send_multi(msgs);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), QELTErrorKind::RedisError);
    EXPECT_EQ(st.error().text(), "send refused");
    EXPECT_EQ(p.calls, 2);
    ASSERT_EQ(p.sent.size(), 1u);
    EXPECT_EQ(p.sent[0].id, msgs[0].id);
    EXPECT_EQ(msgs[0].payload, "1");  // the caller's messages are untouched

    RecordingProducer empty;
    EXPECT_TRUE(empty.send_multi({}).ok());
    EXPECT_EQ(empty.calls, 0);
}

}  // namespace
}  // namespace qelt
