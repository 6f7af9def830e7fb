// Queue: the message and statistics records, the configuration records, the
// backend type, the queue manager and the queue module. Sending and receiving
// have no Python methods.
#include "py/bind_queue.hpp"

#include "py/toolkit.hpp"
#include "queue/queue_config.hpp"
#include "queue/queue_message.hpp"

namespace qelt::py {
namespace {

// ---- QELTQueueMessage, QELTQueueStats

QELTQueueMessage make_message(Bytes payload) { return QELTQueueMessage::create(std::move(payload.data)); }
QELTQueueMessage message_with_string(std::string payload) { return QELTQueueMessage::create(std::move(payload)); }
std::string message_id(const QELTQueueMessage& m) { return m.id; }
// Ill-formed UTF-8 comes back as U+FFFD (the str conversion decodes with "replace").
std::string message_payload_string(const QELTQueueMessage& m) { return m.payload; }

QELTQueueStats make_stats(std::string queue_name) { return QELTQueueStats(std::move(queue_name)); }

// ---- QELTQueueBackendType

QELTQueueBackendType backend_from_string(std::string s) { return queue_backend_type_from_string(s); }

// ---- QELTQueueConfig

QELTQueueConfig make_config() { return {}; }
QELTQueueConfig config_memory() { return QELTQueueConfig::with_memory_backend(); }
QELTQueueConfig config_redis(std::string connection_string) {
    return QELTQueueConfig::with_redis_backend(std::move(connection_string));
}

bool get_enabled(const QELTQueueConfig& c) { return c.enabled; }
void set_enabled(QELTQueueConfig& c, bool v) { c.enabled = v; }
QELTQueueBackendType get_backend_type(const QELTQueueConfig& c) { return c.backend_type; }
void set_backend_type(QELTQueueConfig& c, QELTQueueBackendType v) { c.backend_type = v; }
std::string get_connection_string(const QELTQueueConfig& c) { return c.connection_string; }
void set_connection_string(QELTQueueConfig& c, std::string v) { c.connection_string = std::move(v); }
std::uint32_t get_max_connections(const QELTQueueConfig& c) { return c.max_connections; }
void set_max_connections(QELTQueueConfig& c, std::uint32_t v) { c.max_connections = v; }
std::uint64_t get_message_max_size(const QELTQueueConfig& c) { return c.message_max_size; }
void set_message_max_size(QELTQueueConfig& c, std::uint64_t v) { c.message_max_size = v; }
std::uint64_t get_consumer_timeout(const QELTQueueConfig& c) { return c.consumer_timeout_ms; }
void set_consumer_timeout(QELTQueueConfig& c, std::uint64_t v) { c.consumer_timeout_ms = v; }
std::uint64_t get_producer_timeout(const QELTQueueConfig& c) { return c.producer_timeout_ms; }
void set_producer_timeout(QELTQueueConfig& c, std::uint64_t v) { c.producer_timeout_ms = v; }

// ---- QELTRetryPolicy

QELTRetryPolicy make_retry() { return {}; }
QELTRetryPolicy retry_with_values(std::uint32_t max_retries, std::uint64_t initial_delay_ms, std::uint64_t max_delay_ms,
                                  double backoff_multiplier) {
    return {max_retries, initial_delay_ms, max_delay_ms, backoff_multiplier};
}
std::uint32_t get_max_retries(const QELTRetryPolicy& p) { return p.max_retries; }
void set_max_retries(QELTRetryPolicy& p, std::uint32_t v) { p.max_retries = v; }
std::uint64_t get_initial_delay(const QELTRetryPolicy& p) { return p.initial_delay_ms; }
void set_initial_delay(QELTRetryPolicy& p, std::uint64_t v) { p.initial_delay_ms = v; }
std::uint64_t get_max_delay(const QELTRetryPolicy& p) { return p.max_delay_ms; }
void set_max_delay(QELTRetryPolicy& p, std::uint64_t v) { p.max_delay_ms = v; }
double get_backoff(const QELTRetryPolicy& p) { return p.backoff_multiplier; }
void set_backoff(QELTRetryPolicy& p, double v) { p.backoff_multiplier = v; }

// ---- QELTDeadLetterConfig

QELTDeadLetterConfig make_dead_letter() { return {}; }
QELTDeadLetterConfig dead_letter_enabled(std::string dead_letter_queue_name, std::uint32_t ttl_hours) {
    return QELTDeadLetterConfig::enabled_with(std::move(dead_letter_queue_name), ttl_hours);
}
bool get_dl_enabled(const QELTDeadLetterConfig& c) { return c.enabled; }
void set_dl_enabled(QELTDeadLetterConfig& c, bool v) { c.enabled = v; }
std::uint32_t get_dl_max_retry(const QELTDeadLetterConfig& c) { return c.max_retry_count; }
void set_dl_max_retry(QELTDeadLetterConfig& c, std::uint32_t v) { c.max_retry_count = v; }
std::string get_dl_name(const QELTDeadLetterConfig& c) { return c.dead_letter_queue_name; }
void set_dl_name(QELTDeadLetterConfig& c, std::string v) { c.dead_letter_queue_name = std::move(v); }
std::uint32_t get_dl_ttl(const QELTDeadLetterConfig& c) { return c.ttl_hours; }
void set_dl_ttl(QELTDeadLetterConfig& c, std::uint32_t v) { c.ttl_hours = v; }

// ---- QELTQueueManager
//
// Creation and deletion may wait on a server (a connection, a DEL), and every
// call may wait for the manager's lock, which a creation holds across those
// waits: all four run without the interpreter lock. Each wait is bounded by
// the clients' connect and read time-outs.

template <class F>
auto manager_call(F&& body) {
    auto outcome = without_gil([&] { return block_on_new_runtime(body); });
    if (!outcome.ok()) raise_runtime("Failed to create runtime: " + outcome.failure());
    return std::move(outcome.value());
}

std::string manager_create_queue(const PyQueueManager& self, std::string name) {
    std::shared_ptr<QELTQueueManager> m = self.part;
    auto created = manager_call([&] { return m->create_queue(name); });
    unwrap(std::move(created), "Failed to create queue: ");
    return name;
}

// An empty tuple for a registered name (the queue itself has no Python face), None otherwise.
Ref manager_get_queue(const PyQueueManager& self, std::string name) {
    std::shared_ptr<QELTQueueManager> m = self.part;
    const bool found = manager_call([&] { return m->get_queue(name) != nullptr; });
    if (found) return Ref(check(PyTuple_New(0)));
    return Ref::borrow(Py_None);
}

std::vector<std::string> manager_list_queues(const PyQueueManager& self) {
    std::shared_ptr<QELTQueueManager> m = self.part;
    return manager_call([&] { return m->list_queues(); });
}

void manager_delete_queue(const PyQueueManager& self, std::string name) {
    std::shared_ptr<QELTQueueManager> m = self.part;
    unwrap(manager_call([&] { return m->delete_queue(name); }), "Failed to delete queue: ");
}

// ---- QELTQueueModule

QELTQueueModule make_module() {
    return unwrap(block_on([] { return QELTQueueModule::create(QELTQueueModule::default_config()); }),
                  "Failed to create queue module: ");
}

// ---- docs

constexpr const char* kMessageDoc =
    "QELTQueueMessage(payload)\n--\n\n"
    "A queue message: an identified byte payload with text headers, a creation time and retry "
    "counters.\n\n"
    "payload is bytes, a bytearray or a sequence of integers 0 to 255.";

constexpr const char* kStatsDoc =
    "QELTQueueStats(queue_name)\n--\n\n"
    "Figures a queue reports about itself.";

constexpr const char* kBackendDoc = "Queue backend: Memory, RabbitMQ, Kafka or Redis.";

constexpr const char* kConfigDoc =
    "QELTQueueConfig()\n--\n\n"
    "Settings of a queue system: the backend and how to reach it, limits, time-outs, the retry policy "
    "and the dead-letter settings.";

constexpr const char* kRetryDoc =
    "QELTRetryPolicy()\n--\n\n"
    "How failed messages are retried: attempts, first delay, largest delay and backoff factor.";

constexpr const char* kDeadLetterDoc =
    "QELTDeadLetterConfig()\n--\n\n"
    "Dead-letter settings: switch, attempts before a message is moved, queue name and retention in hours.";

constexpr const char* kManagerDoc =
    "Registry of named queues on one configured backend: create, look up, list and delete queues by name.";

constexpr const char* kModuleDoc =
    "QELTQueueModule()\n--\n\n"
    "The queue component: a queue manager on the default in-memory configuration.";

void define(TypeRegistry& reg) {
    reg.add(Class<QELTQueueMessage>("QELTQueueMessage", kMessageDoc)
                .init<&make_message>()
                .static_method<&message_with_string>(
                    "py_new_with_string(payload)\n--\n\nA message whose payload is the text's UTF-8 bytes.")
                .method<&message_id>("get_id($self)\n--\n\nThe message id (a version-4 UUID).")
                .method<&message_payload_string>(
                    "get_payload_string($self)\n--\n\nThe payload decoded as UTF-8; ill-formed bytes become U+FFFD.")
                .finish());

    reg.add(Class<QELTQueueStats>("QELTQueueStats", kStatsDoc).init<&make_stats>().finish());

    reg.add(
        Enum<QELTQueueBackendType>("QELTQueueBackendType", kBackendDoc)
            .value("Memory", QELTQueueBackendType::Memory)
            .value("RabbitMQ", QELTQueueBackendType::RabbitMQ)
            .value("Kafka", QELTQueueBackendType::Kafka)
            .value("Redis", QELTQueueBackendType::Redis)
            .static_method<&backend_from_string>(
                "from_string(s)\n--\n\nThe backend named by s, compared case-insensitively; Memory for any other text.")
            .finish());

    reg.add(
        Class<QELTQueueConfig>("QELTQueueConfig", kConfigDoc)
            .init<&make_config>()
            .static_method<&config_memory>("py_new_with_memory_backend()\n--\n\nThe defaults: the in-memory backend.")
            .static_method<&config_redis>("py_new_with_redis_backend(connection_string)\n--\n\nThe defaults with the "
                                          "Redis backend at connection_string.")
            .property<&get_enabled, &set_enabled>("enabled")
            .property<&get_backend_type, &set_backend_type>("backend_type")
            .property<&get_connection_string, &set_connection_string>("connection_string")
            .property<&get_max_connections, &set_max_connections>("max_connections")
            .property<&get_message_max_size, &set_message_max_size>("message_max_size")
            .property<&get_consumer_timeout, &set_consumer_timeout>("consumer_timeout_ms")
            .property<&get_producer_timeout, &set_producer_timeout>("producer_timeout_ms")
            .finish());

    reg.add(Class<QELTRetryPolicy>("QELTRetryPolicy", kRetryDoc)
                .init<&make_retry>()
                .static_method<&retry_with_values>(
                    "py_new_with_values(max_retries, initial_delay_ms, max_delay_ms, backoff_multiplier)\n--\n\n"
                    "A policy with the given values, stored as given.")
                .property<&get_max_retries, &set_max_retries>("max_retries")
                .property<&get_initial_delay, &set_initial_delay>("initial_delay_ms")
                .property<&get_max_delay, &set_max_delay>("max_delay_ms")
                .property<&get_backoff, &set_backoff>("backoff_multiplier")
                .finish());

    reg.add(
        Class<QELTDeadLetterConfig>("QELTDeadLetterConfig", kDeadLetterDoc)
            .init<&make_dead_letter>()
            .static_method<&dead_letter_enabled>("py_new_enabled(dead_letter_queue_name, ttl_hours)\n--\n\n"
                                                 "Dead-lettering switched on, with the given queue name and retention.")
            .property<&get_dl_enabled, &set_dl_enabled>("enabled")
            .property<&get_dl_max_retry, &set_dl_max_retry>("max_retry_count")
            .property<&get_dl_name, &set_dl_name>("dead_letter_queue_name")
            .property<&get_dl_ttl, &set_dl_ttl>("ttl_hours")
            .finish());

    reg.add(Class<PyQueueManager>("QELTQueueManager", kManagerDoc)
                .method<&manager_create_queue>("create_queue($self, name)\n--\n\n")
                .method<&manager_get_queue>("get_queue($self, name)\n--\n\n")
                .method<&manager_list_queues>("list_queues($self)\n--\n\n")
                .method<&manager_delete_queue>("delete_queue($self, name)\n--\n\n")
                .finish());

    reg.add(Class<QELTQueueModule>("QELTQueueModule", kModuleDoc).init<&make_module>().finish());

    // A manager that outlives the interpreter would keep its pool's idle
    // connections, and an AMQP connection's I/O thread, running into the
    // process's teardown: they are closed while the interpreter still runs.
    // The close waits for the broker's reply (bounded), without the lock.
    on_interpreter_exit([] { without_gil([] { close_idle_queue_connections_at_exit(); }); });
}

}  // namespace

QELT_PY_AREA(queue, 110, define);

}  // namespace qelt::py
