// The device registry: devices found by discovery passes, indexed by type,
// handed out under allocation ids and taken back, picked by best fit, and
// watched by simulated health checks.
//
// Every device sits behind its own read/write lock. Operations that visit
// every device only try the locks and skip a device someone else holds; the
// others wait. The maps themselves are guarded by one lock of the controller,
// taken exclusively by the operations that change them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "device/device.hpp"
#include "device/resource_request.hpp"

namespace qelt {

class QELTDeviceDiscovery;

// A source of uniformly distributed 64-bit numbers.
using DeviceRandom = std::function<std::uint64_t()>;

class QELTDeviceController {
public:
    // One registered device and its lock.
    struct Slot {
        explicit Slot(QELTDevice d) : device(std::move(d)) {}
        mutable std::shared_mutex lock;
        QELTDevice device;
    };

    // How the controller waits between discovery attempts.
    using Pause = std::function<void(std::chrono::milliseconds)>;

    static constexpr int kDiscoveryAttempts = 3;
    static constexpr std::chrono::milliseconds kRetryDelay{500};
    static constexpr std::int64_t kStaleAfterSecs = 300;
    static constexpr double kSimulatedDeviceChance = 0.05;

    // No discovery engine, the calling thread's generator (fresh in a child after fork).
    QELTDeviceController();
    // `discovery` (may be null) supplies the candidates of each pass;
    // `random` replaces the generator.
    explicit QELTDeviceController(std::shared_ptr<QELTDeviceDiscovery> discovery, DeviceRandom random = {});
    ~QELTDeviceController();
    QELTDeviceController(QELTDeviceController&&) noexcept;
    QELTDeviceController& operator=(QELTDeviceController&&) noexcept;

    std::uint64_t device_count() const;
    // Copies, in registry order; devices whose lock is held are skipped.
    std::vector<QELTDevice> get_all_devices() const;
    // Copies, in registration order; devices whose lock is held are skipped.
    std::vector<QELTDevice> get_devices_by_type(QELTDeviceType device_type) const;

    // Fails with DeviceNotFound, or DeviceAllocationFailed when the allocation
    // id is already in use or the device is not available.
    QELTStatus allocate_device(const std::string& device_id, const std::string& allocation_id);
    QELTStatus release_device_by_allocation(const std::string& allocation_id);
    void release_all_devices();
    // The free device of the type meeting `requirements` with the highest
    // score; the first registered among equals.
    std::optional<QELTDevice> find_suitable_device(QELTDeviceType device_type,
                                                   const QELTDeviceCapabilities& requirements) const;
    // Starts nothing: health checks run only when asked for.
    std::string start_health_checks(std::uint64_t interval_secs) const;

    // Up to three passes, `pause(kRetryDelay)` between them (a plain sleep
    // when no pause is given); the last error when all three fail.
    QELTResult<QELTDiscoveryResult> discover_devices(const Pause& pause = {});
    // One pass: reclassify, register candidates and perhaps one simulated
    // device, remove stale devices.
    QELTResult<QELTDiscoveryResult> perform_device_discovery();
    QELTStatus discover_system_devices(const QELTDeviceControlConfig& config);
    // (device id, score 0..100) for every device, in registry order.
    std::vector<std::pair<std::string, std::uint8_t>> perform_health_checks();
    QELTResult<QELTDeviceHealthMetrics> get_device_health(const std::string& device_id) const;
    std::map<std::string, QELTDeviceHealthMetrics> get_all_device_health() const;

    // Registers a device as a discovery pass does; false (and nothing
    // changes) when its id is already registered. The C++ way in for
    // devices that come from elsewhere.
    bool register_device(QELTDevice device);
    // The slot of a registered device, or null.
    std::shared_ptr<Slot> device_slot(const std::string& device_id) const;

private:
    struct State;

    QELTDevice create_mock_device_for_discovery();
    QELTResult<std::vector<QELTDevice>> discover_hardware_devices();
    void register_unlocked(QELTDevice device);
    void remove_devices(const std::vector<std::string>& device_ids);
    double uniform();

    std::unique_ptr<State> state_;
};

}  // namespace qelt
