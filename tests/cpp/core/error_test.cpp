#include "core/error.hpp"

#include <gtest/gtest.h>

#include "core/lock.hpp"

namespace qelt {
namespace {

using K = QELTErrorKind;

TEST(QELTError, DisplayTextOfEveryKind) {
    struct Row {
        QELTError err;
        const char* text;
    };
    const Row rows[] = {
        {{K::Io, ""}, "IO error: "},
        {{K::Io, "disk full"}, "IO error: disk full"},
        {{K::Serde, "s"}, "Serialization error: s"},
        {{K::Config, "c"}, "Configuration error: c"},
        {{K::Hook, "h"}, "Hook error: h"},
        {{K::Prometheus, "p"}, "Prometheus error: p"},
        {{K::ServiceMesh, "m"}, "Service mesh error: m"},
        {{K::InvalidState, "st"}, "Invalid state: st"},
        {{K::InvalidInput, "in"}, "Invalid input: in"},
        {{K::SecurityViolation, "v"}, "Security violation: v"},
        {{K::DeviceNotFound, "d1"}, "Device not found: d1"},
        {{K::DeviceAllocationFailed, "d1", "busy"}, "Device allocation failed for d1: busy"},
        {{K::AllocationNotFound, "a1"}, "Allocation not found: a1"},
        {{K::ModuleNotFound, "m1"}, "Module not found: m1"},
        {{K::ModuleInitFailed, "db", "timeout"}, "Module initialization failed for db: timeout"},
        {{K::ModuleStartFailed, "db", "x"}, "Module start failed for db: x"},
        {{K::ModuleShutdownFailed, "db", "y"}, "Module shutdown failed for db: y"},
        {QELTError::circular_dependency({}), "Circular dependency detected: "},
        {QELTError::circular_dependency({"a"}), "Circular dependency detected: a"},
        {QELTError::circular_dependency({"a", "b", "a"}), "Circular dependency detected: a -> b -> a"},
        {{K::MissingDependency, "api", "cache"}, "Module api depends on missing module: cache"},
        {{K::Other, ""}, ""},
        {{K::Other, "plain"}, "plain"},
        {{K::ExternalError, "e"}, "External error: e"},
        {{K::PoolError, "p"}, "Pool error: p"},
        {{K::DeviceError, "d"}, "Device error: d"},
        {{K::RedisError, "r"}, "Redis error: r"},
        {{K::HttpClientError, "h"}, "HTTP client error: h"},
        {{K::TomlError, "t"}, "TOML error: t"},
        {{K::YamlError, "y"}, "YAML error: y"},
        {{K::Queue, "q"}, "Queue error: q"},
        {{K::Io, "line\n\"q\""}, "IO error: line\n\"q\""},
    };
    for (const auto& r : rows) EXPECT_EQ(r.err.fmt(), r.text) << r.err.info().name;
}

TEST(QELTError, DebugTextQuotesAndEscapes) {
    struct Row {
        QELTError err;
        const char* text;
    };
    const Row rows[] = {
        {{K::Io, "disk full"}, R"(Io("disk full"))"},
        {{K::ModuleInitFailed, "db", "timeout"}, R"(ModuleInitFailed { module_name: "db", reason: "timeout" })"},
        {QELTError::circular_dependency({}), "CircularDependency { modules: [] }"},
        {QELTError::circular_dependency({"a", "b"}), R"(CircularDependency { modules: ["a", "b"] })"},
        {{K::HttpClientError, "q\"b\\"}, R"(HttpClientError("q\"b\\"))"},
        {{K::Other, std::string("\t\r\n\0x", 5)}, R"(Other("\t\r\n\0x"))"},
        {{K::Other, "\x1b[0m"}, R"(Other("\u{1b}[0m"))"},
        {{K::Other, "e\xcc\x81"}, R"(Other("e\u{301}"))"},  // combining acute accent
        {{K::Other, "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac 'x'"}, "Other(\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac 'x'\")"},
        {{K::Other, "\xc2\xa0\x7f"}, R"(Other("\u{a0}\u{7f}"))"},
    };
    for (const auto& r : rows) EXPECT_EQ(r.err.debug(), r.text);
}

TEST(QELTError, ResultCarriesValueOrError) {
    QELTResult<int> ok = 3;
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok.value(), 3);
    QELTResult<int> bad = QELTError::io("x");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().fmt(), "IO error: x");
    QELTStatus done;
    EXPECT_TRUE(done.ok());
}

TEST(LockHelpers, HealthyLockGivesGuards) {
    RwLock<int> lock(1);
    {
        auto w = lock.write_safe("w");
        ASSERT_TRUE(w.ok());
        **w = 2;
    }
    auto r1 = lock.read_safe("r");
    auto r2 = lock.read_safe("r");  // shared access twice at once
    ASSERT_TRUE(r1.ok() && r2.ok());
    EXPECT_EQ(**r1, 2);
}

TEST(LockHelpers, ExceptionUnderWriteGuardPoisons) {
    RwLock<int> lock(0);
    try {
        auto w = lock.write_safe("writer");
        ASSERT_TRUE(w.ok());
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(lock.is_poisoned());
    auto r = lock.read_safe("metrics registry for export");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().context, "metrics registry for export");
    EXPECT_EQ(r.error().fmt(), "Lock poisoned during acquisition: metrics registry for export");
    auto w = lock.write_safe("active spans for end span");
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().context, "active spans for end span");
    // The helpers released the lock again: a third call does not block.
    EXPECT_FALSE(lock.write_safe("").ok());
    EXPECT_EQ(lock.read_safe("").error().fmt(), "Lock poisoned during acquisition: ");
    EXPECT_EQ(QELTError::from_lock(w.error()).fmt(),
              "Invalid state: Lock error: Lock poisoned during acquisition: active spans for end span");
}

TEST(LockHelpers, ExceptionUnderReadGuardDoesNotPoison) {
    RwLock<int> lock(5);
    try {
        auto r = lock.read_safe("reader");
        ASSERT_TRUE(r.ok());
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(lock.is_poisoned());
    EXPECT_TRUE(lock.write_safe("w").ok());
    EXPECT_EQ((QELTLockError{"x", false}.fmt()), "Lock acquisition failed: x");
}

}  // namespace
}  // namespace qelt
