// The protocol manager: numbers outgoing messages, frames them, encodes the
// frame as JSON to count its size and answers with a JSON response. Nothing
// is transmitted; the encoded frame is dropped once counted.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/protocol_types.hpp"

namespace qelt {

class QELTProtocolManager {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // `clock` replaces the wall clock read for frame timestamps (tests).
    explicit QELTProtocolManager(Clock clock = {});

    // A copy of the counters, taken under their lock so the message and
    // byte counts always belong to the same set of messages.
    QELTProtocolStats stats() const;
    QELTProtocolType default_protocol() const;
    bool is_initialized() const;

    void initialize(const QELTProtocolConfig& config);

    // The response JSON for one message. Never fails: an encoding failure is
    // counted and reported inside the response (or its short fallback text).
    std::string send_message(std::string_view target, std::string data);
    // The flags are carried for future transports; framing ignores them.
    std::string send_message_with_flags(std::string_view target, std::string data, const QELTMessageFlags& flags);

    std::optional<QELTConnectionInfo> get_connection_info(std::string_view connection_id) const;
    // Whether a record was removed.
    bool close_connection(std::string_view connection_id);

    // Milliseconds since the Unix epoch; a time before the epoch gives 0.
    static std::uint64_t millis_since_epoch(std::chrono::system_clock::time_point t);

private:
    struct State;
    // Copies of a manager are handles on the same state.
    std::shared_ptr<State> state_;
};

}  // namespace qelt
