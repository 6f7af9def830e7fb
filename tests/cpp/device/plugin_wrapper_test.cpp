// A plugin's code lives in its library: the wrapper must release the plugin
// object while the library is still open.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "device/discovery/plugin_registry.hpp"

namespace qelt {
namespace {

// What a library's plugin sees of its library: whether it is still open when
// the plugin object goes.
struct LibraryLog {
    bool open = true;
    std::vector<std::string> events;
};

class LibraryPlugin : public QELTHardwareDiscoveryPlugin {
public:
    explicit LibraryPlugin(LibraryLog& log) : log_(log) {}
    ~LibraryPlugin() override { log_.events.push_back(log_.open ? "plugin released" : "plugin released after close"); }
    Outcome discover(const SystemInfo&) override { return std::vector<QELTDevice>{}; }

private:
    LibraryLog& log_;
};

std::shared_ptr<void> library_handle(LibraryLog& log) {
    return std::shared_ptr<void>(&log, [](void* p) {
        auto* l = static_cast<LibraryLog*>(p);
        l->open = false;
        l->events.push_back("library closed");
    });
}

const std::vector<std::string> kInOrder = {"plugin released", "library closed"};

TEST(PluginWrapper, ReleasesThePluginBeforeClosingItsLibrary) {
    LibraryLog log;
    {
        PluginWrapper wrapper(std::make_shared<LibraryPlugin>(log), library_handle(log));
        EXPECT_TRUE(std::holds_alternative<std::vector<QELTDevice>>(wrapper.discover(SystemInfo{})));
    }
    EXPECT_EQ(log.events, kInOrder);
}

TEST(PluginWrapper, TheLastCopyReleasesInTheSameOrder) {
    // The first copy to go releases nothing; the registry's copy is the last.
    LibraryLog log;
    {
        std::unique_ptr<PluginRegistry> registry;
        {
            PluginWrapper wrapper(std::make_shared<LibraryPlugin>(log), library_handle(log));
            registry = std::make_unique<PluginRegistry>(std::map<std::string, PluginWrapper>{{"p", wrapper}},
                                                        std::set<std::string>{"p"});
        }
        EXPECT_TRUE(log.events.empty());
        registry->discover_all(SystemInfo{});
    }
    EXPECT_EQ(log.events, kInOrder);
}

TEST(PluginWrapper, AnAssignedOverWrapperReleasesInTheSameOrder) {
    LibraryLog first, second;
    {
        PluginWrapper wrapper(std::make_shared<LibraryPlugin>(first), library_handle(first));
        wrapper = PluginWrapper(std::make_shared<LibraryPlugin>(second), library_handle(second));
        EXPECT_EQ(first.events, kInOrder);
        EXPECT_TRUE(second.events.empty());
    }
    EXPECT_EQ(second.events, kInOrder);
}

}  // namespace
}  // namespace qelt
