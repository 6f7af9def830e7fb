#include "device/discovery/discovery_types.hpp"

namespace qelt {

const char* discovery_category_name(DiscoveryCategory category) {
    switch (category) {
        case DiscoveryCategory::CPU:
            return "CPU";
        case DiscoveryCategory::GPU:
            return "GPU";
        case DiscoveryCategory::Memory:
            return "Memory";
        case DiscoveryCategory::Storage:
            return "Storage";
        case DiscoveryCategory::Network:
            return "Network";
        case DiscoveryCategory::USB:
            break;
    }
    return "USB";
}

std::string PluginError::display() const {
    const char* prefix = "Unknown error: ";
    switch (kind) {
        case Kind::LoadFailed:
            prefix = "Plugin load failed: ";
            break;
        case Kind::InitializationFailed:
            prefix = "Plugin initialization failed: ";
            break;
        case Kind::DiscoveryFailed:
            prefix = "Plugin discovery failed: ";
            break;
        case Kind::NotFound:
            prefix = "Plugin not found: ";
            break;
        case Kind::AlreadyRegistered:
            prefix = "Plugin already registered: ";
            break;
        case Kind::UnsupportedPlatform:
            return "Unsupported platform for plugin";
        case Kind::PermissionDenied:
            prefix = "Permission denied: ";
            break;
        case Kind::LibraryLoadFailed:
            prefix = "Library load failed: ";
            break;
        case Kind::SymbolResolutionFailed:
            prefix = "Symbol resolution failed: ";
            break;
        case Kind::LibraryUnloadFailed:
            prefix = "Library unload failed: ";
            break;
        case Kind::VersionMismatch:
            prefix = "Plugin version mismatch: ";
            break;
        case Kind::Unknown:
            break;
    }
    return prefix + text;
}

}  // namespace qelt
