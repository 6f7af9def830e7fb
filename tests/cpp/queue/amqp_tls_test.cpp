// The AMQP queue over TLS against the broker's TLS listener
// (QELT_TEST_AMQPS_URL, a certificate for `localhost` signed by the throwaway
// CA in QELT_TEST_AMQP_CA).
//
// Which roots are trusted comes from OpenSSL's default verify paths, so each
// case says what it trusts through SSL_CERT_FILE / SSL_CERT_DIR. OpenSSL
// reads those variables afresh whenever a context loads its default paths,
// and every connection here makes its own context: so each case sets the
// variables it needs just before it connects and restores them afterwards,
// and no case depends on which ran first. The variables change only on the
// test's own thread while none of its connections is being opened.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "net/amqp_connection.hpp"
#include "net/amqp_proxy.hpp"
#include "net/amqp_test_support.hpp"
#include "queue/backends/amqp_queue.hpp"
#include "support/scoped_env.hpp"

namespace qelt {
namespace {

using test::within_bound;

const char* amqps_url() { return std::getenv("QELT_TEST_AMQPS_URL"); }

#define QELT_REQUIRE_AMQPS()                                                                     \
    do {                                                                                         \
        if (!amqps_url()) QELT_SERVER_NOT_CONFIGURED("QELT_TEST_AMQPS_URL");                     \
        ASSERT_NE(std::getenv("QELT_TEST_AMQP_CA"), nullptr) << "QELT_TEST_AMQP_CA must be set"; \
    } while (0)

using test::ScopedEnv;

// Trusts the test CA alone, or (with nullopt) the system's roots alone.
struct Trust {
    ScopedEnv file;
    ScopedEnv dir;
    explicit Trust(std::optional<std::string> ca_file)
        : file("SSL_CERT_FILE", std::move(ca_file)), dir("SSL_CERT_DIR", std::nullopt) {}
};

std::string test_ca() { return std::getenv("QELT_TEST_AMQP_CA"); }

QELTResult<std::shared_ptr<QELTRabbitMQQueue>> open_queue(const std::string& name, const std::string& url) {
    return within_bound([&] { return QELTRabbitMQQueue::create(name, url); });
}

void expect_rabbitmq_error(const QELTResult<std::shared_ptr<QELTRabbitMQQueue>>& r, const std::string& part) {
    ASSERT_FALSE(r.ok()) << "connected although it should not have";
    EXPECT_EQ(r.error().kind(), QELTErrorKind::Other);
    EXPECT_TRUE(r.error().text().starts_with("RabbitMQ error: ")) << r.error().text();
    EXPECT_NE(r.error().text().find(part), std::string::npos) << r.error().text();
}

TEST(AmqpTls, TrustedBrokerCarriesMessagesAndLeavesNothingBehind) {
    QELT_REQUIRE_AMQPS();
    Trust trust(test_ca());
    const std::string name = test::unique_queue_name("tls");
    const auto threads = test::thread_count();
    const auto fds = test::fd_count();
    {
        auto q = open_queue(name, amqps_url());
        ASSERT_TRUE(q.ok()) << q.error().fmt();
        auto producer = std::move((*q)->create_producer()).value();
        // Big enough to span several TLS records.
        std::string payload(100000, 'x');
        payload.append("end");
        auto sent = QELTQueueMessage::create(payload);
        ASSERT_TRUE(producer->send(sent).ok());
        auto consumer = (*q)->create_consumer("tls-reader");
        ASSERT_TRUE(consumer.ok()) << consumer.error().fmt();
        auto got = within_bound([&] { return (*consumer)->receive(); });
        ASSERT_TRUE(got.ok()) << got.error().fmt();
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ((*got)->id, sent.id);
        EXPECT_EQ((*got)->payload, sent.payload);
        EXPECT_TRUE((*consumer)->ack((*got)->id).ok());
        EXPECT_TRUE((*q)->delete_queue().ok());
    }
    EXPECT_EQ(test::thread_count(), threads);
    EXPECT_EQ(test::fd_count(), fds);
}

TEST(AmqpTls, CertificateForAnotherNameIsRefused) {
    QELT_REQUIRE_AMQPS();
    Trust trust(test_ca());
    // The certificate names `localhost` only.
    std::string url = amqps_url();
    const auto at = url.find("@localhost:");
    ASSERT_NE(at, std::string::npos) << url;
    url.replace(at + 1, std::string("localhost").size(), "127.0.0.1");
    expect_rabbitmq_error(open_queue(test::unique_queue_name("never"), url),
                          "SSL hostname verification failed: the broker's certificate is not for 127.0.0.1");
}

TEST(AmqpTls, BrokerSignedByAnUntrustedCaIsRefused) {
    QELT_REQUIRE_AMQPS();
    Trust trust(std::nullopt);  // the system's roots, which do not include the test CA
    expect_rabbitmq_error(open_queue(test::unique_queue_name("never"), amqps_url()),
                          "SSL peer cert verification failed: ");
}

TEST(AmqpTls, ClosedPortGivesRabbitMqError) {
    QELT_REQUIRE_AMQPS();
    Trust trust(test_ca());
    expect_rabbitmq_error(open_queue(test::unique_queue_name("never"), "amqps://guest:guest@localhost:1/%2f"),
                          "socket");
}

// Over TLS the client library does the writing: a broker that stops reading
// leaves it blocked in a write, and the connection is still given up within
// the RPC bound.
TEST(AmqpTls, APeerThatStopsReadingUnderAPublishBurstIsGivenUp) {
    QELT_REQUIRE_AMQPS();
    Trust trust(test_ca());
    test::SilentBrokerProxy proxy(amqps_url());
    auto opened = within_bound([&] {
        return net::AmqpConnection::open(proxy.url("localhost"),
                                         {.heartbeat_seconds = 0, .rpc_timeout = std::chrono::seconds(2)});
    });
    ASSERT_TRUE(opened.ok()) << opened.error().fmt();
    auto conn = *opened;
    auto ch = net::AmqpConnection::open_channel(conn);
    ASSERT_TRUE(ch.ok()) << ch.error().fmt();
    auto q = (*ch)->queue_declare("", {.exclusive = true});
    ASSERT_TRUE(q.ok()) << q.error().fmt();
    proxy.go_silent();
    const std::string body(1 << 20, 'b');
    QELTStatus st;
    int sent = 0;
    within_bound([&] {
        while (sent < 4096 && (st = (*ch)->basic_publish("", q->queue, body)).ok()) ++sent;
        return 0;
    });
    ASSERT_FALSE(st.ok()) << "all " << sent << " publishes were taken";
    EXPECT_NE(st.error().text().find("no progress"), std::string::npos) << st.error().text();
    auto declared = within_bound([&] { return (*ch)->queue_declare(q->queue, {.passive = true}); });
    ASSERT_FALSE(declared.ok());
    EXPECT_EQ(declared.error().text(), st.error().text());
    within_bound([&] {
        ch->reset();
        conn.reset();
        return 0;
    });
}

}  // namespace
}  // namespace qelt
