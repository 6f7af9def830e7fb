#include "device/resource_request.hpp"

#include "core/text.hpp"

namespace qelt {

const char* sla_class_name(QELTRequestSlaClass sla) {
    switch (sla) {
        case QELTRequestSlaClass::Critical:
            return "Critical";
        case QELTRequestSlaClass::High:
            return "High";
        case QELTRequestSlaClass::Medium:
            return "Medium";
        case QELTRequestSlaClass::Low:
            break;
    }
    return "Low";
}

std::string QELTResourceWeights::to_string() const {
    return "QELTResourceWeights(compute: " + shortest_fixed(compute_weight) +
           ", memory: " + shortest_fixed(memory_weight) + ", storage: " + shortest_fixed(storage_weight) +
           ", bandwidth: " + shortest_fixed(bandwidth_weight) + ")";
}

std::string QELTAffinityRules::to_string() const {
    return "QELTAffinityRules(required: " + std::to_string(required_labels.size()) +
           ", preferred: " + std::to_string(preferred_labels.size()) +
           ", forbidden: " + std::to_string(forbidden_labels.size()) + ")";
}

std::string QELTResourceRequest::to_string() const {
    return "QELTResourceRequest(id: " + request_id + ", type: " + device_type_name(device_type) +
           ", priority: " + std::to_string(priority) + ", timeout: " + std::to_string(timeout_secs) + "s)";
}

std::variant<QELTResourceAllocation, UtcAddError> QELTResourceAllocation::create(std::string allocation_id,
                                                                                 std::string device_id,
                                                                                 std::string device_name,
                                                                                 QELTResourceRequest request) {
    const UtcTime now = utc_now();
    auto expiry = utc_add_secs(now, request.timeout_secs);
    if (const auto* err = std::get_if<UtcAddError>(&expiry)) return *err;
    QELTResourceAllocation a;
    a.allocation_id_ = std::move(allocation_id);
    a.device_id_ = std::move(device_id);
    a.device_name_ = std::move(device_name);
    a.request_ = std::move(request);
    a.allocated_at_ = now;
    a.expires_at_ = std::get<UtcTime>(expiry);
    return a;
}

bool QELTResourceAllocation::is_expired() const { return utc_now() > expires_at_; }

std::int64_t QELTResourceAllocation::remaining_time() const { return utc_whole_secs_between(utc_now(), expires_at_); }

std::string QELTResourceAllocation::to_string() const {
    return "QELTResourceAllocation(id: " + allocation_id_ + ", device: " + device_name_ + " (" + device_id_ +
           "), expires: " + utc_display(expires_at_) + ")";
}

std::string QELTDiscoveryResult::to_string() const {
    return "QELTDiscoveryResult(discovered: " + std::to_string(discovered_devices.size()) +
           ", updated: " + std::to_string(updated_devices.size()) +
           ", removed: " + std::to_string(removed_devices.size()) + ", total: " + std::to_string(total_devices) + ")";
}

}  // namespace qelt
