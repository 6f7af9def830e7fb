// The queue on an AMQP 0-9-1 broker: one durable queue named by the caller,
// reached through one connection and one channel that the queue object and
// every producer and consumer made from it share.
//
// Messages travel as their JSON form through the default exchange, routed by
// the queue's name, with no properties. Consumers acknowledge manually; they
// remember each delivery they handed out by delivery tag until `ack` or
// `nack` settles one carrying the message's id. A consumer that is released
// cancels itself on the broker and puts back every delivery it still holds,
// so nothing stays unacknowledged on the shared channel.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/seeded_hash.hpp"
#include "queue/queue.hpp"

namespace qelt {

namespace net {
class AmqpConnection;
class AmqpChannel;
}  // namespace net

class QELTRabbitMQQueue : public QELTQueue {
public:
    // Opens a connection of its own from the AMQP URI, then continues as
    // create_with_connection. Errors: "RabbitMQ error: " + the client's text.
    static QELTResult<std::shared_ptr<QELTRabbitMQQueue>> create(std::string name, std::string_view connection_string);
    // Opens a channel on `connection` and declares the queue (durable, not
    // exclusive, not auto-delete). On failure the handle is dropped.
    static QELTResult<std::shared_ptr<QELTRabbitMQQueue>> create_with_connection(
        std::string name, std::shared_ptr<net::AmqpConnection> connection);

    ~QELTRabbitMQQueue() override;

    // A producer on the queue's channel; sends nothing.
    QELTResult<std::unique_ptr<QELTQueueProducer>> create_producer() override;
    // basic.consume with the tag unchanged. A tag already in use by a live
    // consumer of this queue object is refused without disturbing the channel.
    QELTResult<std::unique_ptr<QELTQueueConsumer>> create_consumer(std::string_view consumer_tag) override;
    // From a passive declare: message_count counts ready messages only,
    // consumer_count the broker's consumers of the queue; the rest are 0.
    QELTResult<QELTQueueStats> get_stats() override;
    QELTStatus purge() override;
    QELTStatus delete_queue() override;

    const std::string& name() const { return name_; }

    // A consumer's index from message id to the delivery tags it handed out
    // with that id. The ids are text from the messages' senders.
    using ConsumerIdIndex = QELTSeededMultimap<std::uint64_t>;

private:
    QELTRabbitMQQueue(std::string name, std::shared_ptr<net::AmqpConnection> connection,
                      std::shared_ptr<net::AmqpChannel> channel);

    std::string name_;
    std::shared_ptr<net::AmqpConnection> connection_;
    std::shared_ptr<net::AmqpChannel> channel_;
};

}  // namespace qelt
