// Devices, continued: resource requests and allocations, discovery results,
// the resource-pool records and the pool manager. Kept apart from
// bind_device.cpp so that each of the two compiles quickly.
#include <map>

#include "device/device_controller.hpp"
#include "device/resource_pool.hpp"
#include "device/resource_request.hpp"
#include "py/toolkit.hpp"

namespace qelt::py {
namespace {

// ---- QELTResourceRequest, QELTResourceWeights

QELTResourceRequest make_request(std::string request_id, QELTDeviceType device_type,
                                 QELTDeviceCapabilities required_capabilities, std::uint8_t priority,
                                 std::uint64_t timeout_secs) {
    QELTResourceRequest r;
    r.request_id = std::move(request_id);
    r.device_type = device_type;
    r.required_capabilities = std::move(required_capabilities);
    r.priority = priority;
    r.timeout_secs = timeout_secs;
    return r;
}

QELTResourceWeights make_weights(double compute_weight, double memory_weight, double storage_weight,
                                 double bandwidth_weight) {
    return {compute_weight, memory_weight, storage_weight, bandwidth_weight};
}

// ---- QELTResourceAllocation

QELTResourceAllocation make_allocation(std::string allocation_id, std::string device_id, std::string device_name,
                                       QELTResourceRequest request) {
    auto made = QELTResourceAllocation::create(std::move(allocation_id), std::move(device_id), std::move(device_name),
                                               std::move(request));
    if (auto* err = std::get_if<UtcAddError>(&made)) raise(PyExc_OverflowError, utc_add_error_text(*err));
    return std::get<QELTResourceAllocation>(std::move(made));
}

std::string allocated_at(const QELTResourceAllocation& a) { return utc_rfc3339(a.allocated_at()); }
std::string expires_at(const QELTResourceAllocation& a) { return utc_rfc3339(a.expires_at()); }

// ---- QELTResourcePoolConfig, QELTResourcePoolStatistics

QELTResourcePoolConfig pool_config_with_name(std::string name, QELTDeviceType device_type) {
    QELTResourcePoolConfig c;
    c.name = std::move(name);
    c.device_type = device_type;
    return c;
}

// A new dict of new status objects to counts.
PyObject* get_status_distribution(const QELTResourcePoolStatistics& s) {
    Ref dict(check(PyDict_New()));
    for (const auto& [status, count] : s.status_distribution) {
        Ref key(to_py(status));
        Ref value(to_py(count));
        check(PyDict_SetItem(dict.get(), key.get(), value.get()));
    }
    return dict.release();
}

// Replaces the whole map; of two keys with the same status the later wins.
void set_status_distribution(QELTResourcePoolStatistics& s, Ref value) {
    constexpr const char* kName = "status_distribution";
    if (!PyDict_Check(value.get())) raise_arg(PyExc_TypeError, kName, "expected dict, got " + type_name(value.get()));
    // Converting a value may run Python code (an int subclass's comparison),
    // which could change the dict under a running PyDict_Next: walk a snapshot.
    Ref items(check(PyDict_Items(value.get())));
    std::map<QELTDeviceStatus, std::uint64_t> out;
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.get()); i < n; ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        out.insert_or_assign(Conv<QELTDeviceStatus>::from_py(PyTuple_GET_ITEM(pair, 0), kName),
                             Conv<std::uint64_t>::from_py(PyTuple_GET_ITEM(pair, 1), kName));
    }
    s.status_distribution = std::move(out);
}

// ---- docs

constexpr const char* kRequestDoc =
    "QELTResourceRequest(request_id, device_type, required_capabilities, priority=5, timeout_secs=60)\n--\n\n"
    "Request structure for resource allocation.\n\n"
    "This struct defines the requirements for resource allocation, including device type, capabilities,\n"
    "priority, timeout, and advanced scheduling preferences such as SLA, resource weights,\n"
    "and affinity rules. New fields are optional to preserve backward compatibility.";
constexpr const char* kWeightsDoc =
    "QELTResourceWeights(compute_weight=1.0, memory_weight=1.0, storage_weight=1.0, bandwidth_weight=1.0)\n--\n\n"
    "Multi-dimensional resource weights for scheduling.\n\n"
    "This struct allows callers to express how important different resource dimensions are\n"
    "(compute, memory, storage, bandwidth) for a specific request. Schedulers can use these\n"
    "weights when computing fitness scores.";
constexpr const char* kAffinityDoc =
    "QELTAffinityRules()\n--\n\n"
    "Affinity and anti-affinity rules for device selection.\n\n"
    "Rules are expressed as label key/value pairs. Implementations can interpret labels\n"
    "using device metadata such as location, zone, rack, tenant, etc.";
constexpr const char* kAllocationDoc =
    "QELTResourceAllocation(allocation_id, device_id, device_name, request)\n--\n\n"
    "Result structure for resource allocation.\n\n"
    "This struct contains information about a successful resource allocation, including the allocated\n"
    "device, allocation time, and expiration time.";
constexpr const char* kDiscoveryDoc =
    "QELTDiscoveryResult()\n--\n\n"
    "Result structure for device discovery operations.\n\n"
    "This struct contains information about the results of a device discovery scan, including\n"
    "discovered, updated, and removed devices.";
constexpr const char* kPoolConfigDoc =
    "QELTResourcePoolConfig()\n--\n\n"
    "Configuration for a resource pool\n\n"
    "This struct defines the configuration options for creating a resource pool, including\n"
    "name, device type, and various operational parameters.";
constexpr const char* kPoolStatsDoc =
    "QELTResourcePoolStatistics()\n--\n\n"
    "Resource pool statistics structure\n\n"
    "This struct contains comprehensive statistics for a resource pool, including device counts,\n"
    "utilization, total resources, and detailed health metrics.";
constexpr const char* kPoolManagerDoc =
    "QELTResourcePoolManager()\n--\n\n"
    "Resource pool manager for managing multiple resource pools\n\n"
    "This struct manages multiple resource pools, providing methods for creating, retrieving,\n"
    "and removing pools, as well as getting overall statistics.";
constexpr const char* kPoolDoc =
    "Resource pool for managing multiple similar devices\n\n"
    "This struct manages a pool of devices of the same type, tracking their availability,\n"
    "allocation status, and capacity. It provides methods for adding/removing devices,\n"
    "allocating/releasing devices, and collecting statistics.";

// ---- definitions

void define_pools(TypeRegistry& reg) {
    using P = QELTResourcePoolConfig;
    reg.add(Class<P>("QELTResourcePoolConfig", kPoolConfigDoc)
                .init<>()
                .static_method<&pool_config_with_name>("py_new_with_name(name, device_type)\n--\n\n")
                .property<&P::name>("name", "Name of the resource pool")
                .property<&P::device_type>("device_type", "Type of devices that will be in the pool")
                .property<&P::max_concurrent_allocations>("max_concurrent_allocations",
                                                          "Maximum number of concurrent allocations allowed")
                .property<&P::allocation_timeout_secs>("allocation_timeout_secs",
                                                       "Timeout for device allocation in seconds")
                .property<&P::health_check_interval_secs>("health_check_interval_secs",
                                                          "Interval for health checks in seconds")
                .finish());

    // Only ever a value of `connection_pool_stats`: registered on no module.
    using N = QELTConnectionPoolStatistics;
    Class<N>("QELTConnectionPoolStatistics", "Connection pool statistics")
        .property<&N::total_connections>("total_connections", "Total number of connections")
        .property<&N::active_connections>("active_connections", "Number of active connections")
        .property<&N::idle_connections>("idle_connections", "Number of idle connections")
        .property<&N::unhealthy_connections>("unhealthy_connections", "Number of unhealthy connections")
        .property<&N::available_slots>("available_slots", "Number of available connection slots")
        .property<&N::total_successful_operations>("total_successful_operations",
                                                   "Total successful operations across all connections")
        .property<&N::total_failed_operations>("total_failed_operations",
                                               "Total failed operations across all connections")
        .property<&N::average_response_time_ms>("average_response_time_ms",
                                                "Average response time across all connections")
        .property<&N::health_check_interval_secs>("health_check_interval_secs", "Health check interval in seconds")
        .property<&N::last_health_check_secs>("last_health_check_secs",
                                              "Last health check timestamp (seconds since Unix epoch)")
        .finish();

    using S = QELTResourcePoolStatistics;
    reg.add(
        Class<S>("QELTResourcePoolStatistics", kPoolStatsDoc)
            .init<>()
            .property<&S::total_devices>("total_devices", "Total number of devices in the pool")
            .property<&S::available_devices>("available_devices", "Number of available devices in the pool")
            .property<&S::allocated_devices>("allocated_devices", "Number of allocated devices in the pool")
            .property<&S::utilization_rate>("utilization_rate", "Utilization rate of the pool (0.0 - 1.0)")
            .property<&S::total_compute_units>("total_compute_units", "Total compute units across all devices")
            .property<&S::total_memory_gb>("total_memory_gb", "Total memory in gigabytes across all devices")
            .property<&S::total_storage_gb>("total_storage_gb", "Total storage in gigabytes across all devices")
            .property<&S::total_bandwidth_gbps>("total_bandwidth_gbps",
                                                "Total bandwidth in gigabits per second across all devices")
            .property<&S::average_health_score>("average_health_score", "Average health score across all devices")
            .property<&S::device_type>("device_type", "Type of devices in the pool")
            .property<&S::connection_pool_stats>("connection_pool_stats", "Connection pool statistics")
            .property<&get_status_distribution, &set_status_distribution>("status_distribution",
                                                                          "Device status distribution")
            .property<&S::average_response_time_ms>("average_response_time_ms", "Average response time in milliseconds")
            .property<&S::average_network_latency_ms>("average_network_latency_ms",
                                                      "Average network latency in milliseconds (for network devices)")
            .property<&S::average_disk_iops>("average_disk_iops", "Average disk IOPS (for storage devices)")
            .property<&S::average_battery_level_percent>(
                "average_battery_level_percent", "Average battery level percentage (for battery-powered devices)")
            .property<&S::average_cpu_usage_percent>("average_cpu_usage_percent", "Average CPU usage percentage")
            .property<&S::average_memory_usage_percent>("average_memory_usage_percent",
                                                        "Average memory usage percentage")
            .property<&S::average_temperature_celsius>("average_temperature_celsius", "Average temperature in Celsius")
            .property<&S::total_error_count>("total_error_count", "Total error count across all devices")
            .property<&S::average_throughput>("average_throughput", "Average throughput across all devices")
            .property<&S::average_uptime_seconds>("average_uptime_seconds", "Average uptime in seconds")
            .finish());

    reg.add(Class<QELTResourcePoolManager>("QELTResourcePoolManager", kPoolManagerDoc).init<>().finish());
    reg.add(Class<QELTResourcePool>("QELTResourcePool", kPoolDoc).finish());
}

void define_requests(TypeRegistry& reg) {
    using R = QELTResourceRequest;
    reg.add(Class<R>("QELTResourceRequest", kRequestDoc)
                .init<&make_request>()
                .getter<&R::request_id>("request_id($self)\n--\n\n")
                .getter<&R::device_type>("device_type($self)\n--\n\n")
                .getter<&R::required_capabilities>("required_capabilities($self)\n--\n\n")
                .getter<&R::priority>("priority($self)\n--\n\n")
                .getter<&R::timeout_secs>("timeout_secs($self)\n--\n\n")
                .getter<&R::sla_class>("sla_class($self)\n--\n\n")
                .getter<&R::resource_weights>("resource_weights($self)\n--\n\n")
                .getter<&R::affinity>("affinity($self)\n--\n\n")
                .getter<&R::anti_affinity>("anti_affinity($self)\n--\n\n")
                .setter<&R::priority>("set_priority($self, priority)\n--\n\n")
                .setter<&R::timeout_secs>("set_timeout_secs($self, timeout_secs)\n--\n\n")
                .setter<&R::sla_class>("set_sla_class($self, sla_class)\n--\n\n")
                .setter<&R::resource_weights>("set_resource_weights($self, resource_weights)\n--\n\n")
                .setter<&R::affinity>("set_affinity($self, affinity)\n--\n\n")
                .setter<&R::anti_affinity>("set_anti_affinity($self, anti_affinity)\n--\n\n")
                .str<&R::to_string>()
                .finish());

    using W = QELTResourceWeights;
    reg.add(Class<W>("QELTResourceWeights", kWeightsDoc)
                .init<&make_weights>()
                .static_method<&default_value<W>>("default_weights()\n--\n\n")
                .getter<&W::compute_weight>("compute_weight($self)\n--\n\n")
                .getter<&W::memory_weight>("memory_weight($self)\n--\n\n")
                .getter<&W::storage_weight>("storage_weight($self)\n--\n\n")
                .getter<&W::bandwidth_weight>("bandwidth_weight($self)\n--\n\n")
                .setter<&W::compute_weight>("set_compute_weight($self, weight)\n--\n\n")
                .setter<&W::memory_weight>("set_memory_weight($self, weight)\n--\n\n")
                .setter<&W::storage_weight>("set_storage_weight($self, weight)\n--\n\n")
                .setter<&W::bandwidth_weight>("set_bandwidth_weight($self, weight)\n--\n\n")
                .str<&W::to_string>()
                .finish());

    using A = QELTAffinityRules;
    reg.add(Class<A>("QELTAffinityRules", kAffinityDoc)
                .init<>()
                .static_method<&default_value<A>>("default_rules()\n--\n\n")
                .getter<&A::required_labels>("required_labels($self)\n--\n\n")
                .getter<&A::preferred_labels>("preferred_labels($self)\n--\n\n")
                .getter<&A::forbidden_labels>("forbidden_labels($self)\n--\n\n")
                .str<&A::to_string>()
                .finish());

    using L = QELTResourceAllocation;
    reg.add(Class<L>("QELTResourceAllocation", kAllocationDoc)
                .init<&make_allocation>()
                .method<&L::allocation_id>("allocation_id($self)\n--\n\n")
                .method<&L::device_id>("device_id($self)\n--\n\n")
                .method<&L::device_name>("device_name($self)\n--\n\n")
                .method<&allocated_at>("allocated_at($self)\n--\n\n")
                .method<&expires_at>("expires_at($self)\n--\n\n")
                .method<&L::request>("request($self)\n--\n\n")
                .method<&L::is_expired>("is_expired($self)\n--\n\n")
                .method<&L::remaining_time>("remaining_time($self)\n--\n\n")
                .str<&L::to_string>()
                .finish());

    using G = QELTDiscoveryResult;
    reg.add(Class<G>("QELTDiscoveryResult", kDiscoveryDoc)
                .init<>()
                .static_method<&default_value<G>>("default_result()\n--\n\n")
                .getter<&G::discovered_devices>("discovered_devices_impl($self)\n--\n\n")
                .getter<&G::updated_devices>("updated_devices_impl($self)\n--\n\n")
                .getter<&G::removed_devices>("removed_devices_impl($self)\n--\n\n")
                .getter<&G::total_devices>("total_devices_impl($self)\n--\n\n")
                .str<&G::to_string>()
                .finish());
}

void define(TypeRegistry& reg) {
    define_requests(reg);
    define_pools(reg);
}

}  // namespace

QELT_PY_AREA(device_resources, 100, define);

}  // namespace qelt::py
