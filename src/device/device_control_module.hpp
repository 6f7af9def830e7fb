// The device control module: holds its settings and shows them.
#pragma once

#include <string>

#include "device/device_types.hpp"

namespace qelt {

class QELTDeviceControlModule {
public:
    explicit QELTDeviceControlModule(QELTDeviceControlConfig config = {}) : config_(config) {}
    const QELTDeviceControlConfig& config() const { return config_; }
    std::string get_config() const { return config_.debug_text(); }

private:
    QELTDeviceControlConfig config_;
};

}  // namespace qelt
