#include "device/device_controller.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "core/log_facade.hpp"
#include "core/numeric.hpp"
#include "core/seeded_hash.hpp"
#include "core/uuid.hpp"
#include "device/device_health.hpp"
#include "device/discovery/device_discovery.hpp"

namespace qelt {
namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Truncates toward zero; a negative product or a NaN gives 0, a product past
// the range its largest value.
std::uint32_t truncate_u32(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= static_cast<double>(kU32Max)) return kU32Max;
    return static_cast<std::uint32_t>(v);
}

// 100 times the status's base score plus what the device offers. Every term
// and the sum saturate, so a very large device never scores low.
std::uint32_t fit_score(const QELTDevice& device) {
    const auto& caps = device.capabilities();
    std::uint64_t score = 100u * base_health_score(device.status());
    if (caps.compute_units) score += std::min<std::uint64_t>(*caps.compute_units, kU32Max);
    if (caps.memory_gb) score += truncate_u32(*caps.memory_gb * 10.0);
    if (caps.storage_gb) score += truncate_u32(*caps.storage_gb * 5.0);
    if (caps.bandwidth_gbps) score += truncate_u32(*caps.bandwidth_gbps * 20.0);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(score, kU32Max));
}

// The status a discovery pass gives a device with these readings.
QELTDeviceStatus reclassified(const QELTDevice& device) {
    const auto& m = device.health_metrics();
    bool degraded = false;
    bool busy = false;
    switch (device.device_type()) {
        case QELTDeviceType::CPU:
            degraded = m.cpu_usage_percent > 95.0 || m.temperature_celsius > 90.0;
            busy = m.cpu_usage_percent > 80.0 || m.temperature_celsius > 80.0;
            break;
        case QELTDeviceType::GPU:
            degraded = m.cpu_usage_percent > 95.0 || m.temperature_celsius > 95.0;
            busy = m.cpu_usage_percent > 85.0 || m.temperature_celsius > 85.0;
            break;
        case QELTDeviceType::Storage:
            degraded = m.response_time_ms > 100.0;
            busy = m.response_time_ms > 50.0;
            break;
        case QELTDeviceType::Network:
            degraded = m.network_latency_ms > 200.0;
            busy = m.network_latency_ms > 100.0;
            break;
        case QELTDeviceType::Memory:
        case QELTDeviceType::Sensor:
        case QELTDeviceType::Actuator:
        case QELTDeviceType::Custom:
            degraded = m.error_count > 5;
            break;
    }
    if (degraded) return QELTDeviceStatus::Degraded;
    if (busy) return QELTDeviceStatus::Busy;
    if (device.status() == QELTDeviceStatus::Allocated) return QELTDeviceStatus::Allocated;
    return QELTDeviceStatus::Available;
}

// Strictly more than the limit past `last_seen`; a stamp in the future is never stale.
bool is_stale(UtcTime last_seen, UtcTime now) {
    const UtcTime limit{last_seen.secs + QELTDeviceController::kStaleAfterSecs, last_seen.nanos};
    return now > limit;
}

}  // namespace

struct QELTDeviceController::State {
    mutable std::shared_mutex maps;
    std::map<std::string, std::shared_ptr<Slot>> devices;
    // The slots themselves, so a walk over a type never looks a device up again.
    std::map<QELTDeviceType, std::vector<std::shared_ptr<Slot>>> device_type_index;
    std::map<std::string, std::string> allocations;
    std::shared_ptr<QELTDeviceDiscovery> discovery;
    DeviceRandom random;
};

QELTDeviceController::QELTDeviceController() : QELTDeviceController(nullptr) {}

QELTDeviceController::QELTDeviceController(std::shared_ptr<QELTDeviceDiscovery> discovery, DeviceRandom random)
    : state_(std::make_unique<State>()) {
    state_->discovery = std::move(discovery);
    state_->random = random ? std::move(random) : DeviceRandom(&random_u64);
}

QELTDeviceController::~QELTDeviceController() = default;
QELTDeviceController::QELTDeviceController(QELTDeviceController&&) noexcept = default;
QELTDeviceController& QELTDeviceController::operator=(QELTDeviceController&&) noexcept = default;

double QELTDeviceController::uniform() {
    // The top 53 bits: every value exactly representable, 1.0 never reached.
    return static_cast<double>(state_->random() >> 11) * 0x1.0p-53;
}

// ---------------------------------------------------------------- registry and allocation

std::uint64_t QELTDeviceController::device_count() const {
    std::shared_lock maps(state_->maps);
    return state_->devices.size();
}

std::vector<QELTDevice> QELTDeviceController::get_all_devices() const {
    std::shared_lock maps(state_->maps);
    std::vector<QELTDevice> out;
    for (const auto& [id, slot] : state_->devices) {
        std::shared_lock lk(slot->lock, std::try_to_lock);
        if (lk.owns_lock()) out.push_back(slot->device);
    }
    return out;
}

std::vector<QELTDevice> QELTDeviceController::get_devices_by_type(QELTDeviceType device_type) const {
    std::shared_lock maps(state_->maps);
    std::vector<QELTDevice> out;
    auto it = state_->device_type_index.find(device_type);
    if (it == state_->device_type_index.end()) return out;
    for (const auto& slot : it->second) {
        std::shared_lock lk(slot->lock, std::try_to_lock);
        if (lk.owns_lock()) out.push_back(slot->device);
    }
    return out;
}

QELTStatus QELTDeviceController::allocate_device(const std::string& device_id, const std::string& allocation_id) {
    std::unique_lock maps(state_->maps);
    auto found = state_->devices.find(device_id);
    if (found == state_->devices.end()) return QELTError(QELTErrorKind::DeviceNotFound, device_id);
    // A second device under the same id would leave the first one allocated
    // with no id that can ever release it.
    if (state_->allocations.count(allocation_id))
        return QELTError(QELTErrorKind::DeviceAllocationFailed, device_id, "Allocation ID already in use");
    auto slot = found->second;
    std::unique_lock lk(slot->lock);
    if (!slot->device.allocate(allocation_id))
        return QELTError(QELTErrorKind::DeviceAllocationFailed, device_id, "Device not available");
    state_->allocations.emplace(allocation_id, device_id);
    return {};
}

QELTStatus QELTDeviceController::release_device_by_allocation(const std::string& allocation_id) {
    std::unique_lock maps(state_->maps);
    auto record = state_->allocations.find(allocation_id);
    if (record == state_->allocations.end()) return QELTError(QELTErrorKind::AllocationNotFound, allocation_id);
    const std::string device_id = std::move(record->second);
    state_->allocations.erase(record);
    auto found = state_->devices.find(device_id);
    if (found == state_->devices.end()) return QELTError(QELTErrorKind::DeviceNotFound, device_id);
    auto slot = found->second;
    std::unique_lock lk(slot->lock);
    slot->device.release();
    return {};
}

void QELTDeviceController::release_all_devices() {
    std::unique_lock maps(state_->maps);
    QELTSeededViewSet skipped;
    for (const auto& [id, slot] : state_->devices) {
        std::unique_lock lk(slot->lock, std::try_to_lock);
        if (lk.owns_lock())
            slot->device.release();
        else
            skipped.insert(id);
    }
    // A skipped device keeps its allocation, so it keeps its record too: the
    // id stays refused to other devices, and releasing it later still works.
    if (skipped.empty())
        state_->allocations.clear();
    else
        std::erase_if(state_->allocations, [&](const auto& record) { return !skipped.count(record.second); });
}

std::optional<QELTDevice> QELTDeviceController::find_suitable_device(QELTDeviceType device_type,
                                                                     const QELTDeviceCapabilities& requirements) const {
    std::shared_lock maps(state_->maps);
    auto it = state_->device_type_index.find(device_type);
    if (it == state_->device_type_index.end()) return std::nullopt;
    const auto suitable = [&](const QELTDevice& device) {
        return device.is_available() && device.capabilities().meets_requirements(requirements);
    };
    for (;;) {
        // Only the winner is copied, once, rather than every device that leads for a while.
        const Slot* best = nullptr;
        std::uint32_t best_score = 0;
        for (const auto& slot : it->second) {
            std::shared_lock lk(slot->lock);
            if (!suitable(slot->device)) continue;
            const std::uint32_t score = fit_score(slot->device);
            if (!best || score > best_score) {
                best = slot.get();
                best_score = score;
            }
        }
        if (!best) return std::nullopt;
        std::shared_lock lk(best->lock);
        if (suitable(best->device) && fit_score(best->device) == best_score) return best->device;
        // Changed through its slot since it was judged: judge every device again.
    }
}

std::string QELTDeviceController::start_health_checks(std::uint64_t interval_secs) const {
    return "Health check task started with interval " + std::to_string(interval_secs) + " seconds";
}

bool QELTDeviceController::register_device(QELTDevice device) {
    std::unique_lock maps(state_->maps);
    if (state_->devices.count(device.id())) return false;
    register_unlocked(std::move(device));
    return true;
}

std::shared_ptr<QELTDeviceController::Slot> QELTDeviceController::device_slot(const std::string& device_id) const {
    std::shared_lock maps(state_->maps);
    auto found = state_->devices.find(device_id);
    return found == state_->devices.end() ? nullptr : found->second;
}

void QELTDeviceController::register_unlocked(QELTDevice device) {
    const QELTDeviceType type = device.device_type();
    auto slot = std::make_shared<Slot>(std::move(device));
    state_->device_type_index[type].push_back(slot);
    std::string id = slot->device.id();
    state_->devices.emplace(std::move(id), std::move(slot));
}

// ---------------------------------------------------------------- discovery passes

QELTResult<QELTDiscoveryResult> QELTDeviceController::discover_devices(const Pause& pause) {
    for (int attempt = 1;; ++attempt) {
        auto result = perform_device_discovery();
        if (result.ok() || attempt == kDiscoveryAttempts) return result;
        if (facade::enabled()) {
            facade::log(facade::Level::Warn, "qelt::device::controller",
                        "Device discovery attempt " + std::to_string(attempt) + " failed: " + result.error().fmt() +
                            ", retrying in " + std::to_string(kRetryDelay.count()) + "ms");
        }
        // The registry is not locked while waiting.
        if (pause)
            pause(kRetryDelay);
        else
            std::this_thread::sleep_for(kRetryDelay);
    }
}

QELTResult<QELTDiscoveryResult> QELTDeviceController::perform_device_discovery() {
    std::unique_lock maps(state_->maps);
    QELTDiscoveryResult result;

    for (const auto& [id, slot] : state_->devices) {
        std::unique_lock lk(slot->lock, std::try_to_lock);
        if (!lk.owns_lock()) continue;
        slot->device.update_last_seen();
        slot->device.set_status(reclassified(slot->device));
        result.updated_devices.push_back(slot->device);
    }

    auto candidates = discover_hardware_devices();
    if (!candidates.ok()) return std::move(candidates).error();
    for (auto& device : *candidates) {
        if (state_->devices.count(device.id())) continue;
        result.discovered_devices.push_back(device);
        register_unlocked(std::move(device));
    }

    if (uniform() < kSimulatedDeviceChance) {
        QELTDevice device = create_mock_device_for_discovery();
        result.discovered_devices.push_back(device);
        register_unlocked(std::move(device));
    }

    const UtcTime now = utc_now();
    std::vector<std::string> stale;
    for (const auto& [id, slot] : state_->devices) {
        std::shared_lock lk(slot->lock, std::try_to_lock);
        if (lk.owns_lock() && is_stale(slot->device.last_seen(), now)) stale.push_back(id);
    }
    remove_devices(stale);
    result.removed_devices = std::move(stale);

    result.total_devices = state_->devices.size();
    return result;
}

QELTResult<std::vector<QELTDevice>> QELTDeviceController::discover_hardware_devices() {
    if (state_->discovery) return state_->discovery->discover_all();
    // No engine: nothing probes the host, so a fresh registry stays empty.
    QELTDeviceController probe;
    auto done = probe.discover_system_devices(QELTDeviceControlConfig{});
    if (!done.ok()) return std::move(done).error();
    return probe.get_all_devices();
}

void QELTDeviceController::remove_devices(const std::vector<std::string>& device_ids) {
    std::unordered_set<const Slot*> removed;
    std::set<QELTDeviceType> types;
    for (const auto& device_id : device_ids) {
        auto found = state_->devices.find(device_id);
        if (found == state_->devices.end()) continue;
        auto slot = std::move(found->second);
        state_->devices.erase(found);
        std::shared_lock lk(slot->lock);
        removed.insert(slot.get());
        types.insert(slot->device.device_type());
        if (const auto& allocation = slot->device.get_allocation_id()) {
            // Only the record that names this device: the id may have come with
            // the device from elsewhere and belong to another one here.
            auto record = state_->allocations.find(*allocation);
            if (record != state_->allocations.end() && record->second == device_id) state_->allocations.erase(record);
        }
    }
    // One sweep per type list, however many of its devices went.
    for (QELTDeviceType type : types)
        std::erase_if(state_->device_type_index[type], [&](const auto& slot) { return removed.count(slot.get()); });
}

QELTDevice QELTDeviceController::create_mock_device_for_discovery() {
    static constexpr QELTDeviceType kTypes[] = {QELTDeviceType::CPU, QELTDeviceType::GPU, QELTDeviceType::Memory,
                                                QELTDeviceType::Storage, QELTDeviceType::Network};
    const QELTDeviceType type = kTypes[state_->random() % 5];
    const std::uint64_t draw = state_->random();
    std::string name;
    switch (type) {
        case QELTDeviceType::CPU:
            name = "CPU-" + std::to_string(draw % 32 + 1) + "-cores";
            break;
        case QELTDeviceType::GPU:
            name = "GPU-" + std::to_string(draw % 24 + 1) + "-GB";
            break;
        case QELTDeviceType::Memory:
            name = "Memory-" + std::to_string(draw % 64 + 1) + "-GB";
            break;
        case QELTDeviceType::Storage:
            name = "Storage-" + std::to_string(draw % 10 + 1) + "-TB";
            break;
        default:
            name = "Network-" + std::to_string(draw % 100 + 1) + "-Gbps";
            break;
    }
    QELTDevice device(std::move(name), type);
    QELTDeviceCapabilities caps;
    caps.compute_units = state_->random() % 1000 + 100;
    caps.memory_gb = 1.0 + 64.0 * uniform();
    return device.with_capabilities(std::move(caps));
}

QELTStatus QELTDeviceController::discover_system_devices(const QELTDeviceControlConfig&) {
    std::unique_lock maps(state_->maps);
    return {};
}

// ---------------------------------------------------------------- health

std::vector<std::pair<std::string, std::uint8_t>> QELTDeviceController::perform_health_checks() {
    std::unique_lock maps(state_->maps);
    std::vector<std::pair<std::string, std::uint8_t>> scores;
    for (const auto& [id, slot] : state_->devices) {
        std::unique_lock lk(slot->lock);
        QELTDevice& device = slot->device;
        QELTDeviceHealthMetrics m = device.health_metrics();
        m.cpu_usage_percent = 100.0 * uniform();
        m.memory_usage_percent = 100.0 * uniform();
        m.temperature_celsius = 30.0 + 50.0 * uniform();
        // Saturates: a count that wrapped to 0 would read as a healthy device.
        if (uniform() < 0.01 && m.error_count != std::numeric_limits<std::uint32_t>::max()) ++m.error_count;
        m.throughput = state_->random() % 1000;
        m.network_latency_ms = 200.0 * uniform();
        m.disk_iops = static_cast<std::uint64_t>(500.0 * uniform());
        m.battery_level_percent = 100.0 * uniform();
        m.response_time_ms = 150.0 * uniform();
        m.uptime_seconds = add_saturating(m.uptime_seconds, 30);
        device.update_health_metrics(m);

        const std::uint8_t score = device.dynamic_health_score(device.health_metrics());
        if (score < 20) {
            device.set_status(QELTDeviceStatus::Error);
        } else if (score < 50) {
            device.set_status(QELTDeviceStatus::Maintenance);
        } else if (score < 70) {
            device.set_status(QELTDeviceStatus::Degraded);
        } else if (device.status() == QELTDeviceStatus::Error || device.status() == QELTDeviceStatus::Maintenance ||
                   device.status() == QELTDeviceStatus::Degraded) {
            device.set_status(QELTDeviceStatus::Available);
        }
        scores.emplace_back(id, score);
    }
    return scores;
}

QELTResult<QELTDeviceHealthMetrics> QELTDeviceController::get_device_health(const std::string& device_id) const {
    std::shared_lock maps(state_->maps);
    auto found = state_->devices.find(device_id);
    if (found == state_->devices.end()) return QELTError(QELTErrorKind::DeviceNotFound, device_id);
    std::shared_lock lk(found->second->lock);
    return found->second->device.health_metrics();
}

std::map<std::string, QELTDeviceHealthMetrics> QELTDeviceController::get_all_device_health() const {
    std::shared_lock maps(state_->maps);
    std::map<std::string, QELTDeviceHealthMetrics> out;
    for (const auto& [id, slot] : state_->devices) {
        std::shared_lock lk(slot->lock);
        out.emplace(id, slot->device.health_metrics());
    }
    return out;
}

}  // namespace qelt
