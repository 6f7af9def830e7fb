// The queue message reader: any text is read or refused without harm, and a
// message it reads survives writing and reading back unchanged.
#include "queue/queue_message.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

bool same(const qelt::QELTQueueMessage& a, const qelt::QELTQueueMessage& b) {
    return a.id == b.id && a.payload == b.payload && a.headers == b.headers && a.timestamp == b.timestamp &&
           a.retry_count == b.retry_count && a.max_retries == b.max_retries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto read = qelt::message_from_json(text);
    if (!read.ok()) {
        if (read.error().kind() != qelt::QELTErrorKind::Serde || read.error().text().empty()) std::abort();
        return 0;
    }
    auto written = qelt::message_to_json(read.value());
    if (!written.ok()) return 0;  // a time before the epoch has no JSON form
    auto again = qelt::message_from_json(written.value());
    // Headers are written in map order, which two equal maps need not share,
    // so the texts are compared by what they read back as.
    if (!again.ok() || !same(again.value(), read.value())) std::abort();
    return 0;
}
