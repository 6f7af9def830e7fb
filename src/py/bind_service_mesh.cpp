// Service mesh: the registry with its discovery cache, the health checker,
// and the discovery and traffic-management records.
#include <limits>

#include "core/runtime.hpp"
#include "py/toolkit.hpp"
#include "service_mesh/service_mesh.hpp"

namespace qelt::py {
namespace {

// Shared parts with locks inside are held through handles, never copied.
using MeshHandle = Shared<QELTServiceMesh>;
using CheckerHandle = Shared<QELTHealthChecker>;
using DiscoveryHandle = Shared<QELTServiceDiscovery>;
using TrafficManagerHandle = Shared<QELTTrafficManager>;

// ---- QELTServiceMesh, QELTServiceMeshConfig

MeshHandle make_mesh(QELTServiceMeshConfig config) { return {std::make_shared<QELTServiceMesh>(config)}; }

void mesh_register(const MeshHandle& m, std::string service_name, std::string endpoint, std::uint32_t weight) {
    std::shared_ptr<QELTServiceMesh> mesh = m.part;
    // The check task runs on this call's runtime and is cancelled when the
    // call ends; the shutdown (and a name lookup still in progress, bounded
    // by the resolver) is waited for without the interpreter lock.
    auto outcome = without_gil(
        [&] { return block_on_new_runtime([&] { return mesh->register_service(service_name, endpoint, weight); }); });
    if (!outcome.ok()) raise_runtime("Failed to create runtime: " + outcome.failure());
    unwrap(std::move(outcome.value()), "Failed to register service: ");
}

std::vector<QELTServiceEndpoint> mesh_discover(const MeshHandle& m, std::string service_name) {
    return unwrap(block_on([&] { return m.part->discover_service(service_name); }), "Failed to discover service: ");
}

void mesh_update_health(const MeshHandle& m, std::string service_name, std::string endpoint, bool is_healthy) {
    unwrap(block_on([&] { return m.part->update_service_health(service_name, endpoint, is_healthy); }),
           "Failed to update service health: ");
}

// ---- QELTHealthChecker

CheckerHandle make_checker(std::uint64_t check_interval) {
    return {std::make_shared<QELTHealthChecker>(QELTMeshDuration::from_secs(check_interval))};
}
void checker_summary(const CheckerHandle&, std::string) {
    raise_runtime("Async health check not supported from Python yet");
}

// ---- QELTTrafficManager

TrafficManagerHandle make_traffic_manager(bool enabled) { return {std::make_shared<QELTTrafficManager>(enabled)}; }
void traffic_add_route(const TrafficManagerHandle&, QELTTrafficRoute) {
    raise_runtime("Async traffic management not supported from Python yet");
}
void traffic_get_routes(const TrafficManagerHandle&, std::string) {
    raise_runtime("Async traffic management not supported from Python yet");
}

// ---- QELTRouteAction and its variant classes

QELTRouteAction make_route_action(std::vector<QELTWeightedDestination> _0) {
    return QELTRouteAction::route(std::move(_0));
}
QELTRouteAction make_redirect_action(std::string _0) { return QELTRouteAction::redirect(std::move(_0)); }
QELTRouteAction make_direct_response_action(std::uint16_t _0, std::string _1) {
    return QELTRouteAction::direct_response(_0, std::move(_1));
}
std::vector<QELTWeightedDestination> route_destinations(const QELTRouteAction& a) { return a.destinations; }
std::string redirect_target(const QELTRouteAction& a) { return a.text; }
std::uint16_t direct_status(const QELTRouteAction& a) { return a.status; }
std::string direct_body(const QELTRouteAction& a) { return a.text; }

PyObject* action_field(const QELTRouteAction& a, std::size_t idx) {
    if (idx >= a.field_count()) raise(PyExc_IndexError, "tuple index out of range");
    switch (a.kind) {
        case QELTRouteAction::Kind::Route:
            return Conv<std::vector<QELTWeightedDestination>>::to_py(a.destinations);
        case QELTRouteAction::Kind::Redirect:
            return Conv<std::string>::to_py(a.text);
        case QELTRouteAction::Kind::DirectResponse:
            return idx == 0 ? Conv<std::uint16_t>::to_py(a.status) : Conv<std::string>::to_py(a.text);
    }
    raise(PyExc_IndexError, "tuple index out of range");
}

Py_ssize_t action_len(PyObject* self) { return static_cast<Py_ssize_t>(unbox<QELTRouteAction>(self).field_count()); }
PyObject* action_item(PyObject* self, Py_ssize_t i) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        if (i < 0) raise(PyExc_IndexError, "tuple index out of range");
        return action_field(unbox<QELTRouteAction>(self), static_cast<std::size_t>(i));
    });
}
PyObject* action_subscript(PyObject* self, PyObject* key) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const auto idx = uint_from_py(key, "idx", std::numeric_limits<std::uint64_t>::max());
        return action_field(unbox<QELTRouteAction>(self), static_cast<std::size_t>(idx));
    });
}

PyTypeObject* finish_action_variant(Class<QELTRouteAction>& cls, std::initializer_list<const char*> fields) {
    cls.slot(Py_sq_length, reinterpret_cast<void*>(&action_len))
        .slot(Py_sq_item, reinterpret_cast<void*>(&action_item))
        .slot(Py_mp_subscript, reinterpret_cast<void*>(&action_subscript));
    PyTypeObject* t = cls.finish(/*bind_type=*/false);
    Ref match(check(PyTuple_New(static_cast<Py_ssize_t>(fields.size()))));
    Py_ssize_t i = 0;
    for (const char* f : fields) PyTuple_SET_ITEM(match.get(), i++, str_lossy(f));
    set_class_attr(t, "__match_args__", match.release());
    freeze(t);
    return t;
}

void define(TypeRegistry& reg) {
    reg.add(Class<QELTServiceMeshConfig>("QELTServiceMeshConfig",
                                         "Configuration for the service mesh.\n\n"
                                         "Health-check interval, circuit-breaker settings, feature switches and the "
                                         "load-balancer strategy.")
                .static_method<&QELTServiceMeshConfig::default_config>(
                    "default_config()\n--\n\n"
                    "Health checks every 30 seconds; discovery, health checks and traffic management on; "
                    "load-balancer strategy 0; the default circuit-breaker settings.")
                .static_method<&QELTServiceMeshConfig::py_new_with_values>(
                    "py_new_with_values(health_check_interval_seconds, enable_service_discovery, "
                    "enable_health_check, enable_traffic_management)\n--\n\n"
                    "The given interval and switches, with load-balancer strategy 0 and the default "
                    "circuit-breaker settings.")
                .finish());

    // Handed out by discover_service only; registered on no module.
    Class<QELTServiceEndpoint>("QELTServiceEndpoint", "Service endpoint representation.").finish();

    reg.add(Class<MeshHandle>("QELTServiceMesh",
                              "QELTServiceMesh(config)\n--\n\n"
                              "Main service mesh struct implementing the QELTModule trait.\n\n"
                              "Provides service discovery, health checking, traffic management, load balancing "
                              "and circuit breaking for the services of an application.")
                .init<&make_mesh>()
                .method<&QELTServiceMesh::config>("get_config($self)\n--\n\nGet the service mesh configuration")
                .method<&mesh_register>(
                    "register_service($self, service_name, endpoint, weight)\n--\n\nRegister a service from Python")
                .method<&mesh_discover>("discover_service($self, service_name)\n--\n\nDiscover services from Python")
                .method<&mesh_update_health>("update_service_health($self, service_name, endpoint, is_healthy)\n--\n\n"
                                             "Update service health from Python")
                .finish());

    reg.add(Class<CheckerHandle>("QELTHealthChecker",
                                 "QELTHealthChecker(check_interval)\n--\n\n"
                                 "Main health checker service.\n\n"
                                 "Registers health checks for service endpoints, starts their background "
                                 "monitoring and retrieves their health status.")
                .init<&make_checker>()
                .method<&checker_summary>("get_service_health_summary($self, _service_name)\n--\n\n"
                                          "Get service health summary from Python")
                .finish());

    reg.add(Class<DiscoveryHandle>("QELTServiceDiscovery",
                                   "Service discovery with an instance registry.\n\n"
                                   "Keeps the registered service instances of the mesh.")
                .finish());
    reg.add(Class<QELTServiceInstance>("QELTServiceInstance", "A registered instance of a service.").finish());
    reg.add(Enum<QELTServiceStatus>("QELTServiceStatus", "Lifecycle status of a service instance.")
                .value("Starting", QELTServiceStatus::Starting)
                .value("Running", QELTServiceStatus::Running)
                .value("Stopping", QELTServiceStatus::Stopping)
                .value("Stopped", QELTServiceStatus::Stopped)
                .value("Unhealthy", QELTServiceStatus::Unhealthy)
                .finish());

    reg.add(Class<QELTTrafficRoute>("QELTTrafficRoute", "A traffic route: match criteria and an action.").finish());
    reg.add(
        Class<QELTMatchCriteria>("QELTMatchCriteria", "Criteria a request must match for a traffic route.").finish());
    reg.add(Class<QELTWeightedDestination>("QELTWeightedDestination", "A route destination with its weight.").finish());
    reg.add(Class<TrafficManagerHandle>("QELTTrafficManager", "QELTTrafficManager(enabled)\n--\n\n")
                .init<&make_traffic_manager>()
                .method<&traffic_add_route>("add_traffic_route($self, _route)\n--\n\nAdd traffic route from Python")
                .method<&traffic_get_routes>(
                    "get_traffic_routes($self, _service_name)\n--\n\nGet traffic routes from Python")
                .finish());

    Class<QELTRouteAction> action("QELTRouteAction", "The action of a traffic route.");
    action.subclassable();
    PyTypeObject* base = action.finish();
    Class<QELTRouteAction> route("QELTRouteAction_Route", "QELTRouteAction_Route(_0)\n--\n\n");
    route.base(base).init<&make_route_action>().readonly<&route_destinations>("_0");
    Class<QELTRouteAction> redirect("QELTRouteAction_Redirect", "QELTRouteAction_Redirect(_0)\n--\n\n");
    redirect.base(base).init<&make_redirect_action>().readonly<&redirect_target>("_0");
    Class<QELTRouteAction> direct("QELTRouteAction_DirectResponse", "QELTRouteAction_DirectResponse(_0, _1)\n--\n\n");
    direct.base(base).init<&make_direct_response_action>().readonly<&direct_status>("_0").readonly<&direct_body>("_1");
    set_class_attr(base, "Route", reinterpret_cast<PyObject*>(finish_action_variant(route, {"_0"})));
    set_class_attr(base, "Redirect", reinterpret_cast<PyObject*>(finish_action_variant(redirect, {"_0"})));
    set_class_attr(base, "DirectResponse", reinterpret_cast<PyObject*>(finish_action_variant(direct, {"_0", "_1"})));
    freeze(base);  // final from here on: the variants are its only subclasses
    reg.add(base);
}

}  // namespace

QELT_PY_AREA(service_mesh, 130, define);

}  // namespace qelt::py
