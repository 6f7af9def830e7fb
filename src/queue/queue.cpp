#include "queue/queue.hpp"

namespace qelt {

QELTStatus QELTQueueProducer::send_multi(std::span<const QELTQueueMessage> messages) {
    for (const QELTQueueMessage& m : messages) {
        QELTStatus st = send(m);  // a copy: the caller's messages stay as they are
        if (!st) return st;
    }
    return {};
}

QELTResult<std::vector<std::optional<QELTQueueMessage>>> QELTQueueConsumer::receive_multi(std::size_t n) {
    std::vector<std::optional<QELTQueueMessage>> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto r = receive();
        if (!r) return std::move(r).error();
        out.push_back(std::move(r).value());
    }
    return out;
}

QELTStatus QELTQueueConsumer::ack_multi(std::span<const std::string> message_ids) {
    for (const std::string& id : message_ids) {
        QELTStatus st = ack(id);
        if (!st) return st;
    }
    return {};
}

}  // namespace qelt
