// The queue manager's Python methods. No operation hands a manager to
// Python, so the test puts one behind the real class (the interpreter runs
// inside this test, started by the shared environment of this executable).
#include <Python.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "interpreter.hpp"
#include "net/amqp_test_support.hpp"
#include "py/bind_queue.hpp"
#include "py/toolkit.hpp"
#include "support/redis_server.hpp"

namespace qelt::py {
namespace {

class QueueAdapters : public ::testing::Test {
protected:
    // Makes `m` a Python QELTQueueManager on a manager of the given configuration.
    void use(QELTQueueConfig config) {
        PyTypeObject* type = type_registry().find("QELTQueueManager");
        ASSERT_NE(type, nullptr);
        manager = QELTQueueManager::create(std::move(config));
        Ref m(wrap(PyQueueManager{manager}, type));
        ns.set("m", m.get());
    }
    std::string eval(const char* expr) const { return ns.eval(expr); }

    std::shared_ptr<QELTQueueManager> manager;
    PyNamespace ns;
};

TEST_F(QueueAdapters, ResultsConvertBack) {
    use(QELTQueueConfig{});
    const std::pair<const char*, const char*> cases[] = {
        {"m.list_queues()", "[]"},
        {"m.create_queue('jobs')", "'jobs'"},
        {"m.create_queue(name='jobs')", "'jobs'"},
        {"m.get_queue('jobs')", "()"},
        {"m.get_queue('other')", "None"},
        {"m.list_queues()", "['jobs']"},
        {"m.delete_queue('jobs')", "None"},
        {"m.delete_queue('never')", "None"},
        {"m.get_queue('jobs')", "None"},
        {"m.create_queue(b'x')", "TypeError: argument 'name': expected str, got bytes"},
    };
    for (const auto& [expr, expected] : cases) EXPECT_EQ(eval(expr), expected) << expr;
}

TEST_F(QueueAdapters, ErrorsCarryTheirPrefixes) {
    QELTQueueConfig kafka;
    kafka.backend_type = QELTQueueBackendType::Kafka;
    use(kafka);
    EXPECT_EQ(eval("m.create_queue('k')"),
              "RuntimeError: Failed to create queue: Configuration error: Kafka support is disabled. Enable the "
              "'kafka' feature to use Kafka backend.");
    EXPECT_EQ(eval("m.list_queues()"), "[]");

    test::PrivateRedis server;
    ASSERT_TRUE(server.start());
    use(QELTQueueConfig::with_redis_backend(server.url()));
    EXPECT_EQ(eval("m.create_queue('jobs')"), "'jobs'");
    server.stop();
    const std::string failed = eval("m.delete_queue('jobs')");
    EXPECT_EQ(failed.rfind("RuntimeError: Failed to delete queue: Redis error: ", 0), 0u) << failed;
    EXPECT_EQ(eval("m.get_queue('jobs')"), "None");
    // A new manager has no idle connection to hand out: the creation needs the server.
    use(QELTQueueConfig::with_redis_backend(server.url()));
    const std::string unreachable = eval("m.create_queue('jobs')");
    EXPECT_EQ(unreachable.rfind("RuntimeError: Failed to create queue: Redis error: ", 0), 0u) << unreachable;
}

// ---- exit with a RabbitMQ manager still held

std::size_t g_threads_before_manager = 0;

// A C-level exit handler: it runs after the interpreter has finalised, when
// the process winds down.
void fail_if_a_thread_is_still_running() {
    const std::size_t now = test::thread_count();
    if (now == g_threads_before_manager) return;
    std::fprintf(stderr, "%zu threads running at exit, %zu before the manager\n", now, g_threads_before_manager);
    std::fflush(stderr);
    ::_exit(3);
}

// Uses a RabbitMQ manager from Python, with the manager also held by
// something that outlives the interpreter, then leaves the way a script
// does: SystemExit, finalisation, the process's exit.
[[noreturn]] void exit_with_a_rabbitmq_manager_still_held() {
    g_threads_before_manager = test::thread_count();
    QELTQueueConfig config;
    config.backend_type = QELTQueueBackendType::RabbitMQ;
    config.connection_string = test::amqp_url();
    auto manager = QELTQueueManager::create(config);
    new std::shared_ptr<QELTQueueManager>(manager);  // never released
    PyNamespace ns;
    Ref m(wrap(PyQueueManager{manager}, type_registry().find("QELTQueueManager")));
    ns.set("m", m.get());
    const std::string name = test::unique_queue_name("exit");
    const std::string code = "m.create_queue('" + name + "')\nm.delete_queue('" + name + "')\n";
    Ref done(PyRun_String(code.c_str(), Py_file_input, ns.globals(), ns.globals()));
    if (!done) {
        std::fprintf(stderr, "%s\n", take_error().c_str());
        ::_exit(4);
    }
    // What is left is the pool's idle connection, with its I/O thread.
    if (test::thread_count() != g_threads_before_manager + 1) {
        std::fprintf(stderr, "expected one idle pooled connection\n");
        ::_exit(5);
    }
    std::atexit(fail_if_a_thread_is_still_running);
    PyRun_SimpleString("raise SystemExit(0)");
    ::_exit(6);  // not reached: SystemExit ends the process
}

TEST(QueueAdaptersExit, PooledConnectionIsClosedBeforeTheProcessWindsDown) {
    QELT_REQUIRE_AMQP();
    // In a child process of its own (started afresh, not forked from this
    // threaded one): the exit under test is the real one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit_with_a_rabbitmq_manager_still_held(), ::testing::ExitedWithCode(0),
                ::testing::Matcher<const std::string&>(std::string()));
}

}  // namespace
}  // namespace qelt::py
