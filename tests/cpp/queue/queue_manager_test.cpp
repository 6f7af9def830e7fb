#include "queue/queue_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/uuid.hpp"
#include "net/amqp_test_support.hpp"
#include "net/redis_client.hpp"
#include "queue/backends/amqp_queue.hpp"
#include "queue/backends/memory_queue.hpp"
#include "queue/backends/redis_queue.hpp"
#include "queue/queue_module.hpp"
#include "support/redis_server.hpp"

namespace qelt {
namespace {

QELTQueueConfig config_for(QELTQueueBackendType type, std::string connection_string = "memory://localhost") {
    QELTQueueConfig c;
    c.backend_type = type;
    c.connection_string = std::move(connection_string);
    return c;
}

std::shared_ptr<QELTQueue> create(QELTQueueManager& m, std::string_view name) {
    auto r = m.create_queue(name);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().fmt());
    return r.ok() ? r.value() : nullptr;
}

TEST(QueueManager, OneQueuePerName) {
    auto m = QELTQueueManager::create(config_for(QELTQueueBackendType::Memory));
    EXPECT_FALSE(m->connection_pool());
    EXPECT_TRUE(m->list_queues().empty());
    auto a = create(*m, "a");
    ASSERT_TRUE(std::dynamic_pointer_cast<QELTMemoryQueue>(a));
    EXPECT_EQ(create(*m, "a"), a);
    auto empty = create(*m, "");  // the empty name is a name like any other
    EXPECT_NE(empty, a);
    EXPECT_EQ(m->get_queue("a"), a);
    EXPECT_EQ(m->get_queue("b"), nullptr);
    auto names = m->list_queues();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"", "a"}));

    ASSERT_TRUE(m->delete_queue("a").ok());
    EXPECT_EQ(m->get_queue("a"), nullptr);
    EXPECT_TRUE(m->delete_queue("never-created").ok());
    auto again = create(*m, "a");
    EXPECT_NE(again, a);  // a new queue; the caller's old one stays usable
    EXPECT_TRUE(a->create_producer().ok());
}

TEST(QueueManager, ConcurrentCreationsOfOneNameGiveOneQueue) {
    auto m = QELTQueueManager::create(config_for(QELTQueueBackendType::Memory));
    std::vector<std::shared_ptr<QELTQueue>> got(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = create(*m, "shared"); });
    for (auto& t : threads) t.join();
    for (const auto& q : got) EXPECT_EQ(q, got[0]);
    EXPECT_EQ(m->list_queues().size(), 1u);
}

TEST(QueueManager, KafkaIsAConfigurationError) {
    auto m = QELTQueueManager::create(config_for(QELTQueueBackendType::Kafka));
    EXPECT_FALSE(m->connection_pool());
    auto r = m->create_queue("k");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), QELTErrorKind::Config);
    EXPECT_EQ(r.error().fmt(),
              "Configuration error: Kafka support is disabled. Enable the 'kafka' feature to use Kafka backend.");
    EXPECT_TRUE(m->list_queues().empty());
}

TEST(QueueManager, NetworkedBackendsHaveAPoolOfTen) {
    for (auto type : {QELTQueueBackendType::Redis, QELTQueueBackendType::RabbitMQ}) {
        auto c = config_for(type, "redis://127.0.0.1:1");
        c.max_connections = 3;
        c.enabled = false;  // not consulted
        auto m = QELTQueueManager::create(c);
        ASSERT_TRUE(m->connection_pool());
        EXPECT_EQ(m->connection_pool()->max_connections(), 10u);
        EXPECT_EQ(m->connection_pool()->backend_type(), type);
    }
    auto off = config_for(QELTQueueBackendType::Memory);
    off.enabled = false;
    EXPECT_TRUE(QELTQueueManager::create(off)->create_queue("x").ok());
}

TEST(QueueManager, UnreachableBrokerFailsClearlyAndKeepsTheMapEmpty) {
    auto m = QELTQueueManager::create(config_for(QELTQueueBackendType::RabbitMQ, "amqp://127.0.0.1:1/%2f"));
    auto r = m->create_queue("r");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().fmt().rfind("RabbitMQ error: ", 0), 0u) << r.error().fmt();
    EXPECT_TRUE(m->list_queues().empty());
    EXPECT_EQ(m->connection_pool()->idle_count(), 0u);
}

TEST(QueueManager, RedisQueuesUseTheConfiguredServer) {
    test::PrivateRedis server;
    ASSERT_TRUE(server.start());
    ASSERT_NE(server.port(), 6379);
    auto m = QELTQueueManager::create(config_for(QELTQueueBackendType::Redis, server.url()));
    auto q = create(*m, "jobs");
    ASSERT_TRUE(std::dynamic_pointer_cast<QELTRedisQueue>(q));
    EXPECT_EQ(m->connection_pool()->idle_count(), 1u);  // the pooled connection went back
    auto other = create(*m, "other");
    EXPECT_EQ(m->connection_pool()->idle_count(), 1u);  // and was taken and returned again

    auto p = std::move(q->create_producer()).value();
    ASSERT_TRUE(p->send(QELTQueueMessage::create("here")).ok());
    // The message sits on the configured server.
    EXPECT_EQ(test::run_output("redis-cli -p " + std::to_string(server.port()) + " LLEN jobs"), "1");
    auto c = std::move(q->create_consumer("c")).value();
    auto got = c->receive();
    ASSERT_TRUE(got.ok());
    ASSERT_TRUE(got.value());
    EXPECT_EQ(got.value()->payload, "here");

    // delete_queue removes the list on that server.
    ASSERT_TRUE(p->send(QELTQueueMessage::create("gone")).ok());
    ASSERT_TRUE(m->delete_queue("jobs").ok());
    EXPECT_EQ(test::run_output("redis-cli -p " + std::to_string(server.port()) + " EXISTS jobs"), "0");

    // A queue's failed delete is returned; the entry is gone all the same.
    server.stop();
    auto failed = m->delete_queue("other");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), QELTErrorKind::RedisError);
    EXPECT_EQ(m->get_queue("other"), nullptr);
}

TEST(QueueManager, UnreachableRedisFailsTheCreation) {
    test::PrivateRedis server;  // never started
    auto m = QELTQueueManager::create(config_for(QELTQueueBackendType::Redis, server.url()));
    auto r = m->create_queue("jobs");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().fmt().rfind("Redis error: ", 0), 0u) << r.error().fmt();
    EXPECT_TRUE(m->list_queues().empty());
    EXPECT_EQ(m->connection_pool()->idle_count(), 0u);

    auto bad = QELTQueueManager::create(config_for(QELTQueueBackendType::Redis, "not a url"));
    auto rb = bad->create_queue("jobs");
    ASSERT_FALSE(rb.ok());
    EXPECT_EQ(rb.error().kind(), QELTErrorKind::RedisError);
}

TEST(QueueManager, RabbitMqQueuesOnTheConfiguredBroker) {
    QELT_REQUIRE_AMQP();
    auto m = QELTQueueManager::create(config_for(QELTQueueBackendType::RabbitMQ, test::amqp_url()));
    const std::string name = test::unique_queue_name("manager");
    auto q = create(*m, name);
    ASSERT_TRUE(std::dynamic_pointer_cast<QELTRabbitMQQueue>(q));
    EXPECT_EQ(m->connection_pool()->idle_count(), 1u);  // the pooled connection went back
    auto p = std::move(q->create_producer()).value();
    ASSERT_TRUE(p->send(QELTQueueMessage::create("m")).ok());
    auto c = std::move(q->create_consumer("c")).value();
    auto got = c->receive();
    ASSERT_TRUE(got.ok()) << got.error().fmt();
    ASSERT_TRUE(got.value());
    EXPECT_EQ(got.value()->payload, "m");
    EXPECT_TRUE(c->ack(got.value()->id).ok());
    c.reset();

    // A creation the broker refuses drops the pooled connection it took.
    auto refused = m->create_queue(std::string(300, 'q'));  // longer than a queue name may be
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().fmt().rfind("RabbitMQ error: ", 0), 0u) << refused.error().fmt();
    EXPECT_EQ(m->connection_pool()->idle_count(), 0u);
    EXPECT_EQ(m->list_queues(), std::vector<std::string>{name});
    EXPECT_TRUE(m->delete_queue(name).ok());
}

TEST(QueueModule, DefaultsAreTheInMemoryBackend) {
    auto c = QELTQueueModule::default_config();
    EXPECT_EQ(c.backend_type, QELTQueueBackendType::Memory);
    EXPECT_EQ(c.producer_timeout_ms, 30000u);
    EXPECT_EQ(c.consumer_timeout_ms, 30000u);
    EXPECT_EQ(c.connection_string, "memory://localhost");
    EXPECT_FALSE(c.dead_letter_config);
    auto module = QELTQueueModule::create(c);
    ASSERT_TRUE(module.ok());
    EXPECT_FALSE(module->manager->connection_pool());
    EXPECT_TRUE(module->manager->create_queue("x").ok());
}

}  // namespace
}  // namespace qelt
