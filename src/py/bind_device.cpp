// Devices: the device model and its health judgements, resource requests and
// allocations, discovery results, the device control module and the device
// controller (resource requests, allocations, discovery results and the
// resource-pool records are in bind_device_resources.cpp).
#include <chrono>
#include <thread>

#include "device/device.hpp"
#include "device/device_control_module.hpp"
#include "device/device_controller.hpp"
#include "device/resource_request.hpp"
#include "py/toolkit.hpp"

namespace qelt::py {
namespace {

// ---- enumerations

std::string device_type_text(const QELTDeviceType& t) { return device_type_name(t); }
std::string sla_text(const QELTRequestSlaClass& s) { return sla_class_name(s); }

template <QELTDeviceType V>
QELTDeviceType new_device_type() {
    return V;
}

// ---- QELTDevice

template <int Tag>
QELTDevice make_device(std::string name, QELTDeviceType device_type) {
    return QELTDevice(std::move(name), device_type);
}

// ---- NetworkDeviceInfo

template <int Tag>
NetworkDeviceInfo make_info(std::string id, std::string device_type, std::string source) {
    return {std::move(id), std::move(device_type), std::move(source)};
}

// ---- QELTDeviceController

QELTDiscoveryResult discover_devices(QELTDeviceController& c) {
    // The pause between attempts lets other Python threads run; no registry
    // lock is held across it.
    auto pause = [](std::chrono::milliseconds d) { without_gil([&] { std::this_thread::sleep_for(d); }); };
    return unwrap(block_on([&] { return c.discover_devices(pause); }), "Device discovery failed: ");
}

void discover_system_devices(QELTDeviceController& c, QELTDeviceControlConfig config) {
    unwrap(block_on([&] { return c.discover_system_devices(config); }), "System device discovery failed: ");
}

std::optional<QELTDevice> find_suitable_device(const QELTDeviceController& c, QELTDeviceType device_type,
                                               QELTDeviceCapabilities requirements) {
    return block_on([&] { return c.find_suitable_device(device_type, requirements); });
}

void allocate_device(QELTDeviceController& c, std::string device_id, std::string allocation_id) {
    unwrap(block_on([&] { return c.allocate_device(device_id, allocation_id); }), "Device allocation failed: ");
}

void release_device_by_allocation(QELTDeviceController& c, std::string allocation_id) {
    unwrap(block_on([&] { return c.release_device_by_allocation(allocation_id); }), "Device release failed: ");
}

// A new list of (id, score) tuples.
PyObject* perform_health_checks(QELTDeviceController& c) {
    auto scores = block_on([&] { return c.perform_health_checks(); });
    Ref list(check(PyList_New(static_cast<Py_ssize_t>(scores.size()))));
    for (std::size_t i = 0; i < scores.size(); ++i) {
        Ref id(to_py(scores[i].first));
        Ref score(to_py(scores[i].second));
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), check(PyTuple_Pack(2, id.get(), score.get())));
    }
    return list.release();
}

QELTDeviceHealthMetrics get_device_health(const QELTDeviceController& c, std::string device_id) {
    return unwrap(block_on([&] { return c.get_device_health(device_id); }), "Failed to get device health: ");
}

std::map<std::string, QELTDeviceHealthMetrics> get_all_device_health(const QELTDeviceController& c) {
    return block_on([&] { return c.get_all_device_health(); });
}

// ---- docs

constexpr const char* kDeviceDoc =
    "QELTDevice(name, device_type)\n--\n\n"
    "Smart device representation\n\n"
    "This struct represents a smart device in the QELT system, including its status, capabilities,\n"
    "health metrics, and lifecycle information.";
constexpr const char* kDeviceTypeDoc =
    "Device type enumeration\n\n"
    "This enum defines the different types of devices supported by QELT. Each device type\n"
    "has specific capabilities and use cases in the system.";
constexpr const char* kDeviceStatusDoc =
    "Device status enumeration\n\n"
    "This enum defines the different statuses a device can have during its lifecycle.";
constexpr const char* kCapabilitiesDoc =
    "QELTDeviceCapabilities()\n--\n\n"
    "Device capabilities structure\n\n"
    "This struct defines the capabilities of a device, including compute power, memory, storage,\n"
    "bandwidth, and custom capabilities. It supports a fluent builder API for easy configuration.";
constexpr const char* kMetricsDoc =
    "QELTDeviceHealthMetrics()\n--\n\n"
    "Device health metrics structure\n\n"
    "This struct contains health metrics for monitoring device performance and reliability.";
constexpr const char* kNetworkInfoDoc =
    "NetworkDeviceInfo(id, device_type, source)\n--\n\n"
    "Network device information for remote device discovery";
constexpr const char* kDeviceConfigDoc = "QELTDeviceConfig()\n--\n\nConfiguration for device module";
constexpr const char* kControlConfigDoc = "QELTDeviceControlConfig()\n--\n\nConfiguration for device control module";

constexpr const char* kSlaDoc =
    "SLA class for a resource request.\n\n"
    "This enum describes the service level expectations for a request. Schedulers can\n"
    "use this information to trade off between latency, availability, and resource usage.";
constexpr const char* kControlModuleDoc =
    "Main device control module for QELT.\n\n"
    "This module provides comprehensive smart device control functionality, including device discovery,\n"
    "control, and resource scheduling. It manages devices and their resources across distributed environments.";

constexpr const char* kControllerDoc =
    "QELTDeviceController()\n--\n\nDevice controller - manages device lifecycle and state";

// ---- definitions

void define_enums(TypeRegistry& reg) {
    using T = QELTDeviceType;
    reg.add(Enum<T>("QELTDeviceType", kDeviceTypeDoc)
                .value("CPU", T::CPU)
                .value("GPU", T::GPU)
                .value("Memory", T::Memory)
                .value("Storage", T::Storage)
                .value("Network", T::Network)
                .value("Sensor", T::Sensor)
                .value("Actuator", T::Actuator)
                .value("Custom", T::Custom)
                .str<&device_type_text>()
                .static_method<&new_device_type<T::CPU>>("new_cpu()\n--\n\n")
                .static_method<&new_device_type<T::GPU>>("new_gpu()\n--\n\n")
                .static_method<&new_device_type<T::Memory>>("new_memory()\n--\n\n")
                .static_method<&new_device_type<T::Storage>>("new_storage()\n--\n\n")
                .static_method<&new_device_type<T::Network>>("new_network()\n--\n\n")
                .static_method<&new_device_type<T::Sensor>>("new_sensor()\n--\n\n")
                .static_method<&new_device_type<T::Actuator>>("new_actuator()\n--\n\n")
                .static_method<&new_device_type<T::Custom>>("new_custom()\n--\n\n")
                .finish());

    using S = QELTDeviceStatus;
    reg.add(Enum<S>("QELTDeviceStatus", kDeviceStatusDoc)
                .value("Unknown", S::Unknown)
                .value("Available", S::Available)
                .value("Busy", S::Busy)
                .value("Error", S::Error)
                .value("Offline", S::Offline)
                .value("Maintenance", S::Maintenance)
                .value("Degraded", S::Degraded)
                .value("Allocated", S::Allocated)
                .finish());

    using L = QELTRequestSlaClass;
    reg.add(Enum<L>("QELTRequestSlaClass", kSlaDoc)
                .value("Critical", L::Critical)
                .value("High", L::High)
                .value("Medium", L::Medium)
                .value("Low", L::Low)
                .str<&sla_text>()
                .finish());
}

void define_device_model(TypeRegistry& reg) {
    using D = QELTDevice;
    reg.add(Class<D>("QELTDevice", kDeviceDoc)
                .init<&make_device<0>>()
                .static_method<&make_device<1>>("default_device(name, device_type)\n--\n\n")
                .method<&D::id>("id($self)\n--\n\n")
                .method<&D::name>("name($self)\n--\n\n")
                .method<&D::device_type>("device_type($self)\n--\n\n")
                .method<&D::status>("status($self)\n--\n\n")
                .method<&D::capabilities>("capabilities($self)\n--\n\n")
                .method<&D::health_metrics>("health_metrics($self)\n--\n\n")
                .method<&D::set_status>("set_status($self, status)\n--\n\n")
                .method<&D::update_health_metrics>("update_health_metrics($self, metrics)\n--\n\n")
                .method<&D::increment_error_count>("increment_error_count($self)\n--\n\n")
                .method<&D::update_throughput>("update_throughput($self, throughput)\n--\n\n")
                .method<&D::with_capabilities>("with_capabilities($self, capabilities)\n--\n\n")
                .method<&D::set_location>("set_location($self, location)\n--\n\n")
                .method<&D::add_metadata>("add_metadata($self, key, value)\n--\n\n")
                .method<&D::metadata>("metadata($self)\n--\n\n")
                .method<&D::update_last_seen>("update_last_seen($self)\n--\n\n")
                .method<&D::is_available>("is_available($self)\n--\n\n")
                .method<&D::is_allocated>("is_allocated($self)\n--\n\n")
                .method<&D::allocate>("allocate($self, allocation_id)\n--\n\n")
                .method<&D::release>("release($self)\n--\n\n")
                .method<&D::group>("group($self)\n--\n\n")
                .method<&D::set_group>("set_group($self, group)\n--\n\n")
                .method<&D::tags>("tags($self)\n--\n\n")
                .method<&D::add_tag>("add_tag($self, tag)\n--\n\n")
                .method<&D::remove_tag>("remove_tag($self, tag)\n--\n\n")
                .method<&D::has_tag>("has_tag($self, tag)\n--\n\n")
                .method<&D::get_allocation_id>("get_allocation_id($self)\n--\n\n")
                .method<&D::health_score>("health_score($self)\n--\n\n")
                .method<&D::is_responsive>("is_responsive($self, timeout_secs)\n--\n\n")
                .method<&D::dynamic_health_score>("dynamic_health_score($self, health_metrics)\n--\n\n")
                .method<&D::is_healthy>("is_healthy($self, health_metrics, timeout_secs)\n--\n\n")
                .finish());

    using C = QELTDeviceCapabilities;
    reg.add(Class<C>("QELTDeviceCapabilities", kCapabilitiesDoc)
                .init<>()
                .static_method<&default_value<C>>("default_capabilities()\n--\n\n")
                .method<&C::with_compute_units>("with_compute_units($self, units)\n--\n\n")
                .method<&C::with_memory_gb>("with_memory_gb($self, memory)\n--\n\n")
                .method<&C::with_storage_gb>("with_storage_gb($self, storage)\n--\n\n")
                .method<&C::with_bandwidth_gbps>("with_bandwidth_gbps($self, bandwidth)\n--\n\n")
                .method<&C::with_custom_capability>("with_custom_capability($self, key, value)\n--\n\n")
                .getter<&C::compute_units>("get_compute_units($self)\n--\n\n")
                .getter<&C::memory_gb>("get_memory_gb($self)\n--\n\n")
                .getter<&C::storage_gb>("get_storage_gb($self)\n--\n\n")
                .getter<&C::bandwidth_gbps>("get_bandwidth_gbps($self)\n--\n\n")
                .getter<&C::custom_capabilities>("get_custom_capabilities($self)\n--\n\n")
                .method<&C::meets_requirements>("meets_requirements($self, requirements)\n--\n\n")
                .finish());

    using H = QELTDeviceHealthMetrics;
    reg.add(Class<H>("QELTDeviceHealthMetrics", kMetricsDoc)
                .init<>()
                .static_method<&default_value<H>>("default_metrics()\n--\n\n")
                .finish());

    using DC = QELTDeviceConfig;
    reg.add(Class<DC>("QELTDeviceConfig", kDeviceConfigDoc)
                .init<>()
                .static_method<&default_value<DC>>("default_config()\n--\n\n")
                .finish());
    using CC = QELTDeviceControlConfig;
    reg.add(Class<CC>("QELTDeviceControlConfig", kControlConfigDoc)
                .init<>()
                .static_method<&default_value<CC>>("default_config()\n--\n\n")
                .finish());

    reg.add(Class<NetworkDeviceInfo>("NetworkDeviceInfo", kNetworkInfoDoc)
                .init<&make_info<0>>()
                .static_method<&make_info<1>>("default_info(id, device_type, source)\n--\n\n")
                .finish());
}

void define_controller(TypeRegistry& reg) {
    reg.add(Class<QELTDeviceControlModule>("QELTDeviceControlModule", kControlModuleDoc)
                .method<&QELTDeviceControlModule::get_config>("get_config($self)\n--\n\n")
                .finish());
    using C = QELTDeviceController;
    reg.add(Class<C>("QELTDeviceController", kControllerDoc)
                .init<>()
                .static_method<&default_value<C>>("default_controller()\n--\n\n")
                .method<&discover_devices>("discover_devices($self)\n--\n\n")
                .method<&discover_system_devices>("discover_system_devices($self, config)\n--\n\n")
                .method<&find_suitable_device>("find_suitable_device($self, device_type, requirements)\n--\n\n")
                .method<&allocate_device>("allocate_device($self, device_id, allocation_id)\n--\n\n")
                .method<&release_device_by_allocation>("release_device_by_allocation($self, allocation_id)\n--\n\n")
                .method<&C::get_all_devices>("get_all_devices($self)\n--\n\n")
                .method<&C::release_all_devices>("release_all_devices($self)\n--\n\n")
                .method<&perform_health_checks>("perform_health_checks($self)\n--\n\n")
                .method<&get_device_health>("get_device_health($self, device_id)\n--\n\n")
                .method<&get_all_device_health>("get_all_device_health($self)\n--\n\n")
                .method<&C::device_count>("device_count($self)\n--\n\n")
                .method<&C::get_devices_by_type>("get_devices_by_type($self, device_type)\n--\n\n")
                .method<&C::start_health_checks>("start_health_checks($self, interval_secs)\n--\n\n")
                .finish());
}

void define(TypeRegistry& reg) {
    define_enums(reg);
    define_device_model(reg);
    define_controller(reg);
}

}  // namespace

QELT_PY_AREA(device, 100, define);

}  // namespace qelt::py
