// The AMQP connection, its channels and delivery streams, against the real
// broker.
#include "net/amqp_connection.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <thread>

#include "net/amqp_proxy.hpp"
#include "net/amqp_test_support.hpp"

namespace qelt::net {
namespace {

using test::amqp_url;
using test::within_bound;

std::shared_ptr<AmqpConnection> connect() {
    auto c = AmqpConnection::open(amqp_url());
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().fmt());
    return c ? *c : nullptr;
}

std::shared_ptr<AmqpChannel> channel(const std::shared_ptr<AmqpConnection>& c) {
    if (!c) return nullptr;
    auto ch = AmqpConnection::open_channel(c);
    EXPECT_TRUE(ch.ok()) << (ch.ok() ? "" : ch.error().fmt());
    return ch ? *ch : nullptr;
}

// A server-named, exclusive queue: gone with the connection.
std::string scratch_queue(AmqpChannel& ch) {
    auto ok = ch.queue_declare("", {.exclusive = true});
    EXPECT_TRUE(ok.ok());
    return ok ? ok->queue : std::string();
}

std::uint32_t ready(AmqpChannel& ch, const std::string& q) {
    auto r = ch.queue_declare(q, {.passive = true});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().fmt());
    return r ? r->message_count : 0;
}

// The process's virtual memory in bytes.
std::uint64_t address_space_bytes() {
    std::uint64_t pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// A consumer "c" on a scratch queue, over a connection through `proxy`.
struct ProxiedConsumer {
    std::shared_ptr<AmqpConnection> conn;
    std::shared_ptr<AmqpChannel> ch;
    std::string queue;
    std::shared_ptr<AmqpDeliveryStream> stream;
};

std::optional<ProxiedConsumer> consume_through(const test::SilentBrokerProxy& proxy, const AmqpOptions& options = {}) {
    auto opened = within_bound([&] { return AmqpConnection::open(proxy.url(), options); });
    if (!opened.ok()) {
        ADD_FAILURE() << opened.error().fmt();
        return std::nullopt;
    }
    ProxiedConsumer out{*opened, channel(*opened), {}, nullptr};
    if (!out.ch) return std::nullopt;
    out.queue = scratch_queue(*out.ch);
    auto s = out.ch->basic_consume(out.queue, "c");
    if (!s.ok()) {
        ADD_FAILURE() << s.error().fmt();
        return std::nullopt;
    }
    out.stream = *s;
    return out;
}

TEST(AmqpConnection, RefusalsCarryTheClientText) {
    QELT_REQUIRE_AMQP();
    struct Case {
        std::string url;
        std::string part;
    };
    std::string url = amqp_url();
    std::string wrong_password = url;
    wrong_password.replace(wrong_password.find("guest@"), 6, "wrong@");
    for (const Case& c : {Case{"memory://localhost", "URL"}, Case{"amqp://127.0.0.1:1/", "socket"},
                          Case{wrong_password, "ACCESS_REFUSED"}, Case{url + "-no-such-vhost", "NOT_ALLOWED"},
                          Case{"amqps://127.0.0.1:1/", "socket"}}) {
        auto r = within_bound([&] { return AmqpConnection::open(c.url); });
        ASSERT_FALSE(r.ok()) << c.url;
        EXPECT_EQ(r.error().kind(), QELTErrorKind::Other);
        EXPECT_NE(r.error().text().find(c.part), std::string::npos) << c.url << ": " << r.error().text();
    }
}

TEST(AmqpConnection, DeliveriesAreRoutedByConsumerTag) {
    QELT_REQUIRE_AMQP();
    auto conn = connect();
    auto ch = channel(conn);
    ASSERT_TRUE(ch);
    std::string qa = scratch_queue(*ch), qb = scratch_queue(*ch);
    auto a = ch->basic_consume(qa, "a");
    auto b = ch->basic_consume(qb, "");  // the broker names it
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ((*a)->consumer_tag(), "a");
    EXPECT_FALSE((*b)->consumer_tag().empty());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(ch->basic_publish("", qa, "to a " + std::to_string(i)).ok());
        ASSERT_TRUE(ch->basic_publish("", qb, std::string(300000, char('0' + i))).ok());  // several frames
    }
    for (int i = 0; i < 3; ++i) {
        auto x = within_bound([&] { return (*a)->next(); });
        auto y = within_bound([&] { return (*b)->next(); });
        ASSERT_TRUE(x && y);
        EXPECT_EQ(x->body, "to a " + std::to_string(i));
        EXPECT_EQ(y->body, std::string(300000, char('0' + i)));
        EXPECT_TRUE(ch->basic_ack(x->delivery_tag, false).ok());
        EXPECT_TRUE(ch->basic_ack(y->delivery_tag, false).ok());
    }
    EXPECT_TRUE(ch->is_open());
}

// Publishes return once handed over; a burst larger than the hand-over
// backlog (which then holds the publisher back) arrives whole and in order,
// bodies split into frames and an empty body included.
TEST(AmqpConnection, APublishBurstArrivesWholeAndInOrder) {
    QELT_REQUIRE_AMQP();
    auto conn = connect();
    auto ch = channel(conn);
    ASSERT_TRUE(ch);
    std::string q = scratch_queue(*ch);
    auto body = [](int i) { return i == 0 ? std::string() : std::string(256 * 1024 + i, char('a' + i % 26)); };
    constexpr int kCount = 48;  // about 12 MiB
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(ch->basic_publish("", q, body(i)).ok());
    auto s = ch->basic_consume(q, "c");
    ASSERT_TRUE(s.ok());
    for (int i = 0; i < kCount; ++i) {
        auto d = within_bound([&] { return (*s)->next(); });
        ASSERT_TRUE(d) << i;
        ASSERT_FALSE(d->error) << *d->error;
        EXPECT_EQ(d->body.size(), body(i).size()) << i;
        EXPECT_TRUE(d->body == body(i)) << i;
        EXPECT_TRUE(ch->basic_ack(d->delivery_tag, false).ok());
    }
    EXPECT_TRUE(test::eventually([&] { return ready(*ch, q) == 0u; }));
    EXPECT_TRUE(ch->is_open());
}

// A broker that announces a body far larger than it sends costs no more
// memory than what arrives, and the connection goes on.
TEST(AmqpConnection, AnAnnouncedBodySizeReservesOnlyWhatArrives) {
    QELT_REQUIRE_AMQP();
    // 4 GiB: an allocation of that size succeeds here and shows in the
    // address space, where a larger one might only throw.
    test::SilentBrokerProxy proxy(amqp_url(), std::uint64_t{1} << 32);
    auto consumer = consume_through(proxy);
    ASSERT_TRUE(consumer);
    auto& [conn, ch, q, s] = *consumer;
    const std::uint64_t before = address_space_bytes();
    ASSERT_TRUE(ch->basic_publish("", q, "small").ok());
    // Its body never completes as announced: nothing is delivered, nothing fails.
    EXPECT_FALSE(s->next_for(std::chrono::milliseconds(500)).has_value());
    EXPECT_LT(address_space_bytes(), before + (std::uint64_t{256} << 20));
    EXPECT_TRUE(within_bound([&] { return ch->queue_declare(q, {.passive = true}); }).ok());
    EXPECT_TRUE(conn->is_open());
}

// Every short string a method carries is checked before it is encoded: one
// that does not fit would leave the connection's byte stream broken. It is
// refused at once and costs the connection nothing.
TEST(AmqpConnection, EveryOverlongShortStringIsRefusedAndTheConnectionGoesOn) {
    QELT_REQUIRE_AMQP();
    auto conn = connect();
    auto ch = channel(conn);
    ASSERT_TRUE(ch);
    std::string q = scratch_queue(*ch);
    const std::string too_long(256, 'n'), longest(255, 't');
    struct Case {
        const char* what;
        std::function<QELTStatus()> call;
    };
    auto status = [](auto r) { return r.ok() ? QELTStatus() : QELTStatus(r.error()); };
    const std::vector<Case> cases{
        {"queue declared", [&] { return status(ch->queue_declare(too_long, {})); }},
        {"queue declared passively", [&] { return status(ch->queue_declare(too_long, {.passive = true})); }},
        {"queue purged", [&] { return status(ch->queue_purge(too_long)); }},
        {"queue deleted", [&] { return status(ch->queue_delete(too_long)); }},
        {"queue consumed", [&] { return status(ch->basic_consume(too_long, "t")); }},
        {"consumer tag", [&] { return status(ch->basic_consume(q, too_long)); }},
        {"consumer tag, much longer", [&] { return status(ch->basic_consume(q, std::string(70000, 't'))); }},
        {"routing key", [&] { return ch->basic_publish("", too_long, "x"); }},
        {"exchange", [&] { return ch->basic_publish(too_long, q, "x"); }},
    };
    for (const auto& c : cases) {
        auto st = within_bound(c.call);
        ASSERT_FALSE(st.ok()) << c.what;
        EXPECT_EQ(st.error().kind(), QELTErrorKind::Other) << c.what;
        EXPECT_NE(st.error().text().find("longer than 255 bytes"), std::string::npos)
            << c.what << ": " << st.error().text();
        EXPECT_TRUE(conn->is_open()) << c.what;
        EXPECT_TRUE(ch->is_open()) << c.what;
    }
    // 255 bytes still fit, and the channel carries on as before: a routing
    // key of 255 bytes is taken (the default exchange routes it nowhere).
    EXPECT_TRUE(ch->basic_publish("", std::string(255, 'k'), "nowhere").ok());
    auto s = ch->basic_consume(q, longest);
    ASSERT_TRUE(s.ok()) << s.error().fmt();
    EXPECT_EQ((*s)->consumer_tag(), longest);
    ASSERT_TRUE(ch->basic_publish("", q, "after").ok());
    auto d = within_bound([&] { return (*s)->next(); });
    ASSERT_TRUE(d && !d->error);
    EXPECT_EQ(d->body, "after");
}

// What every call on a connection whose broker fell silent gives: the same
// reason, at once, with the prefix-free client text.
void expect_dead_everywhere(const std::shared_ptr<AmqpConnection>& conn, const std::shared_ptr<AmqpChannel>& ch,
                            const std::string& q, const std::string& reason) {
    EXPECT_FALSE(conn->is_open());
    EXPECT_FALSE(ch->is_open());
    auto declared = within_bound([&] { return ch->queue_declare(q, {.passive = true}); });
    ASSERT_FALSE(declared.ok());
    EXPECT_NE(declared.error().text().find(reason), std::string::npos) << declared.error().text();
    auto published = within_bound([&] { return ch->basic_publish("", q, "late"); });
    ASSERT_FALSE(published.ok());
    EXPECT_NE(published.error().text().find(reason), std::string::npos) << published.error().text();
    auto other = within_bound([&] { return AmqpConnection::open_channel(conn); });
    ASSERT_FALSE(other.ok());
    EXPECT_NE(other.error().text().find(reason), std::string::npos) << other.error().text();
}

// The broker's process stops: nothing arrives any more. Two heartbeat
// intervals later the connection is dead, the waiting consumer hears why,
// and every call fails with that reason instead of waiting.
TEST(AmqpConnection, ABrokerThatFallsSilentIsDeadAfterTwoMissedHeartbeats) {
    QELT_REQUIRE_AMQP();
    test::SilentBrokerProxy proxy(amqp_url());
    auto consumer = consume_through(proxy, {.heartbeat_seconds = 1, .rpc_timeout = std::chrono::seconds(20)});
    ASSERT_TRUE(consumer);
    auto& [conn, ch, q, s] = *consumer;
    proxy.go_silent();
    auto item = within_bound([&] { return s->next(); });
    ASSERT_TRUE(item && item->error);
    EXPECT_NE(item->error->find("heartbeat"), std::string::npos) << *item->error;
    EXPECT_FALSE(within_bound([&] { return s->next(); }).has_value());
    expect_dead_everywhere(conn, ch, q, *item->error);
    within_bound([&] {
        conn.reset();
        ch.reset();
        return 0;
    });
}

// The broker stops reading while a burst is being published: the socket
// fills, the writes make no progress, and within the RPC bound the
// connection is given up rather than the publishers held for ever.
TEST(AmqpConnection, APeerThatStopsReadingUnderAPublishBurstIsGivenUp) {
    QELT_REQUIRE_AMQP();
    for (std::uint16_t heartbeat : {0, 1}) {
        SCOPED_TRACE(heartbeat);
        test::SilentBrokerProxy proxy(amqp_url());
        auto consumer =
            consume_through(proxy, {.heartbeat_seconds = heartbeat, .rpc_timeout = std::chrono::seconds(2)});
        ASSERT_TRUE(consumer);
        auto& [conn, ch, q, s] = *consumer;
        proxy.go_silent();
        const std::string body(1 << 20, 'b');
        QELTStatus st;
        int sent = 0;
        within_bound([&] {
            while (sent < 4096 && (st = ch->basic_publish("", q, body)).ok()) ++sent;
            return 0;
        });
        ASSERT_FALSE(st.ok()) << "all " << sent << " publishes were taken";
        const std::string reason = st.error().text();
        if (heartbeat == 0) {
            EXPECT_NE(reason.find("no progress"), std::string::npos) << reason;
        }
        auto item = within_bound([&] { return s->next(); });
        ASSERT_TRUE(item && item->error);
        EXPECT_EQ(*item->error, reason);
        expect_dead_everywhere(conn, ch, q, reason);
        within_bound([&] {
            s.reset();
            ch.reset();
            conn.reset();
            return 0;
        });
    }
}

TEST(AmqpConnection, ABrokerClosedChannelKeepsItsReplyAndSparesTheOthers) {
    QELT_REQUIRE_AMQP();
    auto conn = connect();
    auto doomed = channel(conn);
    auto other = channel(conn);
    ASSERT_TRUE(doomed && other);
    std::string q = scratch_queue(*doomed);
    auto stream = doomed->basic_consume(q, "c");
    ASSERT_TRUE(stream.ok());
    auto r = doomed->queue_declare(test::unique_queue_name("absent"), {.passive = true});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("404 NOT_FOUND"), std::string::npos) << r.error().text();
    EXPECT_FALSE(doomed->is_open());
    for (auto st :
         {doomed->basic_publish("", q, "x"), doomed->basic_ack(1, false), doomed->basic_nack(1, false, true)}) {
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().text(), r.error().text());
    }
    // Its consumer's stream ended; the connection and the other channel go on.
    EXPECT_FALSE(within_bound([&] { return (*stream)->next(); }).has_value());
    EXPECT_TRUE(conn->is_open());
    EXPECT_TRUE(other->is_open());
    std::string q2 = scratch_queue(*other);
    EXPECT_TRUE(other->basic_publish("", q2, "y").ok());
    EXPECT_TRUE(test::eventually([&] { return ready(*other, q2) == 1u; }));
}

TEST(AmqpConnection, CancelAndRequeuePutsBackBufferedAndHeldDeliveries) {
    QELT_REQUIRE_AMQP();
    auto conn = connect();
    auto ch = channel(conn);
    ASSERT_TRUE(ch);
    std::string q = scratch_queue(*ch);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(ch->basic_publish("", q, std::to_string(i)).ok());
    auto s = ch->basic_consume(q, "c");
    ASSERT_TRUE(s.ok());
    auto first = within_bound([&] { return (*s)->next(); });
    ASSERT_TRUE(first);
    auto st = ch->cancel_and_requeue(*s, {first->delivery_tag});
    ASSERT_TRUE(st.ok()) << st.error().fmt();
    EXPECT_TRUE((*s)->ended());
    EXPECT_TRUE(test::eventually([&] { return ready(*ch, q) == 5u; }));
    // The tag is free again and the channel still works.
    auto again = ch->basic_consume(q, "c");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(within_bound([&] { return (*again)->next(); })->body, "0");
}

TEST(AmqpConnection, ReleasingEverythingLeavesNoThreadOrSocket) {
    QELT_REQUIRE_AMQP();
    const auto threads = test::thread_count();
    const auto fds = test::fd_count();
    for (int round = 0; round < 3; ++round) {
        auto conn = connect();
        ASSERT_TRUE(conn);
        auto ch = channel(conn);
        ASSERT_TRUE(ch);
        std::string q = scratch_queue(*ch);
        auto s = ch->basic_consume(q, "c");
        ASSERT_TRUE(ch->basic_publish("", q, "x").ok());
        ASSERT_TRUE(within_bound([&] { return (*s)->next(); }));
        // Dropping the connection handle first: the channel keeps it alive.
        conn.reset();
        EXPECT_TRUE(ch->is_open());
    }
    EXPECT_EQ(test::thread_count(), threads);
    EXPECT_EQ(test::fd_count(), fds);
}

}  // namespace
}  // namespace qelt::net
