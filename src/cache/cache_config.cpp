#include "cache/cache_config.hpp"

namespace qelt {

const char* backend_type_name(QELTCacheBackendType type) {
    switch (type) {
        case QELTCacheBackendType::Memory:
            return "Memory";
        case QELTCacheBackendType::Redis:
            return "Redis";
        case QELTCacheBackendType::Hybrid:
            return "Hybrid";
    }
    return "Memory";
}

}  // namespace qelt
