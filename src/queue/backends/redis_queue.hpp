// A queue kept as one Redis list whose key is the queue's name: producers
// RPUSH each message's JSON form at the tail, consumers BLPOP from the head
// (waiting up to 5 s on the server), statistics read LLEN, purge and delete
// remove the key.
//
// Every producer and every consumer opens a connection of its own, and
// get_stats, purge and delete open one for their call, so a send never waits
// behind another consumer's BLPOP.
//
// A consumer remembers each message it handed out until it is settled. `ack`
// forgets it; `nack` waits one second and pushes it back at the tail with
// `retry_count` one higher (on a connection of its own, never the one a
// BLPOP may hold), so a rejected message is delivered again. As in the
// in-process queue, `max_retries` is carried along and not consulted.
//
// That record is bounded: it keeps at most 1,000 messages and 8 MiB (the
// bytes of their ids, payloads and headers), by default. Past either bound
// the oldest are forgotten, so a consumer that never settles does not grow
// without end; an `ack` or `nack` of a forgotten message is that of an id
// never received (`nack` logs and waits, and puts nothing back). A single
// message larger than the byte bound is not kept at all. A child made by
// fork() starts with an empty record: what its parent received stays the
// parent's to settle.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "queue/queue.hpp"

namespace qelt {

struct RedisQueueOptions {
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds read_timeout{5000};  // BLPOP waits its 5 s plus this
    std::chrono::milliseconds nack_delay{1000};
    // Bounds of a consumer's record of unsettled messages.
    std::size_t unsettled_max_messages = 1000;
    std::size_t unsettled_max_bytes = std::size_t{8} << 20;
};

class QELTRedisQueue : public QELTQueue {
public:
    // A queue on the server the URL names. The URL is checked here (a
    // rejected one is a RedisError) but nothing connects until a producer,
    // consumer or statistics call needs it.
    static QELTResult<std::shared_ptr<QELTRedisQueue>> create(std::string name, std::string_view redis_url,
                                                              RedisQueueOptions options = {});

    QELTResult<std::unique_ptr<QELTQueueProducer>> create_producer() override;
    // The tag is not used: Redis knows nothing of consumers.
    QELTResult<std::unique_ptr<QELTQueueConsumer>> create_consumer(std::string_view consumer_tag) override;
    // queue_name and message_count (LLEN); every other figure is 0.
    QELTResult<QELTQueueStats> get_stats() override;
    // DEL of the list; a later send creates it again.
    QELTStatus purge() override;
    // The same as purge.
    QELTStatus delete_queue() override;

    const std::string& name() const { return name_; }

private:
    QELTRedisQueue(std::string name, std::string url, RedisQueueOptions options);

    std::string name_;
    std::string url_;
    RedisQueueOptions options_;
};

}  // namespace qelt
