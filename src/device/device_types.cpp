#include "device/device_types.hpp"

namespace qelt {

const char* device_type_name(QELTDeviceType type) {
    switch (type) {
        case QELTDeviceType::CPU:
            return "CPU";
        case QELTDeviceType::GPU:
            return "GPU";
        case QELTDeviceType::Memory:
            return "Memory";
        case QELTDeviceType::Storage:
            return "Storage";
        case QELTDeviceType::Network:
            return "Network";
        case QELTDeviceType::Sensor:
            return "Sensor";
        case QELTDeviceType::Actuator:
            return "Actuator";
        case QELTDeviceType::Custom:
            break;
    }
    return "Custom";
}

const char* device_status_name(QELTDeviceStatus status) {
    switch (status) {
        case QELTDeviceStatus::Unknown:
            return "Unknown";
        case QELTDeviceStatus::Available:
            return "Available";
        case QELTDeviceStatus::Busy:
            return "Busy";
        case QELTDeviceStatus::Error:
            return "Error";
        case QELTDeviceStatus::Offline:
            return "Offline";
        case QELTDeviceStatus::Maintenance:
            return "Maintenance";
        case QELTDeviceStatus::Degraded:
            return "Degraded";
        case QELTDeviceStatus::Allocated:
            break;
    }
    return "Allocated";
}

QELTDeviceCapabilities QELTDeviceCapabilities::with_compute_units(std::uint64_t units) const {
    QELTDeviceCapabilities c = *this;
    c.compute_units = units;
    return c;
}

QELTDeviceCapabilities QELTDeviceCapabilities::with_memory_gb(double memory) const {
    QELTDeviceCapabilities c = *this;
    c.memory_gb = memory;
    return c;
}

QELTDeviceCapabilities QELTDeviceCapabilities::with_storage_gb(double storage) const {
    QELTDeviceCapabilities c = *this;
    c.storage_gb = storage;
    return c;
}

QELTDeviceCapabilities QELTDeviceCapabilities::with_bandwidth_gbps(double bandwidth) const {
    QELTDeviceCapabilities c = *this;
    c.bandwidth_gbps = bandwidth;
    return c;
}

QELTDeviceCapabilities QELTDeviceCapabilities::with_custom_capability(std::string key, std::string value) const {
    QELTDeviceCapabilities c = *this;
    c.custom_capabilities.insert_or_assign(std::move(key), std::move(value));
    return c;
}

namespace {

// Only a required value greater than the offered one fails (so a NaN on
// either side passes, as a plain comparison gives).
template <class V>
bool offers(const std::optional<V>& offered, const std::optional<V>& required) {
    if (!required) return true;
    if (!offered) return false;
    return !(*required > *offered);
}

}  // namespace

bool QELTDeviceCapabilities::meets_requirements(const QELTDeviceCapabilities& requirements) const {
    if (!offers(compute_units, requirements.compute_units)) return false;
    if (!offers(memory_gb, requirements.memory_gb)) return false;
    if (!offers(storage_gb, requirements.storage_gb)) return false;
    if (!offers(bandwidth_gbps, requirements.bandwidth_gbps)) return false;
    for (const auto& [key, value] : requirements.custom_capabilities) {
        auto it = custom_capabilities.find(key);
        if (it == custom_capabilities.end() || it->second != value) return false;
    }
    return true;
}

std::string QELTDeviceControlConfig::debug_text() const {
    auto flag = [](bool b) { return b ? "true" : "false"; };
    std::string s = "QELTDeviceControlConfig { ";
    s += "enable_cpu_discovery: ";
    s += flag(enable_cpu_discovery);
    s += ", enable_gpu_discovery: ";
    s += flag(enable_gpu_discovery);
    s += ", enable_memory_discovery: ";
    s += flag(enable_memory_discovery);
    s += ", enable_storage_discovery: ";
    s += flag(enable_storage_discovery);
    s += ", enable_network_discovery: ";
    s += flag(enable_network_discovery);
    s += ", discovery_timeout_secs: " + std::to_string(discovery_timeout_secs);
    s += ", max_devices_per_type: " + std::to_string(max_devices_per_type);
    s += " }";
    return s;
}

}  // namespace qelt
