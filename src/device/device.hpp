// One managed device: a value with a small lifecycle (allocate, release,
// status changes, a liveness stamp) and its health judgements.
//
// A device is copied whole, its id included, so a copy handed out of a
// registry names the same device.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "device/device_types.hpp"
#include "device/utc_time.hpp"

namespace qelt {

class QELTDevice {
public:
    // A fresh version-4 id, status Unknown, no allocation, last seen now.
    QELTDevice(std::string name, QELTDeviceType device_type);

    const std::string& id() const { return id_; }
    const std::string& name() const { return name_; }
    QELTDeviceType device_type() const { return device_type_; }
    QELTDeviceStatus status() const { return status_; }
    const QELTDeviceCapabilities& capabilities() const { return capabilities_; }
    const QELTDeviceHealthMetrics& health_metrics() const { return health_metrics_; }
    const std::vector<std::string>& tags() const { return tags_; }
    const std::optional<std::string>& location() const { return location_; }
    const std::optional<std::string>& group() const { return group_; }
    const std::optional<std::string>& get_allocation_id() const { return allocation_id_; }
    const std::map<std::string, std::string>& metadata() const { return metadata_; }
    UtcTime last_seen() const { return last_seen_; }

    // These stamp last_seen.
    void set_status(QELTDeviceStatus status);
    void update_health_metrics(const QELTDeviceHealthMetrics& metrics);
    void increment_error_count();
    void update_throughput(std::uint64_t throughput);
    void update_last_seen();

    // A full copy (same id, same last_seen) with other capabilities.
    QELTDevice with_capabilities(QELTDeviceCapabilities capabilities) const;

    void set_location(std::string location) { location_ = std::move(location); }
    void set_group(std::optional<std::string> group) { group_ = std::move(group); }
    void add_metadata(std::string key, std::string value);

    bool is_available() const;
    bool is_allocated() const { return allocation_id_.has_value(); }
    // Succeeds only from Available with no allocation held: stores the id and
    // turns Busy. Leaves last_seen alone.
    bool allocate(std::string allocation_id);
    // Drops the allocation; Busy turns back into Available, any other status stays.
    void release();

    // Appends unless an equal tag is present.
    void add_tag(std::string tag);
    // Removes every equal tag; true if any was removed.
    bool remove_tag(const std::string& tag);
    bool has_tag(const std::string& tag) const;

    // Health judgements (device_health.cpp).
    std::uint8_t health_score() const;
    std::uint8_t dynamic_health_score(const QELTDeviceHealthMetrics& metrics) const;
    bool is_responsive(std::int64_t timeout_secs) const;
    bool is_healthy(const QELTDeviceHealthMetrics& metrics, std::int64_t timeout_secs) const;

private:
    std::string id_;
    std::string name_;
    QELTDeviceType device_type_;
    QELTDeviceStatus status_ = QELTDeviceStatus::Unknown;
    QELTDeviceCapabilities capabilities_;
    std::vector<std::string> tags_;
    std::optional<std::string> location_;
    std::optional<std::string> group_;
    std::optional<std::string> allocation_id_;
    std::map<std::string, std::string> metadata_;
    QELTDeviceHealthMetrics health_metrics_;
    UtcTime last_seen_;
};

}  // namespace qelt
