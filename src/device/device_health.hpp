// Health scores of a device: a static score from its status alone, and a
// dynamic one that charges the metrics against that base.
#pragma once

#include <cstdint>

#include "device/device_types.hpp"

namespace qelt {

// 0 .. 100: Unknown 0, Available 100, Busy 80, Error 10, Offline 20,
// Maintenance 60, Degraded 40, Allocated 80.
std::uint8_t base_health_score(QELTDeviceStatus status);

// The base score of `status` less the charges of `metrics` for a device of
// `type`, clamped to 0 .. 100 and truncated; a NaN anywhere in the sum scores 0.
std::uint8_t dynamic_health_score(QELTDeviceStatus status, QELTDeviceType type, const QELTDeviceHealthMetrics& metrics);

}  // namespace qelt
