// The cache manager's Python methods over a backend that fails, which Python
// itself cannot build (its managers always use the in-process backend): an
// interpreter runs inside this test, and the methods are called through the
// real class and its trampolines.
#include <Python.h>
#include <gtest/gtest.h>

#include "cache/fake_cache.hpp"
#include "interpreter.hpp"
#include "py/bind_cache.hpp"
#include "py/toolkit.hpp"

namespace qelt::py {
namespace {

class CacheAdapters : public ::testing::Test {
protected:
    void SetUp() override {
        PyTypeObject* type = type_registry().find("QELTCacheManager");
        ASSERT_NE(type, nullptr);
        Ref m(wrap(PyCacheManager{std::make_shared<QELTCacheManager>(fake)}, type));
        ns.set("m", m.get());
    }
    std::string eval(const char* expr) const { return ns.eval(expr); }

    std::shared_ptr<test::FakeCache> fake = std::make_shared<test::FakeCache>();
    PyNamespace ns;
};

TEST_F(CacheAdapters, BackendErrorsBecomeCacheErrors) {
    fake->failing = {"get", "set", "delete", "clear", "cleanup_expired"};
    const std::pair<const char*, const char*> cases[] = {
        {"m.get('k')", "RuntimeError: Cache error: fake get failure"},
        {"m.set('k', 'v', None)", "RuntimeError: Cache error: fake set failure"},
        {"m.set(key='k', value='v', ttl_seconds=7)", "RuntimeError: Cache error: fake set failure"},
        {"m.delete('k')", "RuntimeError: Cache error: fake delete failure"},
        {"m.clear()", "RuntimeError: Cache error: fake clear failure"},
        {"m.cleanup_expired()", "RuntimeError: Cache error: fake cleanup_expired failure"},
        // These two cannot fail.
        {"m.exists('k')", "False"},
        {"m.stats().hits", "0"},
    };
    for (const auto& [expr, expected] : cases) EXPECT_EQ(eval(expr), expected) << expr;
    EXPECT_EQ(fake->calls, (std::vector<std::string>{"get k", "set k \"v\"", "set k \"v\" ttl=7", "delete k", "clear",
                                                     "cleanup_expired", "exists k", "stats"}));
}

TEST_F(CacheAdapters, UndecodableStoredTextKeepsBothPrefixes) {
    fake->values["k"] = "abc";
    const std::string err = eval("m.get('k')");
    EXPECT_EQ(err.rfind("RuntimeError: Cache error: Deserialization error: ", 0), 0u) << err;
    EXPECT_EQ(fake->values["k"], "abc");
}

TEST_F(CacheAdapters, ResultsConvertBack) {
    EXPECT_EQ(eval("m.set('k', 'v\\n\"', 5)"), "None");
    EXPECT_EQ(fake->values["k"], "\"v\\n\\\"\"");
    EXPECT_EQ(eval("m.get('k')"), "'v\\n\"'");
    EXPECT_EQ(eval("m.exists('k')"), "True");
    EXPECT_EQ(eval("m.delete('k')"), "True");
    EXPECT_EQ(eval("m.get('k')"), "None");
    fake->expired_count = 4;
    EXPECT_EQ(eval("m.cleanup_expired()"), "4");
    fake->figures.entries = 9;
    fake->figures.avg_hit_rate = 0.5;
    EXPECT_EQ(eval("(m.stats().entries, m.stats().avg_hit_rate)"), "(9, 0.5)");
}

}  // namespace
}  // namespace qelt::py
