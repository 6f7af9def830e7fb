#include "gateway/gateway_config.hpp"

#include <utility>

namespace qelt {

QELTGatewayConfig QELTGatewayConfig::py_new_with_address(std::string listen_address, std::uint16_t listen_port) {
    QELTGatewayConfig config;
    config.listen_address = std::move(listen_address);
    config.listen_port = listen_port;
    return config;
}

}  // namespace qelt
