// The vocabulary of the device area: device kinds and states, what a device
// offers (or a request needs), its health figures, and the plain settings
// records of the device module.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace qelt {

enum class QELTDeviceType : std::uint8_t { CPU, GPU, Memory, Storage, Network, Sensor, Actuator, Custom };

// The bare member name ("Storage"): the text other records embed.
const char* device_type_name(QELTDeviceType type);

enum class QELTDeviceStatus : std::uint8_t {
    Unknown,
    Available,
    Busy,
    Error,
    Offline,
    Maintenance,
    Degraded,
    Allocated,
};

const char* device_status_name(QELTDeviceStatus status);

struct QELTDeviceCapabilities {
    std::optional<std::uint64_t> compute_units;
    std::optional<double> memory_gb;
    std::optional<double> storage_gb;
    std::optional<double> bandwidth_gbps;
    std::map<std::string, std::string> custom_capabilities;

    // Builders: a new record with one field set; the receiver is unchanged.
    QELTDeviceCapabilities with_compute_units(std::uint64_t units) const;
    QELTDeviceCapabilities with_memory_gb(double memory) const;
    QELTDeviceCapabilities with_storage_gb(double storage) const;
    QELTDeviceCapabilities with_bandwidth_gbps(double bandwidth) const;
    QELTDeviceCapabilities with_custom_capability(std::string key, std::string value) const;

    // Does this record (what a device offers) satisfy `requirements`? An
    // absent requirement imposes nothing; a present one needs an offered
    // value at least as large; every required custom pair must be offered
    // with a byte-equal value.
    bool meets_requirements(const QELTDeviceCapabilities& requirements) const;
};

struct QELTDeviceHealthMetrics {
    double cpu_usage_percent = 0.0;
    double memory_usage_percent = 0.0;
    double temperature_celsius = 0.0;
    std::uint64_t throughput = 0;
    double network_latency_ms = 0.0;
    std::uint64_t disk_iops = 0;
    double battery_level_percent = 0.0;
    double response_time_ms = 0.0;
    std::uint64_t uptime_seconds = 0;
    std::uint32_t error_count = 0;
};

// Network device information for remote discovery; `device_type` is free text.
struct NetworkDeviceInfo {
    std::string id;
    std::string device_type;
    std::string source;
};

// The discovery switches and limits shared by both settings records.
struct DeviceDiscoverySettings {
    bool enable_cpu_discovery = true;
    bool enable_gpu_discovery = true;
    bool enable_memory_discovery = true;
    bool enable_storage_discovery = true;
    bool enable_network_discovery = true;
    std::uint64_t discovery_timeout_secs = 30;
    std::uint64_t max_devices_per_type = 100;
};

struct QELTDeviceControlConfig : DeviceDiscoverySettings {
    // "QELTDeviceControlConfig { enable_cpu_discovery: true, ..., max_devices_per_type: 100 }"
    std::string debug_text() const;
};

struct QELTDeviceConfig : DeviceDiscoverySettings {};

}  // namespace qelt
