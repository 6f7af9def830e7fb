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
// the oldest are let go of, so a consumer that never settles does not grow
// without end; a single message larger than the byte bound is not kept at
// all. A `nack` of a message let go of cannot put it back: it fails at once,
// saying the message is no longer held, and logs that at Warn. The ids let
// go of are remembered (as fingerprints, by default the newest 16,384) for
// this; past that, and for an id never received, `nack` logs, waits and
// succeeds without putting anything back. An `ack` of any of them succeeds:
// the message is gone from the list either way. A child made by fork()
// starts with an empty record: what its parent received stays the parent's
// to settle.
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
    // How many of the ids that record let go of it still tells from ids
    // never received (8 bytes and a table entry each).
    std::size_t let_go_max_ids = 16384;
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
