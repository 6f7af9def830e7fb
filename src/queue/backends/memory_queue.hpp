// The in-process queue: one deque of waiting messages shared by every
// producer and consumer made from the queue.
//
// Consumers compete for the front of the deque. Each consumer name keeps a
// pending copy of the last message it took until that message is settled:
// `ack` with its id drops the copy, `nack` puts the message back at the end
// with `retry_count` one higher, and the next receive under that name while
// the copy is still pending hands the copy out once more (after which it is
// gone for good). Consumers made with the same tag share that pending entry;
// pausing is per consumer object.
//
// With a persistence path set, every change of the deque rewrites that file
// with a JSON array of the waiting messages, and purge removes it. No
// operation sets the path: a new queue has none and nothing reads the file.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "queue/queue.hpp"

namespace qelt {

class QELTMemoryQueue : public QELTQueue {
public:
    // A new, empty queue; `name` is only reported in its statistics.
    static std::shared_ptr<QELTMemoryQueue> create(std::string name);

    QELTResult<std::unique_ptr<QELTQueueProducer>> create_producer() override;
    QELTResult<std::unique_ptr<QELTQueueConsumer>> create_consumer(std::string_view consumer_tag) override;
    // message_count: waiting messages (pending copies not counted);
    // consumer_count: consumer names that took a message since the last
    // purge, emptied entries included; partition_count: 1.
    QELTResult<QELTQueueStats> get_stats() override;
    // Drops waiting and pending messages alike and removes the persistence
    // file; producers and consumers keep working.
    QELTStatus purge() override;
    // The same as purge.
    QELTStatus delete_queue() override;

    struct State;

private:
    explicit QELTMemoryQueue(std::string name);
    friend struct MemoryQueueTestSeam;  // tests reach the persistence path through it

    std::string name_;
    std::optional<std::string> persistence_path_;
    std::shared_ptr<State> state_;
};

}  // namespace qelt
