"""The whole registration table of the module: what `import qelt` registers, where, and in which order."""

import pickle
import pydoc

import pytest

import qelt

# Top-level registrations, in order. Four classes are registered a second time (positions 101-104).
TOP_LEVEL = [
    # application core
    "QELTAppBuilder", "QELTAppRuntime",
    # foundation
    "QELTConfig", "QELTConfigManager", "QELTError", "QELTServiceContext",
    # module wrappers
    "QELTPythonModule", "QELTPythonModuleAdapter", "QELTPythonServiceModule", "QELTPythonAsyncServiceModule",
    # logging
    "QELTLogger", "QELTLogConfig", "QELTLogLevel",
    # file system
    "QELTFileSystem",
    # hooks
    "QELTHookBus", "QELTHookEvent", "QELTHookKind", "QELTModulePhase",
    # cache
    "QELTCacheModule", "QELTCacheManager", "QELTCacheConfig", "QELTCacheBackendType", "QELTCachePolicy",
    "QELTCacheStats", "QELTCachedValue", "QELTCacheEvent",
    # queue
    "QELTQueueModule", "QELTQueueConfig", "QELTQueueManager", "QELTQueueMessage", "QELTQueueStats",
    "QELTQueueBackendType", "QELTRetryPolicy", "QELTDeadLetterConfig",
    # gateway
    "QELTGateway", "QELTGatewayConfig", "QELTRouter", "QELTRoute", "QELTRateLimiter", "QELTRateLimitConfig",
    "RateLimitStats", "QELTSlidingWindowRateLimiter", "QELTCircuitBreaker", "QELTCircuitBreakerConfig",
    "QELTCircuitBreakerState", "CircuitBreakerMetrics",
    # service mesh
    "QELTServiceMesh", "QELTServiceMeshConfig", "QELTServiceDiscovery", "QELTServiceInstance", "QELTServiceStatus",
    "QELTHealthChecker", "QELTTrafficRoute", "QELTMatchCriteria", "QELTRouteAction", "QELTWeightedDestination",
    # authentication
    "QELTAuthModule", "QELTAuthConfig", "QELTJWTManager", "QELTSessionManager", "QELTPermissionManager",
    "QELTOAuthManager", "QELTOAuthToken", "QELTOAuthUserInfo", "QELTPermission", "QELTRole", "JWTRevocationList",
    # observability
    "QELTObservabilityModule", "QELTObservabilityConfig", "QELTMetricsRegistry", "QELTTracer", "QELTMetricType",
    "QELTMetricConfig", "QELTMetricSample", "QELTMetric", "QELTObservabilityData",
    # protocol
    "QELTProtocolManager", "QELTProtocolType", "QELTProtocolConfig", "QELTProtocolStatus", "QELTProtocolStats",
    "QELTConnectionState", "QELTConnectionStats", "QELTProtocolHealth", "QELTFrame", "QELTFrameHeader",
    "QELTFrameType", "QELTConnectionInfo", "QELTMessageFlags", "QELTSecurityLevel",
    # database
    "QELTDatabaseConfig", "QELTDatabasePool", "QELTDBRow", "QELTDBResult", "DatabaseType",
    # module RPC
    "QELTModuleRPC", "QELTModuleClient", "QELTModuleEndpoint", "QELTMethodCall", "QELTMethodResponse",
    # second registrations
    "QELTServiceInstance", "QELTServiceStatus", "QELTHealthChecker", "QELTAuthModule",
    # device
    "QELTDevice", "QELTDeviceType", "QELTDeviceStatus", "QELTDeviceCapabilities", "QELTDeviceHealthMetrics",
    "QELTDeviceController", "QELTDeviceConfig", "QELTDeviceControlConfig", "NetworkDeviceInfo",
    "QELTDiscoveryResult", "QELTResourceRequest", "QELTResourceAllocation", "QELTRequestSlaClass",
    "QELTResourceWeights", "QELTAffinityRules", "QELTResourcePool", "QELTResourcePoolConfig",
    "QELTResourcePoolStatistics", "QELTResourcePoolManager",
]

DEVICE = [
    "QELTDevice", "QELTDeviceType", "QELTDeviceStatus", "QELTDeviceCapabilities", "QELTDeviceHealthMetrics",
    "QELTDeviceController", "QELTDeviceConfig", "QELTDeviceControlConfig", "NetworkDeviceInfo",
    "QELTDiscoveryResult", "QELTResourceRequest", "QELTResourceAllocation", "QELTRequestSlaClass",
    "QELTResourceWeights", "QELTAffinityRules", "QELTResourcePool", "QELTResourcePoolConfig",
    "QELTResourcePoolStatistics", "QELTResourcePoolManager",
]

# Submodules in the order they are attached; names ending in "*" exist only in that submodule.
SUBMODULES = {
    "device": ["QELTDeviceControlModule*"] + DEVICE,
    "cache": ["QELTCacheModule", "QELTCacheManager", "QELTCacheConfig", "QELTCacheBackendType", "QELTCachePolicy",
              "QELTCacheStats", "QELTCachedValue", "QELTCacheEvent"],
    "fs": ["QELTFileSystem"],
    "hooks": ["QELTHookKind", "QELTModulePhase", "QELTHookEvent", "QELTHookBus"],
    "observability": ["QELTObservabilityModule", "QELTObservabilityConfig", "QELTObservabilityData",
                      "QELTMetricsRegistry", "QELTTracer"],
    "queue": ["QELTQueueModule", "QELTQueueConfig", "QELTQueueManager", "QELTQueueMessage", "QELTQueueStats",
              "QELTQueueBackendType", "QELTRetryPolicy", "QELTDeadLetterConfig"],
    "gateway": ["QELTGateway", "QELTGatewayConfig", "QELTRoute", "QELTRouter"],
    "service_mesh": ["QELTServiceMesh", "QELTServiceMeshConfig", "QELTServiceDiscovery", "QELTServiceInstance",
                     "QELTHealthChecker", "QELTTrafficManager*"],
    "auth": ["QELTAuthModule", "QELTAuthConfig", "QELTJWTManager", "QELTSessionManager", "QELTPermissionManager",
             "QELTOAuthManager"],
    "database": ["QELTDatabaseConfig", "QELTDBRow", "QELTDBResult", "ColumnDefinition*", "IndexDefinition*",
                 "ForeignKeyDefinition*", "ComparisonOperator*", "SortOrder*", "Pagination*", "QueryBuilder*",
                 "JoinType*"],
    "validation": ["QELTValidationError*", "QELTValidationResult*", "QELTValidationSeverity*",
                   "QELTValidatorBuilder*", "QELTValidationRunner*", "QELTSanitizer*", "QELTSanitizationConfig*",
                   "QELTSchemaValidator*", "QELTValidationModule*"],
    "protocol": ["QELTProtocolManager", "QELTProtocolType", "QELTProtocolConfig", "QELTProtocolStatus",
                 "QELTProtocolStats", "QELTConnectionState", "QELTConnectionStats", "QELTProtocolHealth", "QELTFrame",
                 "QELTFrameHeader", "QELTFrameType", "QELTConnectionInfo", "QELTMessageFlags", "QELTSecurityLevel"],
}

SUBMODULE_ONLY = sorted(n[:-1] for names in SUBMODULES.values() for n in names if n.endswith("*"))
TWICE = ["QELTServiceInstance", "QELTServiceStatus", "QELTHealthChecker", "QELTAuthModule"]

# Classes handed to Python by other means and registered nowhere: (where they are reached, class name).
# The variant classes of the enumerations with payloads are attributes of their enumeration class only.
VARIANTS = {
    "QELTError": [
        "Io", "Serde", "Config", "Hook", "Prometheus", "ServiceMesh", "InvalidState", "InvalidInput",
        "SecurityViolation", "DeviceNotFound", "DeviceAllocationFailed", "AllocationNotFound", "ModuleNotFound",
        "ModuleInitFailed", "ModuleStartFailed", "ModuleShutdownFailed", "CircularDependency", "MissingDependency",
        "Other", "ExternalError", "PoolError", "DeviceError", "RedisError", "HttpClientError", "TomlError",
        "YamlError", "Queue",
    ],
    "QELTCacheEvent": ["Invalidate", "InvalidatePattern", "Clear"],
    "QELTRouteAction": ["Route", "Redirect", "DirectResponse"],
}
UNREGISTERED = ["QELTOAuthProvider", "QELTServiceEndpoint", "QELTConnectionPoolStatistics"] + [
    f"{enum}_{variant}" for enum, variants in VARIANTS.items() for variant in variants
]


def _clean(names):
    return [n.rstrip("*") for n in names]


def test_table_counts():
    # The table itself: 123 top-level registrations of 119 classes, 96 submodule registrations, 138 classes.
    assert len(TOP_LEVEL) == 123
    assert len(set(TOP_LEVEL)) == 119
    assert sorted(n for n in set(TOP_LEVEL) if TOP_LEVEL.count(n) == 2) == sorted(TWICE)
    assert sum(len(v) for v in SUBMODULES.values()) == 96
    assert len(SUBMODULE_ONLY) == 19
    assert len(set(TOP_LEVEL) | set(SUBMODULE_ONLY)) == 138


def test_top_level_all_is_the_table_then_the_submodules():
    assert len(qelt.__all__) == 135
    assert qelt.__all__ == TOP_LEVEL + list(SUBMODULES)
    for name in TWICE:
        assert qelt.__all__.count(name) == 2


@pytest.mark.parametrize("name", sorted(set(TOP_LEVEL)))
def test_top_level_class(name):
    cls = getattr(qelt, name)
    assert isinstance(cls, type)
    assert cls.__name__ == name


@pytest.mark.parametrize("sub", list(SUBMODULES))
def test_submodule_all_and_identity(sub):
    mod = getattr(qelt, sub)
    assert mod.__all__ == _clean(SUBMODULES[sub])
    for entry in SUBMODULES[sub]:
        name = entry.rstrip("*")
        cls = getattr(mod, name)
        assert isinstance(cls, type) and cls.__name__ == name
        if entry.endswith("*"):
            assert not hasattr(qelt, name), name
        else:
            assert cls is getattr(qelt, name), name


def test_nothing_else_is_public():
    assert sorted(n for n in dir(qelt) if not n.startswith("__")) == sorted(set(qelt.__all__))
    for sub in SUBMODULES:
        mod = getattr(qelt, sub)
        assert sorted(n for n in dir(mod) if not n.startswith("__")) == sorted(mod.__all__), sub


@pytest.mark.parametrize("name", SUBMODULE_ONLY)
def test_submodule_only_classes_are_absent_from_the_top_level(name):
    with pytest.raises(AttributeError):
        getattr(qelt, name)


@pytest.mark.parametrize("name", UNREGISTERED)
def test_unregistered_classes_are_attributes_of_no_module(name):
    with pytest.raises(AttributeError):
        getattr(qelt, name)
    for sub in SUBMODULES:
        assert not hasattr(getattr(qelt, sub), name), (sub, name)


@pytest.mark.parametrize("enum, variant", [(e, v) for e, vs in VARIANTS.items() for v in vs])
def test_variant_classes_are_attributes_of_their_enumeration(enum, variant):
    base = getattr(qelt, enum)
    cls = getattr(base, variant)
    assert isinstance(cls, type) and cls.__bases__ == (base,)
    assert cls.__name__ == f"{enum}_{variant}"


def test_variant_attributes_in_kind_order():
    for enum, variants in VARIANTS.items():
        base = getattr(qelt, enum)
        own = [n for n, v in vars(base).items() if isinstance(v, type) and issubclass(v, base)]
        assert own == variants, enum


def test_service_endpoints_come_only_from_discovery():
    mesh = qelt.QELTServiceMesh(qelt.QELTServiceMeshConfig.default_config())
    mesh.register_service("orders", "127.0.0.1:8080", 1)
    mesh.update_service_health("orders", "127.0.0.1:8080", True)
    (endpoint,) = mesh.discover_service("orders")
    cls = type(endpoint)
    assert cls.__name__ == "QELTServiceEndpoint"
    with pytest.raises(TypeError):
        cls()


def test_connection_pool_statistics_are_reached_through_the_pool_statistics():
    stats = qelt.QELTResourcePoolStatistics()
    assert stats.connection_pool_stats is None


def test_oauth_providers_cannot_be_made_from_python():
    manager = qelt.QELTOAuthManager()
    assert manager.list_providers() == []


def _classes_named(names):
    """Every class of the process whose name is in `names`, found through the class tree below `object`: some
    classes of the module are reachable from no module at all."""
    found, seen, stack = {}, set(), [object]
    while stack:
        for sub in type.__subclasses__(stack.pop()):
            if sub not in seen:
                seen.add(sub)
                stack.append(sub)
                if sub.__name__ in names:
                    found.setdefault(sub.__name__, []).append(sub)
    return found, seen


def test_every_class_names_qelt_as_its_module():
    known = set(TOP_LEVEL) | set(SUBMODULE_ONLY) | set(UNREGISTERED)
    assert len(known) == 174
    found, every_class = _classes_named(known)
    assert sorted(found) == sorted(known)
    for name, classes in found.items():
        (cls,) = classes
        assert (cls.__module__, cls.__name__, cls.__qualname__) == ("qelt", name, name)
        assert repr(cls) == f"<class 'qelt.{name}'>"
        # Enumeration members and error values keep their own texts.
        for attr, member in vars(cls).items():
            if type(member) is cls:
                assert repr(member) == f"{name}.{attr}"
    assert repr(qelt.QELTError.Io("disk full")) == 'Io("disk full")'
    # Nothing else claims the module.
    assert {c for c in every_class if c.__module__ == "qelt"} == {c for (c,) in found.values()}


def test_help_names_the_module_of_every_class():
    assert "builtins.QELT" not in pydoc.render_doc(qelt, renderer=pydoc.plaintext)
    assert pydoc.render_doc(qelt.QELTCacheManager, renderer=pydoc.plaintext).startswith(
        "Python Library Documentation: class QELTCacheManager in module qelt\n")
    # A submodule is not where its classes live: its class tree says where they do.
    assert "\n        qelt.QELTCacheManager\n" in pydoc.render_doc(qelt.cache, renderer=pydoc.plaintext)


@pytest.mark.parametrize("name", sorted(set(TOP_LEVEL)))
def test_top_level_classes_are_found_by_their_module(name):
    cls = getattr(qelt, name)
    assert pickle.loads(pickle.dumps(cls)) is cls
