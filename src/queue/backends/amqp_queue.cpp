#include "queue/backends/amqp_queue.hpp"

#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/log_facade.hpp"
#include "net/amqp_connection.hpp"

namespace qelt {

namespace {

constexpr std::string_view kTarget = "qelt::queue::backends::rabbitmq_backend";

void log(facade::Level level, const std::string& text) { facade::log(level, kTarget, text); }

QELTError prefixed(std::string_view prefix, const QELTError& client) {
    return QELTError::other(std::string(prefix) + client.text());
}

QELTError rabbit_error(const QELTError& client) { return prefixed("RabbitMQ error: ", client); }

class RabbitMQProducer final : public QELTQueueProducer {
public:
    RabbitMQProducer(std::string queue_name, std::shared_ptr<net::AmqpChannel> channel)
        : queue_name_(std::move(queue_name)), channel_(std::move(channel)) {}

    QELTStatus send(QELTQueueMessage message) override {
        auto body = message_to_json(message);
        if (!body) return std::move(body).error();
        if (auto st = channel_->basic_publish("", queue_name_, std::move(body).value()); !st)
            return rabbit_error(st.error());
        return {};
    }

    QELTStatus send_batch(std::vector<QELTQueueMessage> messages) override {
        for (auto& m : messages)
            if (auto st = send(std::move(m)); !st) return st;
        return {};
    }

private:
    std::string queue_name_;
    std::shared_ptr<net::AmqpChannel> channel_;
};

class RabbitMQConsumer final : public QELTQueueConsumer {
public:
    RabbitMQConsumer(std::shared_ptr<net::AmqpChannel> channel, std::shared_ptr<net::AmqpDeliveryStream> stream)
        : channel_(std::move(channel)), stream_(std::move(stream)) {}

    // Leaves nothing unacknowledged behind on the shared channel: the
    // consumer is cancelled first, so no new delivery can arrive, then every
    // delivery still buffered or handed out and unsettled goes back.
    // In a child made by fork() nothing is touched: the deliveries are the
    // parent's, and so may be the locks.
    ~RabbitMQConsumer() override {
        if (!channel_->usable_here()) return;
        std::vector<std::uint64_t> held;
        {
            std::lock_guard lk(tags_mu_);
            held.reserve(delivery_tags_.size());
            for (const auto& [tag, id] : delivery_tags_) held.push_back(tag);
        }
        auto st = channel_->cancel_and_requeue(stream_, held);
        (void)st;
    }

    QELTResult<std::optional<QELTQueueMessage>> receive() override {
        // Before any lock: in a child made by fork() a thread of the parent
        // may have held one.
        if (auto st = channel_->usable_here(); !st) return QELTError::other("Consumer error: " + st.error().text());
        {
            std::lock_guard lk(paused_mu_);
            if (paused_) return std::optional<QELTQueueMessage>();
        }
        std::lock_guard consumer_lock(consumer_mu_);
        auto item = stream_->next();
        if (!item) return std::optional<QELTQueueMessage>();
        if (item->error) return QELTError::other("Consumer error: " + *item->error);
        auto message = message_from_json(item->body);
        if (!message) {
            // Rejected without requeue (a dead-letter exchange gets it where
            // one is set up); otherwise it would stay unacknowledged until the
            // broker's consumer timeout closes the shared channel.
            auto st = channel_->basic_reject(item->delivery_tag, false);
            (void)st;
            return std::move(message).error();
        }
        {
            std::lock_guard lk(tags_mu_);
            remember(item->delivery_tag, message->id);
        }
        return std::optional<QELTQueueMessage>(std::move(message).value());
    }

    QELTStatus ack(std::string_view message_id) override {
        return settle(message_id, "Acknowledging message: ", "Message ID not found for acknowledgment: ",
                      "Failed to ack message: ", " acknowledged successfully",
                      [this](std::uint64_t tag) { return channel_->basic_ack(tag, false); });
    }

    QELTStatus nack(std::string_view message_id) override {
        return settle(message_id,
                      "Negatively acknowledging message: ", "Message ID not found for negative acknowledgment: ",
                      "Failed to nack message: ", " negatively acknowledged (will be requeued)",
                      [this](std::uint64_t tag) { return channel_->basic_nack(tag, false, true); });
    }

    QELTStatus pause() override {
        std::lock_guard lk(paused_mu_);
        paused_ = true;
        return {};
    }

    QELTStatus resume() override {
        std::lock_guard lk(paused_mu_);
        paused_ = false;
        return {};
    }

private:
    template <class Send>
    QELTStatus settle(std::string_view message_id, std::string_view starting, std::string_view not_found,
                      std::string_view failed, std::string_view done, Send send) {
        log(facade::Level::Debug, std::string(starting) + std::string(message_id));
        if (auto st = channel_->usable_here(); !st) return prefixed(failed, st.error());
        std::optional<std::uint64_t> tag;
        {
            std::lock_guard lk(tags_mu_);
            if (auto it = tags_by_id_.find(message_id); it != tags_by_id_.end()) tag = it->second;
        }
        if (!tag) {
            log(facade::Level::Warn, std::string(not_found) + std::string(message_id));
            return {};
        }
        // No lock is held while the broker method is outstanding.
        if (auto st = send(*tag); !st) return prefixed(failed, st.error());
        std::lock_guard lk(tags_mu_);
        forget(*tag);
        log(facade::Level::Debug, "Message " + std::string(message_id) + std::string(done));
        return {};
    }

    std::shared_ptr<net::AmqpChannel> channel_;
    std::shared_ptr<net::AmqpDeliveryStream> stream_;
    std::mutex paused_mu_;
    bool paused_ = false;
    std::mutex consumer_mu_;  // held across the wait for a delivery
    // Under tags_mu_. A delivery tag is recorded once; an id may come with
    // several tags (the same message delivered again), found by id without
    // a search through every record.
    void remember(std::uint64_t tag, const std::string& id) {
        auto [it, inserted] = delivery_tags_.try_emplace(tag, id);
        if (!inserted) {
            forget(tag);
            delivery_tags_.emplace(tag, id);
        }
        tags_by_id_.emplace(id, tag);
    }
    void forget(std::uint64_t tag) {
        auto it = delivery_tags_.find(tag);
        if (it == delivery_tags_.end()) return;
        auto [first, last] = tags_by_id_.equal_range(it->second);
        for (auto i = first; i != last; ++i)
            if (i->second == tag) {
                tags_by_id_.erase(i);
                break;
            }
        delivery_tags_.erase(it);
    }

    std::mutex tags_mu_;  // taken after consumer_mu_ when both are held
    std::unordered_map<std::uint64_t, std::string> delivery_tags_;
    QELTRabbitMQQueue::ConsumerIdIndex tags_by_id_;
};

}  // namespace

QELTRabbitMQQueue::QELTRabbitMQQueue(std::string name, std::shared_ptr<net::AmqpConnection> connection,
                                     std::shared_ptr<net::AmqpChannel> channel)
    : name_(std::move(name)), connection_(std::move(connection)), channel_(std::move(channel)) {}

// The channel holds the connection, so it closes first either way.
QELTRabbitMQQueue::~QELTRabbitMQQueue() = default;

QELTResult<std::shared_ptr<QELTRabbitMQQueue>> QELTRabbitMQQueue::create(std::string name,
                                                                         std::string_view connection_string) {
    auto connection = net::AmqpConnection::open(connection_string);
    if (!connection) return rabbit_error(connection.error());
    return create_with_connection(std::move(name), std::move(connection).value());
}

QELTResult<std::shared_ptr<QELTRabbitMQQueue>> QELTRabbitMQQueue::create_with_connection(
    std::string name, std::shared_ptr<net::AmqpConnection> connection) {
    auto channel = net::AmqpConnection::open_channel(connection);
    if (!channel) return rabbit_error(channel.error());
    auto declared = (*channel)->queue_declare(name, {.passive = false, .durable = true});
    if (!declared) return rabbit_error(declared.error());
    return std::shared_ptr<QELTRabbitMQQueue>(
        new QELTRabbitMQQueue(std::move(name), std::move(connection), std::move(channel).value()));
}

QELTResult<std::unique_ptr<QELTQueueProducer>> QELTRabbitMQQueue::create_producer() {
    return std::unique_ptr<QELTQueueProducer>(new RabbitMQProducer(name_, channel_));
}

QELTResult<std::unique_ptr<QELTQueueConsumer>> QELTRabbitMQQueue::create_consumer(std::string_view consumer_tag) {
    auto stream = channel_->basic_consume(name_, consumer_tag);
    if (!stream) return rabbit_error(stream.error());
    return std::unique_ptr<QELTQueueConsumer>(new RabbitMQConsumer(channel_, std::move(stream).value()));
}

QELTResult<QELTQueueStats> QELTRabbitMQQueue::get_stats() {
    auto declared = channel_->queue_declare(name_, {.passive = true});
    if (!declared) return rabbit_error(declared.error());
    QELTQueueStats stats(name_);
    stats.message_count = declared->message_count;
    stats.consumer_count = declared->consumer_count;
    return stats;
}

QELTStatus QELTRabbitMQQueue::purge() {
    if (auto r = channel_->queue_purge(name_); !r) return rabbit_error(r.error());
    return {};
}

QELTStatus QELTRabbitMQQueue::delete_queue() {
    if (auto r = channel_->queue_delete(name_); !r) return rabbit_error(r.error());
    return {};
}

}  // namespace qelt
