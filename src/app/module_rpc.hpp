// Records describing calls between modules. Nothing in the system sends a
// call yet; the records exist so modules can describe their endpoints.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/lock.hpp"

namespace qelt {

struct QELTMethodCall {
    std::string method_name;
    std::string params;  // opaque bytes
    std::uint64_t timeout_ms = 5000;
};

struct QELTMethodResponse {
    std::string data;  // opaque bytes
    std::string error;
    bool success = false;
    bool retryable = false;
};

struct QELTMethodRegistration {};

class QELTModuleEndpoint {
public:
    explicit QELTModuleEndpoint(std::string module_name);

    const std::string& module_name() const { return module_name_; }
    // Names of the registered methods; blocks for shared access to the map.
    QELTResult<std::vector<std::string>> list_methods() const;

private:
    using MethodMap = std::map<std::string, QELTMethodRegistration>;
    std::string module_name_;
    std::shared_ptr<RwLock<MethodMap>> methods_;
};

}  // namespace qelt
