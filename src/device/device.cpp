#include "device/device.hpp"

#include <algorithm>

#include "core/uuid.hpp"

namespace qelt {

QELTDevice::QELTDevice(std::string name, QELTDeviceType device_type)
    : id_(new_uuid_v4()), name_(std::move(name)), device_type_(device_type), last_seen_(utc_now()) {}

void QELTDevice::set_status(QELTDeviceStatus status) {
    status_ = status;
    update_last_seen();
}

void QELTDevice::update_health_metrics(const QELTDeviceHealthMetrics& metrics) {
    health_metrics_ = metrics;
    update_last_seen();
}

void QELTDevice::increment_error_count() {
    // Saturates: a count that wrapped to 0 would read as a healthy device.
    if (health_metrics_.error_count != UINT32_MAX) ++health_metrics_.error_count;
    update_last_seen();
}

void QELTDevice::update_throughput(std::uint64_t throughput) {
    health_metrics_.throughput = throughput;
    update_last_seen();
}

void QELTDevice::update_last_seen() { last_seen_ = utc_now(); }

QELTDevice QELTDevice::with_capabilities(QELTDeviceCapabilities capabilities) const {
    QELTDevice copy = *this;
    copy.capabilities_ = std::move(capabilities);
    return copy;
}

void QELTDevice::add_metadata(std::string key, std::string value) {
    metadata_.insert_or_assign(std::move(key), std::move(value));
}

bool QELTDevice::is_available() const { return status_ == QELTDeviceStatus::Available && !allocation_id_; }

bool QELTDevice::allocate(std::string allocation_id) {
    if (!is_available()) return false;
    allocation_id_ = std::move(allocation_id);
    status_ = QELTDeviceStatus::Busy;
    return true;
}

void QELTDevice::release() {
    allocation_id_.reset();
    if (status_ == QELTDeviceStatus::Busy) status_ = QELTDeviceStatus::Available;
}

void QELTDevice::add_tag(std::string tag) {
    if (!has_tag(tag)) tags_.push_back(std::move(tag));
}

bool QELTDevice::remove_tag(const std::string& tag) {
    const auto before = tags_.size();
    std::erase(tags_, tag);
    return tags_.size() != before;
}

bool QELTDevice::has_tag(const std::string& tag) const {
    return std::find(tags_.begin(), tags_.end(), tag) != tags_.end();
}

}  // namespace qelt
