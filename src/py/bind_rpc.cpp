// Module RPC records.
#include "app/module_rpc.hpp"
#include "py/toolkit.hpp"

namespace qelt::py {
namespace {

struct ModuleRPC {};
struct ModuleClient {};

QELTMethodCall make_call(std::string method_name, Bytes params) {
    return QELTMethodCall{std::move(method_name), std::move(params.data)};
}
QELTMethodResponse make_response() { return {}; }
QELTModuleEndpoint make_endpoint(std::string module_name) { return QELTModuleEndpoint(std::move(module_name)); }

std::string endpoint_module_name(const QELTModuleEndpoint& e) { return e.module_name(); }
std::vector<std::string> endpoint_list_methods(const QELTModuleEndpoint& e) { return unwrap(e.list_methods()); }

void define(TypeRegistry& reg) {
    reg.add("QELTModuleRPC", Class<ModuleRPC>("QELTModuleRPC", "").finish());
    reg.add("QELTModuleClient", Class<ModuleClient>("QELTModuleClient", "").finish());
    reg.add("QELTModuleEndpoint",
            Class<QELTModuleEndpoint>("QELTModuleEndpoint", "QELTModuleEndpoint(module_name)\n--\n\n")
                .init<&make_endpoint>()
                .method<&endpoint_module_name>("get_module_name",
                                               "get_module_name($self)\n--\n\nThe name of the module this endpoint serves.")
                .method<&endpoint_list_methods>("list_methods",
                                                "list_methods($self)\n--\n\nThe names of the methods registered on "
                                                "this endpoint.")
                .finish());
    reg.add("QELTMethodCall",
            Class<QELTMethodCall>("QELTMethodCall", "QELTMethodCall(method_name, params)\n--\n\n").init<&make_call>().finish());
    reg.add("QELTMethodResponse",
            Class<QELTMethodResponse>("QELTMethodResponse", "QELTMethodResponse()\n--\n\n").init<&make_response>().finish());
}

}  // namespace

QELT_PY_AREA(rpc, 90, define);

}  // namespace qelt::py
