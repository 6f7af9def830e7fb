// The gateway's route table: an ordered list of routes and a route cache that
// every change of the list empties. Routes can be added, counted and cleared;
// lock failures are logged to "qelt::gateway::routing" and never reach the
// caller.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/lock.hpp"
#include "core/seeded_hash.hpp"

namespace qelt {

struct QELTGatewayRequest {
    std::string method;
    std::string path;
    std::string query;
    std::map<std::string, std::string> headers;
    std::map<std::string, std::string> params;
    std::optional<std::string> body;
    std::string remote_addr;
};

struct QELTGatewayResponse {
    std::uint16_t status_code = 200;
    std::map<std::string, std::string> headers;
    std::string body;
    std::string extra;  // left empty by the default handler
};

// An operation that yields its response when run; nothing runs before that.
using QELTResponseOp = std::function<QELTGatewayResponse()>;

// A request handler; shared between owners and safe to call from any thread.
class QELTRouteHandler {
public:
    virtual ~QELTRouteHandler() = default;
    virtual QELTResponseOp operator()(QELTGatewayRequest request) const = 0;
};

// The handler every route gets: 200 with a fixed greeting.
class QELTDefaultRouteHandler final : public QELTRouteHandler {
public:
    QELTResponseOp operator()(QELTGatewayRequest request) const override;
};

// Middleware contract; shared between owners and safe to call from any thread.
class QELTMiddleware {
public:
    virtual ~QELTMiddleware() = default;
    virtual QELTResponseOp process(QELTGatewayRequest request, const QELTRouteHandler& next) const = 0;
};

struct QELTRoute {
    std::string method;
    std::string path;
    std::shared_ptr<QELTRouteHandler> handler;
    std::vector<std::shared_ptr<QELTMiddleware>> middleware;

    // A route with its own default handler and no middleware; texts are kept
    // as given (no validation, no normalisation).
    QELTRoute(std::string method, std::string path);
};

class QELTRouter {
public:
    using RouteList = std::vector<QELTRoute>;
    using RouteCache = QELTSeededMap<QELTRoute>;

    QELTRouter() = default;
    QELTRouter(const QELTRouter&) = delete;
    QELTRouter& operator=(const QELTRouter&) = delete;

    // Appends the route (no de-duplication) and empties the cache. A routes
    // lock that cannot be taken discards the route.
    void add_route(QELTRoute route);
    // 0 when the routes lock cannot be taken.
    std::uint64_t get_route_count() const;
    // Removes every route and empties the cache, or changes nothing when
    // either lock cannot be taken.
    void clear_all_routes();

    void add_get_route(std::string path) { add_route(QELTRoute("GET", std::move(path))); }
    void add_post_route(std::string path) { add_route(QELTRoute("POST", std::move(path))); }
    void add_put_route(std::string path) { add_route(QELTRoute("PUT", std::move(path))); }
    void add_delete_route(std::string path) { add_route(QELTRoute("DELETE", std::move(path))); }
    void add_patch_route(std::string path) { add_route(QELTRoute("PATCH", std::move(path))); }
    void add_options_route(std::string path) { add_route(QELTRoute("OPTIONS", std::move(path))); }
    void add_custom_route(std::string method, std::string path) {
        add_route(QELTRoute(std::move(method), std::move(path)));
    }

    // The two tables, for code that shares the router.
    RwLock<RouteList>& routes_lock() { return routes_; }
    RwLock<RouteCache>& cache_lock() { return route_cache_; }

private:
    // Lock order: routes_, then route_cache_.
    RwLock<RouteList> routes_;
    RwLock<RouteCache> route_cache_;
};

}  // namespace qelt
