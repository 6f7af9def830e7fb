#include "protocol/protocol_manager.hpp"

#include <atomic>
#include <map>

#include "core/lock.hpp"

namespace qelt {

namespace {

constexpr std::string_view kSourceId = "protocol_manager";
constexpr std::string_view kSentText = "Message sent successfully";
constexpr std::string_view kSentFallback = R"({"success":true,"message":"Message sent"})";
constexpr std::string_view kFailedFallback = R"({"success":false,"error":"Serialization failed"})";

}  // namespace

struct QELTProtocolManager::State {
    // Every update waits for the lock: a counter is never skipped because
    // another thread was reading or writing at the same moment.
    RwLock<QELTProtocolStats> stats;
    RwLock<std::map<std::string, QELTConnectionInfo, std::less<>>> connections;
    std::atomic<std::uint64_t> sequence_counter{0};
    RwLock<bool> initialized{false};
    std::atomic<QELTProtocolType> default_protocol{QELTProtocolType::Global};
    Clock clock;
};

QELTProtocolManager::QELTProtocolManager(Clock clock) : state_(std::make_shared<State>()) {
    state_->clock = std::move(clock);
}

std::uint64_t QELTProtocolManager::millis_since_epoch(std::chrono::system_clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// The lock guards only plain counters and the critical sections below cannot
// throw, so it is never poisoned; a read of a poisoned lock would give zeros.
QELTProtocolStats QELTProtocolManager::stats() const {
    auto guard = state_->stats.read_safe("protocol stats");
    return guard ? **guard : QELTProtocolStats{};
}

QELTProtocolType QELTProtocolManager::default_protocol() const {
    return state_->default_protocol.load(std::memory_order_acquire);
}

bool QELTProtocolManager::is_initialized() const {
    auto guard = state_->initialized.read_safe("protocol initialized flag");
    return guard && **guard;
}

void QELTProtocolManager::initialize(const QELTProtocolConfig& config) {
    state_->default_protocol.store(config.protocol_type, std::memory_order_release);
    if (auto guard = state_->initialized.write_safe("protocol initialized flag")) **guard = true;
}

std::string QELTProtocolManager::send_message(std::string_view target, std::string data) {
    State& s = *state_;
    const std::uint64_t timestamp = millis_since_epoch(s.clock ? s.clock() : std::chrono::system_clock::now());
    const std::uint64_t sequence = s.sequence_counter.fetch_add(1, std::memory_order_relaxed);

    QELTFrame frame;
    frame.header.frame_type = QELTFrameType::Data;
    frame.header.sequence_number = sequence;
    frame.header.length = static_cast<std::uint32_t>(data.size());
    frame.header.timestamp = timestamp;
    frame.header.flags = 0;
    frame.payload = std::move(data);
    frame.source_id = kSourceId;
    frame.target_id = target;

    QELTProtocolResponse response;
    response.sequence_number = sequence;
    response.target_id = target;
    response.timestamp = timestamp;

    std::string text;
    std::string error;
    if (encode_frame_json(frame, text, error)) {
        if (auto guard = s.stats.write_safe("protocol stats")) {
            (*guard)->messages_sent += 1;
            (*guard)->bytes_sent += text.size();
        }
        response.success = true;
        response.response_data = kSentText;
    } else {
        if (auto guard = s.stats.write_safe("protocol stats")) (*guard)->encoding_errors += 1;
        response.success = false;
        response.response_data = "Serialization error: " + error;
    }

    if (!encode_response_json(response, text, error))
        return std::string(response.success ? kSentFallback : kFailedFallback);
    return text;
}

std::string QELTProtocolManager::send_message_with_flags(std::string_view target, std::string data,
                                                         const QELTMessageFlags& /*flags*/) {
    return send_message(target, std::move(data));
}

std::optional<QELTConnectionInfo> QELTProtocolManager::get_connection_info(std::string_view connection_id) const {
    auto guard = state_->connections.read_safe("protocol connections");
    if (!guard) return std::nullopt;
    const auto& map = **guard;
    auto it = map.find(connection_id);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

bool QELTProtocolManager::close_connection(std::string_view connection_id) {
    auto guard = state_->connections.write_safe("protocol connections");
    if (!guard) return false;
    auto& map = **guard;
    auto it = map.find(connection_id);
    if (it == map.end()) return false;
    map.erase(it);
    return true;
}

}  // namespace qelt
