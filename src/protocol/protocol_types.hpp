// Protocol vocabulary: the enumerations, the frame and its header, the
// response handed back to the sender, and their compact JSON texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qelt {

enum class QELTFrameType : std::uint8_t { Data = 0, Control = 1, Heartbeat = 2, Ack = 3, Error = 4 };
enum class QELTProtocolType : std::uint8_t { Global = 0, Private = 1 };
enum class QELTSecurityLevel : std::uint8_t { None = 0, Standard = 1, High = 2, Military = 3 };
enum class QELTProtocolHealth : std::uint8_t { Healthy = 0, Degraded = 1, Unhealthy = 2, Unknown = 3 };
enum class QELTProtocolStatus : std::uint8_t { Inactive = 0, Initializing = 1, Ready = 2, Error = 3 };
enum class QELTConnectionState : std::uint8_t { Disconnected = 0, Connecting = 1, Connected = 2, Disconnecting = 3 };

// The member name, as written in JSON ("Data", "Control", ...).
std::string_view frame_type_name(QELTFrameType type);

// Counters of one manager. Only messages_sent, bytes_sent and
// encoding_errors move; the receive side has nothing to count yet.
struct QELTProtocolStats {
    std::uint64_t messages_sent = 0;
    std::uint64_t messages_received = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    std::uint64_t encoding_errors = 0;
    std::uint64_t decoding_errors = 0;
};

struct QELTProtocolConfig {
    QELTProtocolType protocol_type = QELTProtocolType::Global;
    QELTSecurityLevel security_level = QELTSecurityLevel::Standard;
};

struct QELTMessageFlags {
    bool requires_ack = false;
    bool compressed = false;
    bool encrypted = false;
    std::uint8_t priority = 0;
};

struct QELTConnectionStats {
    std::uint64_t frames_sent = 0;
    std::uint64_t frames_received = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
};

struct QELTConnectionInfo {
    std::string connection_id;
    std::string remote_address;
    std::string protocol_name;
    std::uint64_t connected_at = 0;  // milliseconds since the Unix epoch
    std::uint64_t last_activity = 0;
    QELTConnectionState state = QELTConnectionState::Disconnected;
    QELTSecurityLevel security_level = QELTSecurityLevel::None;
};

struct QELTFrameHeader {
    QELTFrameType frame_type = QELTFrameType::Data;
    std::uint64_t sequence_number = 0;
    std::uint32_t length = 0;     // the payload size's low 32 bits
    std::uint64_t timestamp = 0;  // milliseconds since the Unix epoch
    std::uint16_t flags = 0;
};

struct QELTFrame {
    QELTFrameHeader header;
    std::string payload;
    std::string source_id;
    std::string target_id;
};

struct QELTProtocolResponse {
    bool success = false;
    std::uint64_t sequence_number = 0;
    std::string target_id;
    std::string response_data;
    std::uint64_t timestamp = 0;
};

// Compact JSON texts: keys in field order, byte strings as arrays of
// decimal numbers, texts escaped as JSON strings with other characters kept
// as UTF-8. A text that is not valid UTF-8 cannot be written: the writers
// then return false and leave the reason in `error` (`out` is unspecified).
bool encode_frame_json(const QELTFrame& frame, std::string& out, std::string& error);
bool encode_response_json(const QELTProtocolResponse& response, std::string& out, std::string& error);

}  // namespace qelt
