import inspect
import math
import uuid
from datetime import datetime, timedelta, timezone

import pytest

import qelt
from qelt import (
    NetworkDeviceInfo,
    QELTAffinityRules,
    QELTDevice,
    QELTDeviceCapabilities,
    QELTDeviceConfig,
    QELTDeviceControlConfig,
    QELTDeviceHealthMetrics,
    QELTDeviceStatus,
    QELTDeviceType,
    QELTDiscoveryResult,
    QELTRequestSlaClass,
    QELTResourceAllocation,
    QELTResourcePool,
    QELTResourcePoolConfig,
    QELTResourcePoolManager,
    QELTResourcePoolStatistics,
    QELTResourceRequest,
    QELTResourceWeights,
)
from conftest import assert_enum_members

DEVICE_CLASSES = [
    "QELTDeviceControlModule", "QELTDevice", "QELTDeviceType", "QELTDeviceStatus", "QELTDeviceCapabilities",
    "QELTDeviceHealthMetrics", "QELTDeviceController", "QELTDeviceConfig", "QELTDeviceControlConfig",
    "NetworkDeviceInfo", "QELTDiscoveryResult", "QELTResourceRequest", "QELTResourceAllocation",
    "QELTRequestSlaClass", "QELTResourceWeights", "QELTAffinityRules", "QELTResourcePool",
    "QELTResourcePoolConfig", "QELTResourcePoolStatistics", "QELTResourcePoolManager",
]

DEVICE_TYPES = ["CPU", "GPU", "Memory", "Storage", "Network", "Sensor", "Actuator", "Custom"]
STATUSES = ["Unknown", "Available", "Busy", "Error", "Offline", "Maintenance", "Degraded", "Allocated"]
SLA_CLASSES = ["Critical", "High", "Medium", "Low"]


def device(status=None, device_type=QELTDeviceType.CPU):
    d = QELTDevice("dev", device_type)
    if status is not None:
        d.set_status(status)
    return d


# ---------------------------------------------------------------- registration and docs


def test_registered_on_top_level_and_device_submodule():
    present = [n for n in DEVICE_CLASSES if hasattr(qelt.device, n)]
    assert [n for n in qelt.device.__all__ if n in DEVICE_CLASSES] == present
    for name in present:
        if name == "QELTDeviceControlModule":
            assert not hasattr(qelt, name)
        else:
            assert getattr(qelt, name) is getattr(qelt.device, name)
    assert "QELTConnectionPoolStatistics" not in dir(qelt)
    assert "QELTConnectionPoolStatistics" not in dir(qelt.device)


CLASS_DOCS = {
    QELTDevice: "QELTDevice(name, device_type)\n--\n\nSmart device representation\n\nThis struct represents a smart "
    "device in the QELT system, including its status, capabilities,\nhealth metrics, and lifecycle information.",
    QELTDeviceType: "Device type enumeration\n\nThis enum defines the different types of devices supported by QELT. "
    "Each device type\nhas specific capabilities and use cases in the system.",
    QELTDeviceStatus: "Device status enumeration\n\nThis enum defines the different statuses a device can have during "
    "its lifecycle.",
    NetworkDeviceInfo: "NetworkDeviceInfo(id, device_type, source)\n--\n\nNetwork device information for remote device "
    "discovery",
    QELTDeviceConfig: "QELTDeviceConfig()\n--\n\nConfiguration for device module",
    QELTDeviceControlConfig: "QELTDeviceControlConfig()\n--\n\nConfiguration for device control module",
    QELTRequestSlaClass: "SLA class for a resource request.\n\nThis enum describes the service level expectations for "
    "a request. Schedulers can\nuse this information to trade off between latency, availability, and resource usage.",
    QELTResourcePool: "Resource pool for managing multiple similar devices\n\nThis struct manages a pool of devices of "
    "the same type, tracking their availability,\nallocation status, and capacity. It provides methods for "
    "adding/removing devices,\nallocating/releasing devices, and collecting statistics.",
}


@pytest.mark.parametrize("cls", list(CLASS_DOCS), ids=lambda c: c.__name__)
def test_class_docstrings(cls):
    full = CLASS_DOCS[cls]
    if "\n--\n\n" in full:
        sig, _, rest = full.partition("\n--\n\n")
        assert cls.__doc__ == rest
        assert cls.__text_signature__ == sig[len(cls.__name__):]
    else:
        assert cls.__doc__ == full


def test_class_docstring_openings():
    assert QELTDeviceCapabilities.__doc__.startswith("Device capabilities structure\n\n")
    assert QELTDeviceHealthMetrics.__doc__.startswith("Device health metrics structure\n\n")
    assert QELTResourceRequest.__doc__.endswith("New fields are optional to preserve backward compatibility.")
    assert QELTResourceWeights.__doc__.startswith("Multi-dimensional resource weights for scheduling.\n\n")
    assert QELTAffinityRules.__doc__.endswith("location, zone, rack, tenant, etc.")
    assert QELTResourceAllocation.__doc__.startswith("Result structure for resource allocation.\n\n")
    assert QELTDiscoveryResult.__doc__.startswith("Result structure for device discovery operations.\n\n")
    assert qelt.device.QELTDeviceControlModule.__doc__.startswith("Main device control module for QELT.\n\n")
    assert QELTResourcePoolManager.__doc__.startswith("Resource pool manager for managing multiple resource pools")


def test_method_docs_are_text_signatures_only():
    cases = [
        (QELTDevice.is_healthy, "($self, health_metrics, timeout_secs)"),
        (QELTDevice.id, "($self)"),
        (QELTDevice.default_device, "(name, device_type)"),
        (QELTDeviceType.new_storage, "()"),
        (QELTResourceRequest.set_sla_class, "($self, sla_class)"),
        (QELTResourceWeights.set_memory_weight, "($self, weight)"),
        (QELTDiscoveryResult.total_devices_impl, "($self)"),
        (QELTResourcePoolConfig.py_new_with_name, "(name, device_type)"),
    ]
    for fn, sig in cases:
        assert fn.__text_signature__ == sig
        assert not fn.__doc__
    assert list(inspect.signature(QELTDevice.is_healthy).parameters) == ["self", "health_metrics", "timeout_secs"]


def test_names_that_stay_as_they_are():
    for name in ["discovered_devices_impl", "updated_devices_impl", "removed_devices_impl", "total_devices_impl"]:
        assert hasattr(QELTDiscoveryResult, name)
    assert not hasattr(QELTDevice, "location")
    for cls, static in [(QELTDeviceConfig, "default_config"), (QELTDeviceControlConfig, "default_config"),
                        (QELTDeviceHealthMetrics, "default_metrics"), (QELTDeviceCapabilities, "default_capabilities"),
                        (QELTResourceWeights, "default_weights"), (QELTAffinityRules, "default_rules"),
                        (QELTDiscoveryResult, "default_result")]:
        assert isinstance(getattr(cls, static)(), cls)
    assert isinstance(NetworkDeviceInfo.default_info("i", "t", "s"), NetworkDeviceInfo)


# ---------------------------------------------------------------- enumerations


def test_enumeration_texts_and_values():
    assert (str(QELTDeviceType.Storage), repr(QELTDeviceType.Storage), int(QELTDeviceType.Storage)) == (
        "Storage", "QELTDeviceType.Storage", 3)
    assert str(QELTDeviceStatus.Busy) == "QELTDeviceStatus.Busy"
    for cls, names, has_str in [(QELTDeviceType, DEVICE_TYPES, True), (QELTDeviceStatus, STATUSES, False),
                                (QELTRequestSlaClass, SLA_CLASSES, True)]:
        assert_enum_members(cls, names)
        for name in names:
            member = getattr(cls, name)
            assert str(member) == (name if has_str else repr(member))


@pytest.mark.parametrize("cls", [QELTDeviceType, QELTDeviceStatus, QELTRequestSlaClass], ids=lambda c: c.__name__)
def test_enumerations_have_no_constructor_and_are_immutable(cls):
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls(0)
    with pytest.raises((TypeError, AttributeError)):
        cls.Extra = 1


def test_device_type_builders_give_new_members():
    for value, name in enumerate(DEVICE_TYPES):
        made = getattr(QELTDeviceType, "new_" + name.lower())()
        assert int(made) == value and str(made) == name
        assert made is not getattr(QELTDeviceType, name)


def test_status_from_a_method_is_a_new_object():
    d = device(QELTDeviceStatus.Available)
    by_member = {QELTDeviceStatus.Available: "x"}
    got = d.status()
    assert int(got) == 1
    assert got not in by_member
    assert d.status() is not d.status()


# ---------------------------------------------------------------- device model


def test_new_device():
    d = QELTDevice("", QELTDeviceType.Sensor)
    assert uuid.UUID(d.id()).version == 4 and str(uuid.UUID(d.id())) == d.id()
    assert d.name() == ""
    assert int(d.device_type()) == 5
    assert int(d.status()) == 0
    assert d.health_score() == 0
    assert d.tags() == [] and d.metadata() == {} and d.group() is None and d.get_allocation_id() is None
    assert not d.is_available() and not d.is_allocated()
    assert QELTDevice.default_device("x", QELTDeviceType.CPU).id() != d.id()


def test_allocation_lifecycle():
    d = device()
    assert d.allocate("a1") is False
    d.set_status(QELTDeviceStatus.Available)
    assert d.is_available()
    assert d.allocate("a1") is True
    assert int(d.status()) == int(QELTDeviceStatus.Busy)
    assert d.get_allocation_id() == "a1"
    assert d.is_allocated() and not d.is_available()
    assert d.allocate("a2") is False
    assert d.get_allocation_id() == "a1"

    # Available again by status, yet still holding the allocation.
    d.set_status(QELTDeviceStatus.Available)
    assert not d.is_available()
    assert d.allocate("a3") is False

    d.set_status(QELTDeviceStatus.Busy)
    d.release()
    assert int(d.status()) == int(QELTDeviceStatus.Available)
    assert d.get_allocation_id() is None and not d.is_allocated()
    assert d.allocate("") is True and d.get_allocation_id() == ""


@pytest.mark.parametrize("status", ["Allocated", "Error", "Offline", "Maintenance"])
def test_release_keeps_other_statuses(status):
    d = device(QELTDeviceStatus.Available)
    assert d.allocate("a1")
    d.set_status(getattr(QELTDeviceStatus, status))
    d.release()
    assert d.get_allocation_id() is None
    assert int(d.status()) == STATUSES.index(status)


def test_tags():
    d = device()
    d.add_tag("gpu")
    d.add_tag("fast")
    d.add_tag("gpu")
    assert d.tags() == ["gpu", "fast"]
    assert d.has_tag("gpu") and not d.has_tag("GPU")
    assert d.remove_tag("gpu") is True
    assert d.remove_tag("gpu") is False
    assert d.tags() == ["fast"]
    tags = d.tags()
    tags.append("x")
    assert d.tags() == ["fast"]


def test_with_capabilities_copies():
    d = device()
    caps = QELTDeviceCapabilities().with_compute_units(8)
    other = d.with_capabilities(caps)
    assert other.id() == d.id()
    assert other.capabilities().get_compute_units() == 8
    assert d.capabilities().get_compute_units() is None


def test_metadata_location_group():
    d = device()
    d.add_metadata("k", "1")
    d.add_metadata("k", "2")
    d.add_metadata("z", "3")
    assert d.metadata() == {"k": "2", "z": "3"}
    d.metadata()["k"] = "changed"
    assert d.metadata()["k"] == "2"
    d.set_location("rack 4")
    with pytest.raises(TypeError, match="location"):
        d.set_location(None)
    d.set_group("g")
    assert d.group() == "g"
    d.set_group(None)
    assert d.group() is None


def test_bad_arguments_change_nothing():
    with pytest.raises(TypeError, match="device_type"):
        QELTDevice("x", 3)
    d = device()
    d.update_throughput(2**64 - 1)
    for bad in (-1, 2**64):
        with pytest.raises(OverflowError, match="throughput"):
            d.update_throughput(bad)
    with pytest.raises(TypeError, match="status"):
        d.set_status(1)
    assert int(d.status()) == 0
    with pytest.raises(TypeError, match="health_metrics"):
        d.is_healthy(None, 1)
    with pytest.raises(OverflowError, match="timeout_secs"):
        d.is_responsive(2**63)
    with pytest.raises(OverflowError, match="units"):
        QELTDeviceCapabilities().with_compute_units(-1)


def test_health_scores_with_zero_metrics():
    zero = QELTDeviceHealthMetrics()
    assert device(QELTDeviceStatus.Available).dynamic_health_score(zero) == 60
    assert device(QELTDeviceStatus.Busy).dynamic_health_score(zero) == 40
    assert device(QELTDeviceStatus.Available, QELTDeviceType.Storage).dynamic_health_score(zero) == 30
    assert device(QELTDeviceStatus.Available).health_score() == 100
    assert device(QELTDeviceStatus.Available).is_healthy(zero, 30)
    for status in ["Unknown", "Busy", "Error", "Offline", "Degraded"]:
        assert device(getattr(QELTDeviceStatus, status)).is_healthy(zero, 30) is False


def test_responsiveness():
    d = device()
    assert d.is_responsive(1) is True
    assert d.is_responsive(0) is False
    assert d.is_responsive(-1) is False
    assert d.is_healthy(QELTDeviceHealthMetrics(), 0) is False


def test_metrics_round_trip_through_a_device():
    d = device(QELTDeviceStatus.Available)
    d.increment_error_count()
    other = device(QELTDeviceStatus.Available)
    other.update_health_metrics(d.health_metrics())
    assert other.dynamic_health_score(other.health_metrics()) == 55  # 60 less 5 for the error


def test_capabilities_builders_and_requirements():
    base = QELTDeviceCapabilities()
    caps = base.with_compute_units(4).with_memory_gb(16).with_storage_gb(2).with_bandwidth_gbps(1)
    caps = caps.with_custom_capability("arch", "x86").with_custom_capability("arch", "arm")
    assert base.get_compute_units() is None and base.get_custom_capabilities() == {}
    assert (caps.get_compute_units(), caps.get_memory_gb(), caps.get_storage_gb(), caps.get_bandwidth_gbps()) == (
        4, 16.0, 2.0, 1.0)
    assert caps.get_custom_capabilities() == {"arch": "arm"}
    assert base.meets_requirements(QELTDeviceCapabilities())
    need4 = QELTDeviceCapabilities().with_compute_units(4)
    assert caps.meets_requirements(need4)
    assert not QELTDeviceCapabilities().with_compute_units(3).meets_requirements(need4)
    assert not base.meets_requirements(need4)
    assert not caps.meets_requirements(QELTDeviceCapabilities().with_custom_capability("arch", "ARM"))
    assert not caps.meets_requirements(QELTDeviceCapabilities().with_custom_capability("os", "linux"))


def test_plain_records():
    for cls in (QELTDeviceConfig, QELTDeviceControlConfig, QELTDeviceHealthMetrics):
        assert isinstance(cls(), cls)
        with pytest.raises(TypeError):
            cls(1)
    with pytest.raises(TypeError, match="source"):
        NetworkDeviceInfo("i", "t", None)


# ---------------------------------------------------------------- requests


def test_request_defaults_and_text():
    r = QELTResourceRequest("r1", QELTDeviceType.GPU, QELTDeviceCapabilities())
    assert (r.request_id(), int(r.device_type()), r.priority(), r.timeout_secs()) == ("r1", 1, 5, 60)
    assert r.sla_class() is None and r.resource_weights() is None
    assert r.affinity() is None and r.anti_affinity() is None
    assert str(r) == "QELTResourceRequest(id: r1, type: GPU, priority: 5, timeout: 60s)"
    sig = inspect.signature(QELTResourceRequest)
    assert [(p.name, p.default) for p in sig.parameters.values()][3:] == [("priority", 5), ("timeout_secs", 60)]
    r = QELTResourceRequest(request_id="", device_type=QELTDeviceType.Storage,
                            required_capabilities=QELTDeviceCapabilities(), timeout_secs=2**64 - 1)
    assert str(r) == "QELTResourceRequest(id: , type: Storage, priority: 5, timeout: 18446744073709551615s)"
    with pytest.raises(TypeError, match="priority"):
        QELTResourceRequest("r", QELTDeviceType.GPU, QELTDeviceCapabilities(), None)


def test_request_priority_range():
    r = QELTResourceRequest("r1", QELTDeviceType.GPU, QELTDeviceCapabilities())
    for bad in (256, -1):
        with pytest.raises(OverflowError, match="priority"):
            r.set_priority(bad)
        assert r.priority() == 5
        with pytest.raises(OverflowError, match="priority"):
            QELTResourceRequest("r1", QELTDeviceType.GPU, QELTDeviceCapabilities(), bad)
    for good in (0, 255):
        r.set_priority(good)
        assert r.priority() == good
    with pytest.raises(OverflowError, match="timeout_secs"):
        r.set_timeout_secs(-1)
    r.set_timeout_secs(0)
    assert r.timeout_secs() == 0


def test_request_preferences_are_copies():
    r = QELTResourceRequest("r1", QELTDeviceType.GPU, QELTDeviceCapabilities())
    r.set_sla_class(QELTRequestSlaClass.Low)
    assert int(r.sla_class()) == 3 and str(r.sla_class()) == "Low"
    r.set_sla_class(None)
    assert r.sla_class() is None

    w = QELTResourceWeights(2.0)
    r.set_resource_weights(w)
    w.set_compute_weight(9)
    assert r.resource_weights().compute_weight() == 2.0
    assert r.resource_weights() is not r.resource_weights()
    r.set_resource_weights(None)
    assert r.resource_weights() is None

    r.set_affinity(QELTAffinityRules())
    r.set_anti_affinity(QELTAffinityRules.default_rules())
    assert str(r.affinity()) == str(r.anti_affinity()) == "QELTAffinityRules(required: 0, preferred: 0, forbidden: 0)"
    r.set_affinity(None)
    assert r.affinity() is None
    with pytest.raises(TypeError):
        r.set_sla_class()
    with pytest.raises(TypeError, match="sla_class"):
        r.set_sla_class(3)

    caps = QELTDeviceCapabilities().with_compute_units(2)
    r = QELTResourceRequest("r2", QELTDeviceType.CPU, caps)
    assert r.required_capabilities().get_compute_units() == 2


WEIGHT_TEXTS = [
    ((), {}, "QELTResourceWeights(compute: 1, memory: 1, storage: 1, bandwidth: 1)"),
    ((0.5,), {"bandwidth_weight": -2}, "QELTResourceWeights(compute: 0.5, memory: 1, storage: 1, bandwidth: -2)"),
    ((1e21, 1e-7, -0.0, 0.25), {}, "QELTResourceWeights(compute: 1000000000000000000000, memory: 0.0000001, "
                                   "storage: -0, bandwidth: 0.25)"),
    ((math.nan, math.inf, -math.inf, 3), {}, "QELTResourceWeights(compute: NaN, memory: inf, storage: -inf, "
                                             "bandwidth: 3)"),
]


@pytest.mark.parametrize("args, kwargs, text", WEIGHT_TEXTS)
def test_weight_texts(args, kwargs, text):
    assert str(QELTResourceWeights(*args, **kwargs)) == text


def test_weight_texts_ignore_the_process_locale(decimal_locale):
    assert [str(QELTResourceWeights(*a, **k)) for a, k, _ in WEIGHT_TEXTS] == [text for _, _, text in WEIGHT_TEXTS]


def test_weights_accessors():
    assert str(QELTResourceWeights.default_weights()) == str(QELTResourceWeights())
    w = QELTResourceWeights(memory_weight=3)
    assert isinstance(w.memory_weight(), float) and w.memory_weight() == 3.0
    w.set_storage_weight(7)
    w.set_bandwidth_weight(0.125)
    assert (w.compute_weight(), w.memory_weight(), w.storage_weight(), w.bandwidth_weight()) == (1.0, 3.0, 7.0, 0.125)
    with pytest.raises(TypeError, match="weight"):
        w.set_compute_weight("1")
    with pytest.raises(TypeError, match="compute_weight"):
        QELTResourceWeights(True)
    assert w.compute_weight() == 1.0
    assert [(p.name, p.default) for p in inspect.signature(QELTResourceWeights).parameters.values()] == [
        ("compute_weight", 1.0), ("memory_weight", 1.0), ("storage_weight", 1.0), ("bandwidth_weight", 1.0)]


def test_affinity_rules():
    for rules in (QELTAffinityRules(), QELTAffinityRules.default_rules()):
        assert str(rules) == "QELTAffinityRules(required: 0, preferred: 0, forbidden: 0)"
        assert rules.required_labels() == rules.preferred_labels() == rules.forbidden_labels() == {}


# ---------------------------------------------------------------- allocations


def make_allocation(timeout=60):
    req = QELTResourceRequest("r1", QELTDeviceType.GPU, QELTDeviceCapabilities(), 7, timeout)
    return QELTResourceAllocation("a1", "d1", "gpu0", req)


def test_allocation_times():
    before = datetime.now(timezone.utc)
    a = make_allocation()
    after = datetime.now(timezone.utc)
    allocated = datetime.fromisoformat(a.allocated_at())
    expires = datetime.fromisoformat(a.expires_at())
    assert a.allocated_at().endswith("+00:00") and "T" in a.allocated_at()
    assert expires - allocated == timedelta(seconds=60)
    assert a.allocated_at().split(".")[-1] == a.expires_at().split(".")[-1]  # the same fraction
    # Both clocks read the system's, and both texts end in whole microseconds
    # or finer (parsing drops what is finer, as taking `before` did).
    assert before <= allocated <= after
    remaining = a.remaining_time()
    asked = datetime.now(timezone.utc)
    # Whole seconds left at the call: no more than the 60 given, no fewer
    # than were left when it had returned, however long either step took.
    assert math.floor((expires - asked).total_seconds()) <= remaining <= 60
    assert a.is_expired() is False
    text = str(a)
    assert text.startswith("QELTResourceAllocation(id: a1, device: gpu0 (d1), expires: ")
    assert text.endswith(" UTC)")
    shown = text[len("QELTResourceAllocation(id: a1, device: gpu0 (d1), expires: "):-len(" UTC)")]
    assert shown == a.expires_at()[:-len("+00:00")].replace("T", " ")


def test_allocation_zero_timeout():
    a = make_allocation(0)
    assert a.allocated_at() == a.expires_at()
    assert a.remaining_time() <= 0


def test_allocation_keeps_its_request():
    req = QELTResourceRequest("r1", QELTDeviceType.GPU, QELTDeviceCapabilities())
    a = QELTResourceAllocation("a1", "d1", "n", req)
    req.set_priority(9)
    first, second = a.request(), a.request()
    assert first is not second
    assert first.priority() == second.priority() == 5
    assert (a.allocation_id(), a.device_id(), a.device_name()) == ("a1", "d1", "n")


@pytest.mark.parametrize("timeout, reason", [
    (10_000 * 366 * 86_400, "adding the duration to the date-time overflowed"),
    (9_223_372_036_854_775, "adding the duration to the date-time overflowed"),
    (9_223_372_036_854_776, "second count out of bounds"),
    (2**63 - 1, "second count out of bounds"),
    (2**63, "second count out of bounds"),
    (2**64 - 1, "second count out of bounds"),
])
def test_allocation_past_year_9999(timeout, reason):
    with pytest.raises(OverflowError, match=reason):
        make_allocation(timeout)


def test_allocation_bad_request():
    with pytest.raises(TypeError, match="request"):
        QELTResourceAllocation("a", "d", "n", None)


# ---------------------------------------------------------------- discovery result and control module


def test_discovery_result():
    for r in (QELTDiscoveryResult(), QELTDiscoveryResult.default_result()):
        assert str(r) == "QELTDiscoveryResult(discovered: 0, updated: 0, removed: 0, total: 0)"
        assert r.discovered_devices_impl() == [] and r.updated_devices_impl() == []
        assert r.removed_devices_impl() == [] and r.total_devices_impl() == 0


def test_control_module_cannot_be_made():
    with pytest.raises(TypeError):
        qelt.device.QELTDeviceControlModule()
    assert qelt.device.QELTDeviceControlModule.get_config.__text_signature__ == "($self)"


# ---------------------------------------------------------------- resource-pool records

CONFIG_PROPS = [
    ("name", "default_pool", "Name of the resource pool"),
    ("device_type", 0, "Type of devices that will be in the pool"),
    ("max_concurrent_allocations", 10, "Maximum number of concurrent allocations allowed"),
    ("allocation_timeout_secs", 60, "Timeout for device allocation in seconds"),
    ("health_check_interval_secs", 30, "Interval for health checks in seconds"),
]

STATS_PROPS = [
    ("total_devices", 0, "Total number of devices in the pool"),
    ("available_devices", 0, "Number of available devices in the pool"),
    ("allocated_devices", 0, "Number of allocated devices in the pool"),
    ("utilization_rate", 0.0, "Utilization rate of the pool (0.0 - 1.0)"),
    ("total_compute_units", 0, "Total compute units across all devices"),
    ("total_memory_gb", 0.0, "Total memory in gigabytes across all devices"),
    ("total_storage_gb", 0.0, "Total storage in gigabytes across all devices"),
    ("total_bandwidth_gbps", 0.0, "Total bandwidth in gigabits per second across all devices"),
    ("average_health_score", 0.0, "Average health score across all devices"),
    ("device_type", 0, "Type of devices in the pool"),
    ("connection_pool_stats", None, "Connection pool statistics"),
    ("status_distribution", {}, "Device status distribution"),
    ("average_response_time_ms", 0.0, "Average response time in milliseconds"),
    ("average_network_latency_ms", 0.0, "Average network latency in milliseconds (for network devices)"),
    ("average_disk_iops", 0.0, "Average disk IOPS (for storage devices)"),
    ("average_battery_level_percent", 0.0, "Average battery level percentage (for battery-powered devices)"),
    ("average_cpu_usage_percent", 0.0, "Average CPU usage percentage"),
    ("average_memory_usage_percent", 0.0, "Average memory usage percentage"),
    ("average_temperature_celsius", 0.0, "Average temperature in Celsius"),
    ("total_error_count", 0, "Total error count across all devices"),
    ("average_throughput", 0.0, "Average throughput across all devices"),
    ("average_uptime_seconds", 0.0, "Average uptime in seconds"),
]


@pytest.mark.parametrize("cls, props", [(QELTResourcePoolConfig, CONFIG_PROPS),
                                        (QELTResourcePoolStatistics, STATS_PROPS)], ids=["config", "stats"])
def test_pool_record_properties(cls, props):
    obj = cls()
    for name, default, doc in props:
        assert getattr(cls, name).__doc__ == doc
        value = getattr(obj, name)
        if name == "device_type":
            assert int(value) == default and str(value) == "CPU"
        else:
            assert value == default and type(value) is type(default)
        with pytest.raises(AttributeError, match="can't delete attribute"):
            delattr(obj, name)
    assert [n for n in dir(cls) if not n.startswith("_") and n != "py_new_with_name"] == sorted(p[0] for p in props)


def test_pool_config_values():
    c = QELTResourcePoolConfig.py_new_with_name("gpu-pool", QELTDeviceType.GPU)
    assert (c.name, int(c.device_type), c.max_concurrent_allocations, c.allocation_timeout_secs,
            c.health_check_interval_secs) == ("gpu-pool", 1, 10, 60, 30)
    c.max_concurrent_allocations = 0
    assert c.max_concurrent_allocations == 0
    with pytest.raises(OverflowError, match="max_concurrent_allocations"):
        c.max_concurrent_allocations = -1
    with pytest.raises(TypeError, match="name"):
        c.name = None
    with pytest.raises(TypeError, match="device_type"):
        c.device_type = 1
    assert (c.name, c.max_concurrent_allocations) == ("gpu-pool", 0)
    c.device_type = QELTDeviceType.Network
    t = c.device_type
    assert int(t) == 4 and t is not c.device_type


def test_pool_statistics_values():
    s = QELTResourcePoolStatistics()
    s.total_error_count = 2**32 - 1
    with pytest.raises(OverflowError, match="total_error_count"):
        s.total_error_count = 2**32
    assert s.total_error_count == 2**32 - 1
    s.utilization_rate = 1.5
    assert s.utilization_rate == 1.5
    s.average_disk_iops = 3
    assert s.average_disk_iops == 3.0 and isinstance(s.average_disk_iops, float)
    s.average_health_score = -4.5
    assert s.average_health_score == -4.5
    s.total_devices = 2**64 - 1
    assert s.total_devices == 2**64 - 1
    with pytest.raises(TypeError, match="utilization_rate"):
        s.utilization_rate = "high"
    s.connection_pool_stats = None
    assert s.connection_pool_stats is None
    with pytest.raises(TypeError, match="connection_pool_stats"):
        s.connection_pool_stats = QELTResourcePoolConfig()


def test_status_distribution():
    s = QELTResourcePoolStatistics()
    s.status_distribution = {QELTDeviceStatus.Available: 3}
    got = s.status_distribution
    assert len(got) == 1
    (key, value), = got.items()
    assert int(key) == 1 and value == 3
    assert QELTDeviceStatus.Available not in got

    first, second = device(QELTDeviceStatus.Busy).status(), device(QELTDeviceStatus.Busy).status()
    s.status_distribution = {first: 1, QELTDeviceStatus.Error: 4, second: 2}
    assert sorted((int(k), v) for k, v in s.status_distribution.items()) == [(2, 2), (3, 4)]

    for bad, error in [({1: 2}, TypeError), ({QELTDeviceStatus.Busy: -1}, OverflowError),
                       ({QELTDeviceStatus.Busy: "1"}, TypeError), ([(QELTDeviceStatus.Busy, 1)], TypeError)]:
        with pytest.raises(error, match="status_distribution"):
            s.status_distribution = bad
    assert sorted((int(k), v) for k, v in s.status_distribution.items()) == [(2, 2), (3, 4)]
    s.status_distribution = {}
    assert s.status_distribution == {}


def test_pool_and_manager():
    with pytest.raises(TypeError):
        QELTResourcePool()
    m = QELTResourcePoolManager()
    assert [n for n in dir(m) if not n.startswith("_")] == []
    with pytest.raises(TypeError):
        QELTResourcePoolManager(1)


def test_status_distribution_write_survives_a_dict_changed_while_converting():
    s = QELTResourcePoolStatistics()
    written = {}

    class Sneaky(int):
        def __lt__(self, other):
            written.clear()
            return int(self) < other

    written[QELTDeviceStatus.Busy] = Sneaky(2)
    written[QELTDeviceStatus.Error] = 3
    s.status_distribution = written
    assert sorted((int(k), v) for k, v in s.status_distribution.items()) == [(2, 2), (3, 3)]


def test_status_distribution_does_not_leak():
    import gc
    import sys

    s = QELTResourcePoolStatistics()
    value = {QELTDeviceStatus.Busy: 2, QELTDeviceStatus.Error: 3}

    def cycle():
        for _ in range(2000):
            s.status_distribution = value
            s.status_distribution.items()

    cycle()
    gc.collect()
    before = sys.getallocatedblocks()
    refs = sys.getrefcount(value)
    cycle()
    gc.collect()
    assert sys.getrefcount(value) == refs
    assert sys.getallocatedblocks() - before < 100


# ---------------------------------------------------------------- device controller

from qelt import QELTDeviceController  # noqa: E402

CONTROLLER_METHODS = [
    ("discover_devices", "($self)"),
    ("discover_system_devices", "($self, config)"),
    ("find_suitable_device", "($self, device_type, requirements)"),
    ("allocate_device", "($self, device_id, allocation_id)"),
    ("release_device_by_allocation", "($self, allocation_id)"),
    ("get_all_devices", "($self)"),
    ("release_all_devices", "($self)"),
    ("perform_health_checks", "($self)"),
    ("get_device_health", "($self, device_id)"),
    ("get_all_device_health", "($self)"),
    ("device_count", "($self)"),
    ("get_devices_by_type", "($self, device_type)"),
    ("start_health_checks", "($self, interval_secs)"),
]

SIMULATED_NAMES = {
    "CPU": (r"CPU-(\d+)-cores", 32),
    "GPU": (r"GPU-(\d+)-GB", 24),
    "Memory": (r"Memory-(\d+)-GB", 64),
    "Storage": (r"Storage-(\d+)-TB", 10),
    "Network": (r"Network-(\d+)-Gbps", 100),
}


def test_controller_face():
    assert QELTDeviceController.__doc__ == "Device controller - manages device lifecycle and state"
    assert QELTDeviceController.__text_signature__ == "()"
    assert qelt.device.QELTDeviceController is QELTDeviceController
    for name, sig in CONTROLLER_METHODS:
        fn = getattr(QELTDeviceController, name)
        assert fn.__text_signature__ == sig, name
        assert not fn.__doc__
    assert QELTDeviceController.default_controller.__text_signature__ == "()"
    assert type(QELTDeviceController.default_controller()) is QELTDeviceController
    with pytest.raises(TypeError):
        class Sub(QELTDeviceController):
            pass


def test_new_controller_is_empty():
    for c in (QELTDeviceController(), QELTDeviceController.default_controller()):
        assert c.device_count() == 0
        assert c.get_all_devices() == []
        for name in DEVICE_TYPES:
            assert c.get_devices_by_type(getattr(QELTDeviceType, name)) == []
            assert c.find_suitable_device(getattr(QELTDeviceType, name), QELTDeviceCapabilities()) is None
        with pytest.raises(RuntimeError) as e:
            c.allocate_device("x", "a1")
        assert str(e.value) == "Device allocation failed: Device not found: x"
        with pytest.raises(RuntimeError) as e:
            c.release_device_by_allocation("a1")
        assert str(e.value) == "Device release failed: Allocation not found: a1"
        with pytest.raises(RuntimeError) as e:
            c.get_device_health("ghost")
        assert str(e.value) == "Failed to get device health: Device not found: ghost"
        assert c.release_all_devices() is None
        assert c.perform_health_checks() == []
        assert c.get_all_device_health() == {}
        assert c.discover_system_devices(QELTDeviceControlConfig()) is None
        assert c.device_count() == 0


def test_start_health_checks_only_answers():
    c = QELTDeviceController()
    assert c.start_health_checks(30) == "Health check task started with interval 30 seconds"
    assert c.start_health_checks(2**64 - 1) == f"Health check task started with interval {2**64 - 1} seconds"
    with pytest.raises(OverflowError):
        c.start_health_checks(-1)
    with pytest.raises(TypeError):
        c.start_health_checks(1.5)


@pytest.mark.parametrize("call", [
    lambda c: c.allocate_device(1, "a"),
    lambda c: c.allocate_device("x", None),
    lambda c: c.release_device_by_allocation(b"a"),
    lambda c: c.get_device_health(3),
    lambda c: c.get_devices_by_type(1),
    lambda c: c.find_suitable_device(QELTDeviceType.CPU, {}),
    lambda c: c.find_suitable_device(0, QELTDeviceCapabilities()),
    lambda c: c.discover_system_devices(QELTDeviceConfig()),
    lambda c: c.discover_system_devices(None),
])
def test_controller_refuses_bad_arguments(call):
    with pytest.raises(TypeError):
        call(QELTDeviceController())


def test_first_pass_on_a_new_controller():
    r = QELTDeviceController().discover_devices()
    assert isinstance(r, QELTDiscoveryResult)
    assert r.updated_devices_impl() == [] and r.removed_devices_impl() == []
    assert r.total_devices_impl() == len(r.discovered_devices_impl()) in (0, 1)


def _find(c, device_id):
    matches = [d for d in c.get_all_devices() if d.id() == device_id]
    assert len(matches) == 1
    return matches[0]


def _status(c, device_id):
    return repr(_find(c, device_id).status())


def test_simulated_device_lifecycle():
    import re

    c = QELTDeviceController()
    found = []
    for _ in range(2000):  # one pass in twenty adds a device
        r = c.discover_devices()
        found = r.discovered_devices_impl()
        if found:
            break
    assert len(found) == 1
    dev = found[0]
    dev_id = dev.id()
    assert r.total_devices_impl() == c.device_count() == 1
    assert repr(dev.status()) == "QELTDeviceStatus.Unknown"
    pattern, top = SIMULATED_NAMES[str(dev.device_type())]
    m = re.fullmatch(pattern, dev.name())
    assert m and 1 <= int(m.group(1)) <= top
    caps = dev.capabilities()
    assert 100 <= caps.get_compute_units() <= 1099
    assert 1.0 <= caps.get_memory_gb() < 65.0
    assert caps.get_storage_gb() is None and caps.get_bandwidth_gbps() is None
    assert [d.id() for d in c.get_devices_by_type(dev.device_type())] == [dev_id]

    with pytest.raises(RuntimeError) as e:
        c.allocate_device(dev_id, "a0")
    assert str(e.value) == f"Device allocation failed: Device allocation failed for {dev_id}: Device not available"

    # Unknown scores 0 whatever the readings.
    scores = c.perform_health_checks()
    assert scores == [(dev_id, 0)]
    assert type(scores[0]) is tuple
    assert _status(c, dev_id) == "QELTDeviceStatus.Error"
    health = c.get_device_health(dev_id)
    assert type(health) is QELTDeviceHealthMetrics
    all_health = c.get_all_device_health()
    assert list(all_health) == [dev_id] and type(all_health[dev_id]) is QELTDeviceHealthMetrics

    # A pass frees it once its readings are under its type's limits.
    for _ in range(200):
        r = c.discover_devices()
        assert dev_id in [d.id() for d in r.updated_devices_impl()]
        if _status(c, dev_id) == "QELTDeviceStatus.Available":
            break
        c.perform_health_checks()
    assert _status(c, dev_id) == "QELTDeviceStatus.Available"
    assert c.find_suitable_device(dev.device_type(), QELTDeviceCapabilities()).id() == dev_id

    c.allocate_device(dev_id, "a1")
    d = _find(c, dev_id)
    assert repr(d.status()) == "QELTDeviceStatus.Busy" and d.get_allocation_id() == "a1"
    assert c.find_suitable_device(dev.device_type(), QELTDeviceCapabilities()) is None
    c.release_device_by_allocation("a1")
    d = _find(c, dev_id)
    assert repr(d.status()) == "QELTDeviceStatus.Available" and d.get_allocation_id() is None
    with pytest.raises(RuntimeError) as e:
        c.release_device_by_allocation("a1")
    assert str(e.value) == "Device release failed: Allocation not found: a1"

    c.allocate_device(dev_id, "a2")
    with pytest.raises(RuntimeError) as e:
        c.allocate_device(dev_id, "a3")
    assert str(e.value) == f"Device allocation failed: Device allocation failed for {dev_id}: Device not available"
    # An id in use is refused before the device's state is looked at.
    with pytest.raises(RuntimeError) as e:
        c.allocate_device(dev_id, "a2")
    assert str(e.value) == (f"Device allocation failed: Device allocation failed for {dev_id}: "
                            "Allocation ID already in use")
    assert _find(c, dev_id).get_allocation_id() == "a2"

    # Copies: changing one changes nothing in the registry.
    _find(c, dev_id).release()
    assert _find(c, dev_id).get_allocation_id() == "a2"

    assert c.release_all_devices() is None
    d = _find(c, dev_id)
    assert repr(d.status()) == "QELTDeviceStatus.Available" and d.get_allocation_id() is None
    with pytest.raises(RuntimeError):
        c.release_device_by_allocation("a2")
    c.allocate_device(dev_id, "a2")


def test_a_forked_child_simulates_other_devices_than_its_parent(run_python):
    # Parent and child each make a controller after the fork and run it until
    # a simulated device comes; the child reports its device through a pipe.
    code = """
import os, qelt

def simulate():
    c = qelt.QELTDeviceController()
    for _ in range(2000):  # one pass in twenty adds a device
        if c.discover_devices().discovered_devices_impl():
            break
    (d,) = c.get_all_devices()
    return repr((d.name(), d.capabilities().get_compute_units(), d.capabilities().get_memory_gb()))

simulate()  # the generator is in use before the fork
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    try:
        os.write(w, simulate().encode())
    finally:
        os._exit(0)
os.close(w)
mine = simulate()
with os.fdopen(r) as f:
    theirs = f.read()
os.waitpid(pid, 0)
print(mine)
print(theirs)
"""
    parent, child = run_python(code).stdout.splitlines()
    assert child.startswith("(")
    assert parent != child
