#include "auth/revocation.hpp"

namespace qelt {

std::size_t JWTRevocationList::size() const {
    std::lock_guard lk(mutex_);
    return revoked_ids_.size() + revoked_tokens_.size();
}

}  // namespace qelt
