// Settings of a queue system: which backend, how to reach it, and limits,
// time-outs, retry and dead-letter settings carried along with them. Plain
// values; no field is validated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qelt {

// The integer value of each member is its position.
enum class QELTQueueBackendType : std::uint8_t { Memory, RabbitMQ, Kafka, Redis };

// "memory", "rabbitmq", "kafka" or "redis" after full Unicode lower-casing
// (surrounding whitespace is kept, so " redis" matches nothing); anything
// else is Memory.
QELTQueueBackendType queue_backend_type_from_string(std::string_view text);

struct QELTRetryPolicy {
    std::uint32_t max_retries = 3;
    std::uint64_t initial_delay_ms = 1000;
    std::uint64_t max_delay_ms = 60000;
    double backoff_multiplier = 2.0;
};

struct QELTDeadLetterConfig {
    bool enabled = false;
    std::uint32_t max_retry_count = 3;
    std::string dead_letter_queue_name = "dead_letter";
    std::uint32_t ttl_hours = 24;

    // Switched on, with the given queue name and retention.
    static QELTDeadLetterConfig enabled_with(std::string dead_letter_queue_name, std::uint32_t ttl_hours);
};

inline constexpr std::string_view kQueueDefaultConnectionString = "memory://localhost";

struct QELTQueueConfig {
    bool enabled = true;
    QELTQueueBackendType backend_type = QELTQueueBackendType::Memory;
    std::string connection_string{kQueueDefaultConnectionString};
    std::uint32_t max_connections = 10;
    std::uint64_t message_max_size = 1048576;  // bytes
    std::uint64_t consumer_timeout_ms = 30000;
    std::uint64_t producer_timeout_ms = 5000;
    QELTRetryPolicy retry_policy;
    std::optional<QELTDeadLetterConfig> dead_letter_config;

    // The defaults: the in-process backend.
    static QELTQueueConfig with_memory_backend() { return {}; }
    // The defaults with the Redis backend at `connection_string` (taken as given).
    static QELTQueueConfig with_redis_backend(std::string connection_string);
};

}  // namespace qelt
