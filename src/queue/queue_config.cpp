#include "queue/queue_config.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/text.hpp"

namespace qelt {

namespace {

std::string lower_case(std::string_view text) {
    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    std::string out(text);
    if (ascii) {
        ascii_lower_in_place(out);
        return out;
    }
    // Full mapping: KELVIN SIGN lower-cases to 'k', for one.
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    out.clear();
    u.toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

}  // namespace

QELTQueueBackendType queue_backend_type_from_string(std::string_view text) {
    const std::string s = lower_case(text);
    if (s == "rabbitmq") return QELTQueueBackendType::RabbitMQ;
    if (s == "kafka") return QELTQueueBackendType::Kafka;
    if (s == "redis") return QELTQueueBackendType::Redis;
    return QELTQueueBackendType::Memory;
}

QELTDeadLetterConfig QELTDeadLetterConfig::enabled_with(std::string dead_letter_queue_name, std::uint32_t ttl_hours) {
    QELTDeadLetterConfig c;
    c.enabled = true;
    c.dead_letter_queue_name = std::move(dead_letter_queue_name);
    c.ttl_hours = ttl_hours;
    return c;
}

QELTQueueConfig QELTQueueConfig::with_redis_backend(std::string connection_string) {
    QELTQueueConfig c;
    c.backend_type = QELTQueueBackendType::Redis;
    c.connection_string = std::move(connection_string);
    return c;
}

}  // namespace qelt
