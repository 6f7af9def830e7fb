#include "auth/session.hpp"

namespace qelt {

std::size_t QELTSessionManager::session_count() const {
    auto guard = sessions_.read_safe("sessions for count");
    return guard ? (*guard)->size() : 0;
}

}  // namespace qelt
