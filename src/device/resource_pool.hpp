// Resource-pool records: a pool's settings, its statistics (with embedded
// connection-pool figures), a pool and a manager of pools. They are records
// only: nothing fills, checks or reads them beyond their fields.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "device/device.hpp"
#include "device/device_types.hpp"

namespace qelt {

struct QELTResourcePoolConfig {
    std::string name = "default_pool";
    QELTDeviceType device_type = QELTDeviceType::CPU;
    std::uint64_t max_concurrent_allocations = 10;
    std::uint64_t allocation_timeout_secs = 60;
    std::uint64_t health_check_interval_secs = 30;
};

struct QELTConnectionPoolStatistics {
    std::uint64_t total_connections = 0;
    std::uint64_t active_connections = 0;
    std::uint64_t idle_connections = 0;
    std::uint64_t unhealthy_connections = 0;
    std::uint64_t available_slots = 0;
    std::uint64_t total_successful_operations = 0;
    std::uint64_t total_failed_operations = 0;
    double average_response_time_ms = 0.0;
    std::uint64_t health_check_interval_secs = 0;
    std::uint64_t last_health_check_secs = 0;  // since the Unix epoch
};

struct QELTResourcePoolStatistics {
    std::uint64_t total_devices = 0;
    std::uint64_t available_devices = 0;
    std::uint64_t allocated_devices = 0;
    double utilization_rate = 0.0;
    std::uint64_t total_compute_units = 0;
    double total_memory_gb = 0.0;
    double total_storage_gb = 0.0;
    double total_bandwidth_gbps = 0.0;
    double average_health_score = 0.0;
    QELTDeviceType device_type = QELTDeviceType::CPU;
    std::optional<QELTConnectionPoolStatistics> connection_pool_stats;
    std::map<QELTDeviceStatus, std::uint64_t> status_distribution;
    double average_response_time_ms = 0.0;
    double average_network_latency_ms = 0.0;
    double average_disk_iops = 0.0;
    double average_battery_level_percent = 0.0;
    double average_cpu_usage_percent = 0.0;
    double average_memory_usage_percent = 0.0;
    double average_temperature_celsius = 0.0;
    std::uint32_t total_error_count = 0;
    double average_throughput = 0.0;
    double average_uptime_seconds = 0.0;
};

// A pool of devices of one type: its name, its devices by id, its settings.
struct QELTResourcePool {
    std::string name;
    std::map<std::string, std::shared_ptr<QELTDevice>> devices;
    std::shared_ptr<const QELTResourcePoolConfig> config;
    std::uint64_t allocated_count = 0;
};

struct QELTResourcePoolManager {
    std::map<std::string, std::shared_ptr<QELTResourcePool>> pools;
};

}  // namespace qelt
