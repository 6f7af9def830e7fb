// The gateway's settings: a plain value. Only the three `enable_*` switches
// are read (when a gateway is assembled); the rest is stored as given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qelt {

struct QELTGatewayConfig {
    std::string listen_address = "0.0.0.0";
    std::uint16_t listen_port = 8080;
    std::uint64_t numeric_setting_1 = 10000;
    std::uint64_t numeric_setting_2 = 30;
    bool enable_rate_limiting = true;
    bool enable_circuit_breaker = true;
    bool enable_load_balancing = true;
    bool feature_switch_4 = true;
    bool feature_switch_5 = true;
    std::vector<std::string> cors_allowed_origins{"*"};
    std::vector<std::string> cors_allowed_methods{"GET", "POST", "PUT", "DELETE", "OPTIONS"};
    std::vector<std::string> cors_allowed_headers{"Content-Type", "Authorization", "X-Requested-With"};
    std::string level_name = "info";

    // The defaults with the listening address and port replaced.
    static QELTGatewayConfig py_new_with_address(std::string listen_address, std::uint16_t listen_port);
};

}  // namespace qelt
