// The vocabulary of the discovery engine: its switches, the host record it
// hands to providers and plugins, the categories it asks about, its running
// statistics, and the errors and states of discovery plugins.
#pragma once

#include <cstdint>
#include <string>

namespace qelt {

struct DiscoveryConfig {
    bool enable_cpu_discovery = true;
    bool enable_memory_discovery = true;
    bool enable_storage_discovery = true;
    bool enable_network_discovery = true;
    bool enable_gpu_discovery = true;
    bool enable_usb_discovery = true;
    bool enable_plugin_discovery = true;
    bool enable_mock_fallback = true;
};

// The values are compared with the categories providers list, so they are fixed.
enum class DiscoveryCategory : std::uint8_t { CPU = 0, GPU = 1, Memory = 2, Storage = 3, Network = 4, USB = 5 };

// "CPU", "GPU", "Memory", "Storage", "Network", "USB".
const char* discovery_category_name(DiscoveryCategory category);

// What the host looks like. The engine itself reads only the core count and
// the memory size; providers and plugins get the whole record.
struct SystemInfo {
    std::string os_name;
    std::string os_version;
    std::string architecture;
    std::uint64_t cpu_cores = 0;
    std::uint64_t total_memory_bytes = 0;
    std::uint64_t available_memory_bytes = 0;
};

struct DiscoveryStats {
    std::uint64_t last_discovery_ms = 0;
    std::uint64_t successful_discoveries = 0;
    std::uint64_t total_discoveries = 0;
    std::uint64_t total_devices_found = 0;
    double average_discovery_ms = 0.0;
    std::uint64_t last_pass_categories = 0;
    std::uint64_t last_pass_plugin_sources = 0;
};

struct PluginError {
    enum class Kind : std::uint8_t {
        LoadFailed,
        InitializationFailed,
        DiscoveryFailed,
        NotFound,
        AlreadyRegistered,
        UnsupportedPlatform,  // carries no text
        PermissionDenied,
        LibraryLoadFailed,
        SymbolResolutionFailed,
        LibraryUnloadFailed,
        VersionMismatch,
        Unknown,
    };

    Kind kind = Kind::Unknown;
    std::string text;

    // "Plugin discovery failed: <text>", "Unsupported platform for plugin", ...
    std::string display() const;
};

struct PluginState {
    enum class Kind : std::uint8_t { Loaded, Ready, Discovering, Failed };

    Kind kind = Kind::Loaded;
    std::string reason;  // only for Failed
};

}  // namespace qelt
