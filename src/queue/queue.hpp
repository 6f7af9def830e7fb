// The queue contracts: one named queue on a backend, and the producers and
// consumers it makes. Every backend (in-process, Redis lists, AMQP)
// implements all three.
//
// Operations block until their work is done and report failure only as a
// QELTError. A queue object is shared (std::shared_ptr) and usable from any
// thread at once; a producer or consumer belongs to the caller that asked for
// it, is used by one thread at a time and may move between threads.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "queue/queue_message.hpp"

namespace qelt {

class QELTQueueProducer {
public:
    virtual ~QELTQueueProducer() = default;

    // Enqueues the message.
    virtual QELTStatus send(QELTQueueMessage message) = 0;
    // Enqueues every message, in list order.
    virtual QELTStatus send_batch(std::vector<QELTQueueMessage> messages) = 0;

    // Sends a copy of each message in turn (same id), stopping at the first
    // failure and returning it; those sent before it stay sent. Built on
    // `send` for every backend alike, hence not virtual.
    QELTStatus send_multi(std::span<const QELTQueueMessage> messages);
};

class QELTQueueConsumer {
public:
    virtual ~QELTQueueConsumer() = default;

    // The next message, or none when the backend has none to hand out (or
    // this consumer is paused).
    virtual QELTResult<std::optional<QELTQueueMessage>> receive() = 0;
    // Confirms the message with this id as processed.
    virtual QELTStatus ack(std::string_view message_id) = 0;
    // Rejects it; whether and when it comes back is the backend's.
    virtual QELTStatus nack(std::string_view message_id) = 0;
    // While paused, `receive` hands out nothing.
    virtual QELTStatus pause() = 0;
    virtual QELTStatus resume() = 0;

    // Exactly n receives, one after the other: n entries, each a message or
    // none (a queue that runs dry gives trailing empty entries). The first
    // failure is returned and whatever was taken before it is dropped.
    QELTResult<std::vector<std::optional<QELTQueueMessage>>> receive_multi(std::size_t n);
    // Acknowledges each id in turn, stopping at the first failure.
    QELTStatus ack_multi(std::span<const std::string> message_ids);
};

class QELTQueue {
public:
    virtual ~QELTQueue() = default;

    virtual QELTResult<std::unique_ptr<QELTQueueProducer>> create_producer() = 0;
    // The tag names the consumer to the backend; the consumer keeps a copy.
    virtual QELTResult<std::unique_ptr<QELTQueueConsumer>> create_consumer(std::string_view consumer_tag) = 0;
    // Current figures, `queue_name` being this queue's name.
    virtual QELTResult<QELTQueueStats> get_stats() = 0;
    // Drops every waiting message; the queue stays usable.
    virtual QELTStatus purge() = 0;
    // Removes the queue from its backend (what the queue manager calls when a
    // queue is deleted by name).
    virtual QELTStatus delete_queue() = 0;
};

}  // namespace qelt
