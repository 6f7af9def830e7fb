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
std::vector<std::string> endpoint_list_methods(const QELTModuleEndpoint& e) { return unwrap(e.list_methods()); }

void define(TypeRegistry& reg) {
    reg.add(Class<ModuleRPC>("QELTModuleRPC", "").finish());
    reg.add(Class<ModuleClient>("QELTModuleClient", "").finish());
    reg.add(Class<QELTModuleEndpoint>("QELTModuleEndpoint", "QELTModuleEndpoint(module_name)\n--\n\n")
                .init<std::string>()
                .method<&QELTModuleEndpoint::module_name>(
                    "get_module_name($self)\n--\n\nThe name of the module this endpoint serves.")
                .method<&endpoint_list_methods>("list_methods($self)\n--\n\nThe names of the methods registered on "
                                                "this endpoint.")
                .finish());
    reg.add(Class<QELTMethodCall>("QELTMethodCall", "QELTMethodCall(method_name, params)\n--\n\n")
                .init<&make_call>()
                .finish());
    reg.add(Class<QELTMethodResponse>("QELTMethodResponse", "QELTMethodResponse()\n--\n\n").init<>().finish());
}

}  // namespace

QELT_PY_AREA(rpc, 90, define);

}  // namespace qelt::py
