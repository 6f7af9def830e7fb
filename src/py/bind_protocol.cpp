// Protocol: the manager, its records and the six protocol enumerations.
#include "protocol/protocol_manager.hpp"
#include "py/toolkit.hpp"

namespace qelt::py {
namespace {

// `data` is bytes only; the response comes back as bytes.
BytesOnly send_message(QELTProtocolManager& m, std::string_view target, BytesOnly data) {
    return {m.send_message(target, std::move(data.data))};
}

BytesOnly send_message_with_flags(QELTProtocolManager& m, std::string_view target, BytesOnly data,
                                  const QELTMessageFlags& flags) {
    return {m.send_message_with_flags(target, std::move(data.data), flags)};
}

// A record Python only receives (or never sees): no constructor, no members.
template <class T>
void add_record(TypeRegistry& reg, const char* name, const char* doc) {
    reg.add(Class<T>(name, doc).finish());
}

void define(TypeRegistry& reg) {
    reg.add(
        Class<QELTProtocolManager>("QELTProtocolManager", "QELTProtocolManager()\n--\n\nProtocol manager")
            .init<>()
            .readonly<&QELTProtocolManager::stats>("stats")
            .readonly<&QELTProtocolManager::default_protocol>("default_protocol")
            .method<&QELTProtocolManager::initialize>("initialize($self, config)\n--\n\nInitialize manager")
            .method<&send_message>("send_message($self, target, data)\n--\n\nSend message (sync version for Python)")
            .method<&send_message_with_flags>("send_message_with_flags($self, target, data, _flags)\n--\n\n"
                                              "Send message with flags (sync version for Python)")
            .method<&QELTProtocolManager::get_connection_info>(
                "get_connection_info($self, connection_id)\n--\n\nGet connection info (sync version for Python)")
            .method<&QELTProtocolManager::close_connection>(
                "close_connection($self, connection_id)\n--\n\nClose connection (sync version for Python)")
            .finish());

    reg.add(Enum<QELTProtocolType>("QELTProtocolType", "Protocol type enumeration")
                .value("Global", QELTProtocolType::Global)
                .value("Private", QELTProtocolType::Private)
                .finish());

    add_record<QELTProtocolConfig>(reg, "QELTProtocolConfig", "Protocol configuration");

    reg.add(Enum<QELTProtocolStatus>("QELTProtocolStatus", "Protocol status")
                .value("Inactive", QELTProtocolStatus::Inactive)
                .value("Initializing", QELTProtocolStatus::Initializing)
                .value("Ready", QELTProtocolStatus::Ready)
                .value("Error", QELTProtocolStatus::Error)
                .finish());

    add_record<QELTProtocolStats>(reg, "QELTProtocolStats", "Protocol statistics");

    reg.add(Enum<QELTConnectionState>("QELTConnectionState", "Connection state")
                .value("Disconnected", QELTConnectionState::Disconnected)
                .value("Connecting", QELTConnectionState::Connecting)
                .value("Connected", QELTConnectionState::Connected)
                .value("Disconnecting", QELTConnectionState::Disconnecting)
                .finish());

    add_record<QELTConnectionStats>(reg, "QELTConnectionStats", "Connection statistics");

    reg.add(Enum<QELTProtocolHealth>("QELTProtocolHealth", "Protocol health status")
                .value("Healthy", QELTProtocolHealth::Healthy)
                .value("Degraded", QELTProtocolHealth::Degraded)
                .value("Unhealthy", QELTProtocolHealth::Unhealthy)
                .value("Unknown", QELTProtocolHealth::Unknown)
                .finish());

    add_record<QELTFrame>(reg, "QELTFrame", "Protocol frame");
    add_record<QELTFrameHeader>(reg, "QELTFrameHeader", "Frame header");

    reg.add(Enum<QELTFrameType>("QELTFrameType", "Frame type enumeration")
                .value("Data", QELTFrameType::Data)
                .value("Control", QELTFrameType::Control)
                .value("Heartbeat", QELTFrameType::Heartbeat)
                .value("Ack", QELTFrameType::Ack)
                .value("Error", QELTFrameType::Error)
                .finish());

    add_record<QELTConnectionInfo>(reg, "QELTConnectionInfo", "Connection information");
    add_record<QELTMessageFlags>(reg, "QELTMessageFlags", "Message flags for protocol messages");

    reg.add(Enum<QELTSecurityLevel>("QELTSecurityLevel", "Security level")
                .value("None", QELTSecurityLevel::None)
                .value("Standard", QELTSecurityLevel::Standard)
                .value("High", QELTSecurityLevel::High)
                .value("Military", QELTSecurityLevel::Military)
                .finish());
}

}  // namespace

QELT_PY_AREA(protocol, 180, define);

}  // namespace qelt::py
