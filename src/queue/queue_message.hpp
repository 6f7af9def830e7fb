// The unit every queue carries, its JSON form, and the figures a queue
// reports about itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/seeded_hash.hpp"

namespace qelt {

// An identified byte payload with text headers. A plain value: a copy keeps
// the id, so a copy is the same message.
struct QELTQueueMessage {
    using Clock = std::chrono::system_clock;

    std::string id;       // version-4 UUID, lower-case, 36 characters
    std::string payload;  // opaque bytes
    // Keys come from whoever wrote the message, so they are hashed under a
    // secret key: no sender can line them up in one bucket.
    QELTSeededMap<std::string> headers;
    Clock::time_point timestamp;
    std::uint32_t retry_count = 0;  // times rejected and put back
    std::uint32_t max_retries = 3;  // carried along; nothing reads it

    // A fresh message: new id, no headers, stamped now, no retries yet.
    static QELTQueueMessage create(std::string payload);
};

// The message's JSON form: one compact object with the members id, payload
// (an array of byte values), headers, timestamp ({"secs_since_epoch",
// "nanos_since_epoch"}), retry_count, max_retries, in that order. Fails
// (Serde) only for a timestamp before the epoch.
QELTResult<std::string> message_to_json(const QELTQueueMessage& message);

// Appends the JSON form to `out`; on failure returns false with `error` set
// and leaves `out` as it was.
bool append_message_json(std::string& out, const QELTQueueMessage& message, std::string& error);

// Reads the JSON form back: the object form (any member order, unknown
// members skipped) or a six-element array in field order. Any refusal is a
// Serde error; nesting deeper than 128 containers, a leading byte-order mark
// and a NUL byte anywhere are refused.
QELTResult<QELTQueueMessage> message_from_json(std::string_view text);

// How deep the reader lets containers nest.
inline constexpr int kQueueMessageMaxDepth = 128;

// Figures one queue reports from get_stats. Backends fill what they can
// count; the rest stay 0.
struct QELTQueueStats {
    std::string queue_name;
    std::uint64_t message_count = 0;    // waiting messages, as the backend counts them
    std::uint32_t consumer_count = 0;   // consumers known to the queue, 0 where unknown
    std::uint32_t partition_count = 0;  // the in-process queue is one partition; others report 0
    // Traffic counters; no backend keeps them yet, so they stay 0.
    std::uint64_t messages_published = 0;
    std::uint64_t messages_delivered = 0;
    std::uint64_t messages_acknowledged = 0;
    std::uint64_t messages_rejected = 0;
    std::uint64_t messages_requeued = 0;
    std::uint64_t messages_dead_lettered = 0;

    QELTQueueStats() = default;
    explicit QELTQueueStats(std::string name) : queue_name(std::move(name)) {}
};

}  // namespace qelt
