#include "device/device_health.hpp"

#include <cmath>

#include "device/device.hpp"

namespace qelt {

std::uint8_t base_health_score(QELTDeviceStatus status) {
    switch (status) {
        case QELTDeviceStatus::Unknown:
            return 0;
        case QELTDeviceStatus::Available:
            return 100;
        case QELTDeviceStatus::Busy:
            return 80;
        case QELTDeviceStatus::Error:
            return 10;
        case QELTDeviceStatus::Offline:
            return 20;
        case QELTDeviceStatus::Maintenance:
            return 60;
        case QELTDeviceStatus::Degraded:
            return 40;
        case QELTDeviceStatus::Allocated:
            break;
    }
    return 80;
}

std::uint8_t dynamic_health_score(QELTDeviceStatus status, QELTDeviceType type, const QELTDeviceHealthMetrics& m) {
    double s = base_health_score(status);
    s -= m.cpu_usage_percent / 100.0 * 20.0;
    s -= m.memory_usage_percent / 100.0 * 15.0;
    if (m.temperature_celsius > 80.0) s -= (m.temperature_celsius - 80.0) * 2.0;
    s -= 5.0 * static_cast<double>(m.error_count);
    if (type == QELTDeviceType::Storage) {
        if (m.disk_iops < 100) s -= static_cast<double>(100 - m.disk_iops) * 0.3;
    } else if (type == QELTDeviceType::Network) {
        if (m.network_latency_ms > 100.0) s -= (m.network_latency_ms - 100.0) * 0.5;
    }
    if (m.battery_level_percent < 20.0) s -= (20.0 - m.battery_level_percent) * 2.0;
    if (m.response_time_ms > 50.0) s -= m.response_time_ms - 50.0;
    // Clamp before converting: a NaN or out-of-range double has no integer value.
    if (std::isnan(s) || s <= 0.0) return 0;
    if (s >= 100.0) return 100;
    return static_cast<std::uint8_t>(s);
}

std::uint8_t QELTDevice::health_score() const { return base_health_score(status_); }

std::uint8_t QELTDevice::dynamic_health_score(const QELTDeviceHealthMetrics& metrics) const {
    return qelt::dynamic_health_score(status_, device_type_, metrics);
}

bool QELTDevice::is_responsive(std::int64_t timeout_secs) const {
    return utc_whole_secs_between(last_seen_, utc_now()) < timeout_secs;
}

bool QELTDevice::is_healthy(const QELTDeviceHealthMetrics& metrics, std::int64_t timeout_secs) const {
    if (!is_responsive(timeout_secs)) return false;
    return dynamic_health_score(metrics) > 50 && status_ != QELTDeviceStatus::Error &&
           status_ != QELTDeviceStatus::Offline;
}

}  // namespace qelt
