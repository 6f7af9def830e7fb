// What a caller asks of the device area and what it was granted: a resource
// request with its scheduling preferences, an allocation record with its
// expiry, and the result record of a discovery pass.
//
// The preferences (SLA class, weights, affinity rules) are carried and
// copied; nothing evaluates them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "device/device.hpp"
#include "device/device_types.hpp"
#include "device/utc_time.hpp"

namespace qelt {

enum class QELTRequestSlaClass : std::uint8_t { Critical, High, Medium, Low };

const char* sla_class_name(QELTRequestSlaClass sla);

// Any double is accepted: nothing normalises or checks the weights.
struct QELTResourceWeights {
    double compute_weight = 1.0;
    double memory_weight = 1.0;
    double storage_weight = 1.0;
    double bandwidth_weight = 1.0;

    // "QELTResourceWeights(compute: 1, memory: 1, storage: 1, bandwidth: 1)"
    std::string to_string() const;
};

struct QELTAffinityRules {
    std::map<std::string, std::string> required_labels;
    std::map<std::string, std::string> preferred_labels;
    std::map<std::string, std::string> forbidden_labels;

    // "QELTAffinityRules(required: 0, preferred: 0, forbidden: 0)"
    std::string to_string() const;
};

struct QELTResourceRequest {
    std::string request_id;
    QELTDeviceType device_type = QELTDeviceType::CPU;
    QELTDeviceCapabilities required_capabilities;
    std::uint8_t priority = 5;
    std::uint64_t timeout_secs = 60;
    std::optional<QELTRequestSlaClass> sla_class;
    std::optional<QELTResourceWeights> resource_weights;
    std::optional<QELTAffinityRules> affinity;
    std::optional<QELTAffinityRules> anti_affinity;

    // "QELTResourceRequest(id: r1, type: GPU, priority: 5, timeout: 60s)"
    std::string to_string() const;
};

// A granted request: immutable once made.
class QELTResourceAllocation {
public:
    // Stamped now; expires `request.timeout_secs` later. Fails when the
    // timeout is beyond the largest duration or the expiry beyond year 9999.
    static std::variant<QELTResourceAllocation, UtcAddError> create(std::string allocation_id, std::string device_id,
                                                                    std::string device_name,
                                                                    QELTResourceRequest request);

    const std::string& allocation_id() const { return allocation_id_; }
    const std::string& device_id() const { return device_id_; }
    const std::string& device_name() const { return device_name_; }
    const QELTResourceRequest& request() const { return request_; }
    UtcTime allocated_at() const { return allocated_at_; }
    UtcTime expires_at() const { return expires_at_; }

    // Strictly past the expiry: at the very instant it is not yet expired.
    bool is_expired() const;
    // Expiry minus now in whole seconds, truncated toward zero, unclamped.
    std::int64_t remaining_time() const;

    // "QELTResourceAllocation(id: a, device: name (id), expires: 2025-03-01 10:21:30.123456 UTC)"
    std::string to_string() const;

private:
    QELTResourceAllocation() = default;

    std::string allocation_id_;
    std::string device_id_;
    std::string device_name_;
    QELTResourceRequest request_;
    UtcTime allocated_at_;
    UtcTime expires_at_;
};

// What a discovery pass found; `total_devices` is stored as given.
struct QELTDiscoveryResult {
    std::vector<QELTDevice> discovered_devices;
    std::vector<QELTDevice> updated_devices;
    std::vector<std::string> removed_devices;
    std::uint64_t total_devices = 0;

    // "QELTDiscoveryResult(discovered: 0, updated: 0, removed: 0, total: 0)"
    std::string to_string() const;
};

}  // namespace qelt
