// The module body: every class of the system, where it is registered and in
// which order. The order is part of the interface (it is the order of each
// module's __all__). A name without a type object fails the import, naming
// the class: a module missing a class would otherwise look whole.
#include "py/registration.hpp"

#include <array>

namespace qelt::py {
namespace {

constexpr const char* kTopLevel[] = {
    // application core
    "QELTAppBuilder",
    "QELTAppRuntime",
    // foundation
    "QELTConfig",
    "QELTConfigManager",
    "QELTError",
    "QELTServiceContext",
    // module wrappers
    "QELTPythonModule",
    "QELTPythonModuleAdapter",
    "QELTPythonServiceModule",
    "QELTPythonAsyncServiceModule",
    // logging
    "QELTLogger",
    "QELTLogConfig",
    "QELTLogLevel",
    // file system
    "QELTFileSystem",
    // hooks
    "QELTHookBus",
    "QELTHookEvent",
    "QELTHookKind",
    "QELTModulePhase",
    // cache
    "QELTCacheModule",
    "QELTCacheManager",
    "QELTCacheConfig",
    "QELTCacheBackendType",
    "QELTCachePolicy",
    "QELTCacheStats",
    "QELTCachedValue",
    "QELTCacheEvent",
    // queue
    "QELTQueueModule",
    "QELTQueueConfig",
    "QELTQueueManager",
    "QELTQueueMessage",
    "QELTQueueStats",
    "QELTQueueBackendType",
    "QELTRetryPolicy",
    "QELTDeadLetterConfig",
    // gateway
    "QELTGateway",
    "QELTGatewayConfig",
    "QELTRouter",
    "QELTRoute",
    "QELTRateLimiter",
    "QELTRateLimitConfig",
    "RateLimitStats",
    "QELTSlidingWindowRateLimiter",
    "QELTCircuitBreaker",
    "QELTCircuitBreakerConfig",
    "QELTCircuitBreakerState",
    "CircuitBreakerMetrics",
    // service mesh
    "QELTServiceMesh",
    "QELTServiceMeshConfig",
    "QELTServiceDiscovery",
    "QELTServiceInstance",
    "QELTServiceStatus",
    "QELTHealthChecker",
    "QELTTrafficRoute",
    "QELTMatchCriteria",
    "QELTRouteAction",
    "QELTWeightedDestination",
    // authentication
    "QELTAuthModule",
    "QELTAuthConfig",
    "QELTJWTManager",
    "QELTSessionManager",
    "QELTPermissionManager",
    "QELTOAuthManager",
    "QELTOAuthToken",
    "QELTOAuthUserInfo",
    "QELTPermission",
    "QELTRole",
    "JWTRevocationList",
    // observability
    "QELTObservabilityModule",
    "QELTObservabilityConfig",
    "QELTMetricsRegistry",
    "QELTTracer",
    "QELTMetricType",
    "QELTMetricConfig",
    "QELTMetricSample",
    "QELTMetric",
    "QELTObservabilityData",
    // protocol
    "QELTProtocolManager",
    "QELTProtocolType",
    "QELTProtocolConfig",
    "QELTProtocolStatus",
    "QELTProtocolStats",
    "QELTConnectionState",
    "QELTConnectionStats",
    "QELTProtocolHealth",
    "QELTFrame",
    "QELTFrameHeader",
    "QELTFrameType",
    "QELTConnectionInfo",
    "QELTMessageFlags",
    "QELTSecurityLevel",
    // database
    "QELTDatabaseConfig",
    "QELTDatabasePool",
    "QELTDBRow",
    "QELTDBResult",
    "DatabaseType",
    // module RPC
    "QELTModuleRPC",
    "QELTModuleClient",
    "QELTModuleEndpoint",
    "QELTMethodCall",
    "QELTMethodResponse",
    // second registrations
    "QELTServiceInstance",
    "QELTServiceStatus",
    "QELTHealthChecker",
    "QELTAuthModule",
    // device
    "QELTDevice",
    "QELTDeviceType",
    "QELTDeviceStatus",
    "QELTDeviceCapabilities",
    "QELTDeviceHealthMetrics",
    "QELTDeviceController",
    "QELTDeviceConfig",
    "QELTDeviceControlConfig",
    "NetworkDeviceInfo",
    "QELTDiscoveryResult",
    "QELTResourceRequest",
    "QELTResourceAllocation",
    "QELTRequestSlaClass",
    "QELTResourceWeights",
    "QELTAffinityRules",
    "QELTResourcePool",
    "QELTResourcePoolConfig",
    "QELTResourcePoolStatistics",
    "QELTResourcePoolManager",
};
static_assert(std::size(kTopLevel) == 123);

struct Submodule {
    const char* name;
    std::vector<const char*> classes;
};

const std::array<Submodule, 12>& submodules() {
    static const std::array<Submodule, 12> subs{{
        {"device",
         {"QELTDeviceControlModule",
          "QELTDevice",
          "QELTDeviceType",
          "QELTDeviceStatus",
          "QELTDeviceCapabilities",
          "QELTDeviceHealthMetrics",
          "QELTDeviceController",
          "QELTDeviceConfig",
          "QELTDeviceControlConfig",
          "NetworkDeviceInfo",
          "QELTDiscoveryResult",
          "QELTResourceRequest",
          "QELTResourceAllocation",
          "QELTRequestSlaClass",
          "QELTResourceWeights",
          "QELTAffinityRules",
          "QELTResourcePool",
          "QELTResourcePoolConfig",
          "QELTResourcePoolStatistics",
          "QELTResourcePoolManager"}},
        {"cache",
         {"QELTCacheModule", "QELTCacheManager", "QELTCacheConfig", "QELTCacheBackendType", "QELTCachePolicy",
          "QELTCacheStats", "QELTCachedValue", "QELTCacheEvent"}},
        {"fs", {"QELTFileSystem"}},
        {"hooks", {"QELTHookKind", "QELTModulePhase", "QELTHookEvent", "QELTHookBus"}},
        {"observability",
         {"QELTObservabilityModule", "QELTObservabilityConfig", "QELTObservabilityData", "QELTMetricsRegistry",
          "QELTTracer"}},
        {"queue",
         {"QELTQueueModule", "QELTQueueConfig", "QELTQueueManager", "QELTQueueMessage", "QELTQueueStats",
          "QELTQueueBackendType", "QELTRetryPolicy", "QELTDeadLetterConfig"}},
        {"gateway", {"QELTGateway", "QELTGatewayConfig", "QELTRoute", "QELTRouter"}},
        {"service_mesh",
         {"QELTServiceMesh", "QELTServiceMeshConfig", "QELTServiceDiscovery", "QELTServiceInstance",
          "QELTHealthChecker", "QELTTrafficManager"}},
        {"auth",
         {"QELTAuthModule", "QELTAuthConfig", "QELTJWTManager", "QELTSessionManager", "QELTPermissionManager",
          "QELTOAuthManager"}},
        {"database",
         {"QELTDatabaseConfig", "QELTDBRow", "QELTDBResult", "ColumnDefinition", "IndexDefinition",
          "ForeignKeyDefinition", "ComparisonOperator", "SortOrder", "Pagination", "QueryBuilder", "JoinType"}},
        {"validation",
         {"QELTValidationError", "QELTValidationResult", "QELTValidationSeverity", "QELTValidatorBuilder",
          "QELTValidationRunner", "QELTSanitizer", "QELTSanitizationConfig", "QELTSchemaValidator",
          "QELTValidationModule"}},
        {"protocol",
         {"QELTProtocolManager", "QELTProtocolType", "QELTProtocolConfig", "QELTProtocolStatus", "QELTProtocolStats",
          "QELTConnectionState", "QELTConnectionStats", "QELTProtocolHealth", "QELTFrame", "QELTFrameHeader",
          "QELTFrameType", "QELTConnectionInfo", "QELTMessageFlags", "QELTSecurityLevel"}},
    }};
    return subs;
}

// Appends `name` to M.__all__ (created on first use).
void append_all(PyObject* module, const char* name) {
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    PyObject* all = PyDict_GetItemString(dict, "__all__");
    if (!all) {
        Ref fresh(check(PyList_New(0)));
        check(PyDict_SetItemString(dict, "__all__", fresh.get()));
        all = fresh.get();
    } else if (!PyList_Check(all)) {
        raise(PyExc_TypeError, "__all__ must be a list");
    }
    Ref n(check(PyUnicode_FromString(name)));
    check(PyList_Append(all, n.get()));
}

void register_class(PyObject* module, const char* name) {
    PyTypeObject* type = type_registry().find(name);
    if (!type) raise(PyExc_SystemError, std::string("registration of ") + name + ": the class has no type object");
    append_all(module, name);
    check(PyObject_SetAttrString(module, name, reinterpret_cast<PyObject*>(type)));
}

void attach(PyObject* parent, PyObject* sub) {
    Ref name(check(PyObject_GetAttrString(sub, "__name__")));
    const char* n = PyUnicode_AsUTF8(name.get());
    if (!n) throw PyErrorSet{};
    append_all(parent, n);
    check(PyObject_SetAttr(parent, name.get(), sub));
}

}  // namespace

void run_registration_table(PyObject* module) {
    for (const char* name : kTopLevel) register_class(module, name);
    for (const auto& sub : submodules()) {
        // A plain module by its bare name, never entered in sys.modules.
        Ref m(check(PyModule_New(sub.name)));
        for (const char* name : sub.classes) register_class(m.get(), name);
        if (!PyObject_HasAttrString(m.get(), "__all__")) {
            Ref empty(check(PyList_New(0)));
            check(PyObject_SetAttrString(m.get(), "__all__", empty.get()));
        }
        attach(module, m.get());
    }
}

}  // namespace qelt::py
