#include "gateway/router.hpp"

#include <string_view>
#include <utility>

#include "core/log_facade.hpp"

namespace qelt {
namespace {

constexpr std::string_view kRoutingTarget = "qelt::gateway::routing";

void log_lock_failure(std::string_view prefix, const QELTLockError& error) {
    if (!facade::enabled()) return;
    facade::log(facade::Level::Error, kRoutingTarget, std::string(prefix) + error.fmt());
}

}  // namespace

QELTResponseOp QELTDefaultRouteHandler::operator()(QELTGatewayRequest) const {
    return [] {
        QELTGatewayResponse response;
        response.status_code = 200;
        response.body = "Hello from QELT Python!";
        return response;
    };
}

QELTRoute::QELTRoute(std::string m, std::string p)
    : method(std::move(m)), path(std::move(p)), handler(std::make_shared<QELTDefaultRouteHandler>()) {}

void QELTRouter::add_route(QELTRoute route) {
    auto routes = routes_.write_safe("routes for add_route");
    if (!routes) {
        log_lock_failure("Failed to acquire routes write lock: ", routes.error());
        return;
    }
    (*routes)->push_back(std::move(route));
    auto cache = route_cache_.write_safe("cache for add_route");
    if (!cache) {
        log_lock_failure("Failed to acquire cache write lock: ", cache.error());
        return;
    }
    (*cache)->clear();
}

std::uint64_t QELTRouter::get_route_count() const {
    auto routes = routes_.read_safe("routes for count");
    if (!routes) return 0;
    return (*routes)->size();
}

void QELTRouter::clear_all_routes() {
    auto routes = routes_.write_safe("routes for clear");
    if (!routes) {
        log_lock_failure("Failed to acquire routes write lock: ", routes.error());
        return;
    }
    auto cache = route_cache_.write_safe("cache for clear");
    if (!cache) {
        log_lock_failure("Failed to acquire cache write lock: ", cache.error());
        return;
    }
    (*routes)->clear();
    (*cache)->clear();
}

}  // namespace qelt
