// Test modules for the lifecycle code: a synchronous and an asynchronous
// module whose phases can be made to fail, recording every call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/module.hpp"

namespace qelt::testing {

// Which phase fails, and with which error; shared so a test can still read
// the calls after the module moved into a runtime.
struct FakeScript {
    std::map<std::string, QELTError> failures;  // phase name -> error
    std::vector<std::string> calls;             // "name:phase"
};

// Name, priority, dependencies, criticality and the shared script of a fake.
struct FakeIdentity {
    FakeIdentity(std::string name, std::int32_t priority, std::vector<std::string> deps, bool critical,
                 std::shared_ptr<FakeScript> script)
        : name(std::move(name)),
          deps(std::move(deps)),
          priority(priority),
          critical(critical),
          script(script ? std::move(script) : std::make_shared<FakeScript>()) {}

    std::vector<std::string_view> dependencies() const { return {deps.begin(), deps.end()}; }
    // Records the call and gives the scripted answer for the phase.
    QELTStatus answer(const std::string& call, const std::string& which) const {
        script->calls.push_back(call);
        auto it = script->failures.find(which);
        if (it != script->failures.end()) return it->second;
        return {};
    }

    std::string name;
    std::vector<std::string> deps;
    std::int32_t priority;
    bool critical;
    std::shared_ptr<FakeScript> script;
};

class FakeSyncModule final : public ServiceModule {
public:
    FakeSyncModule(std::string name, std::int32_t priority = 0, std::vector<std::string> deps = {},
                   bool critical = false, std::shared_ptr<FakeScript> script = nullptr)
        : id_(std::move(name), priority, std::move(deps), critical, std::move(script)) {}

    std::string_view name() const override { return id_.name; }
    bool is_critical() const override { return id_.critical; }
    std::int32_t priority() const override { return id_.priority; }
    std::vector<std::string_view> dependencies() const override { return id_.dependencies(); }

    QELTStatus init(QELTServiceContext&) override { return phase("init"); }
    QELTStatus before_start(QELTServiceContext&) override { return phase("before_start"); }
    QELTStatus start(QELTServiceContext&) override { return phase("start"); }
    QELTStatus after_start(QELTServiceContext&) override { return phase("after_start"); }
    QELTStatus before_shutdown(QELTServiceContext&) override { return phase("before_shutdown"); }
    QELTStatus shutdown(QELTServiceContext&) override { return phase("shutdown"); }
    QELTStatus after_shutdown(QELTServiceContext&) override { return phase("after_shutdown"); }

private:
    QELTStatus phase(const char* which) { return id_.answer(id_.name + ":" + which, which); }

    FakeIdentity id_;
};

// Each phase is a real coroutine that awaits a nested operation before
// answering, so the runtime's awaiting is exercised beyond ready values.
class FakeAsyncModule final : public AsyncServiceModule {
public:
    FakeAsyncModule(std::string name, std::int32_t priority = 0, std::vector<std::string> deps = {},
                    bool critical = false, std::shared_ptr<FakeScript> script = nullptr)
        : id_(std::move(name), priority, std::move(deps), critical, std::move(script)) {}

    std::string_view name() const override { return id_.name; }
    bool is_critical() const override { return id_.critical; }
    std::int32_t priority() const override { return id_.priority; }
    std::vector<std::string_view> dependencies() const override { return id_.dependencies(); }

    QELTAsyncOp init(const QELTServiceContext&) override { return phase("init"); }
    QELTAsyncOp before_start(const QELTServiceContext&) override { return phase("before_start"); }
    QELTAsyncOp start(const QELTServiceContext&) override { return phase("start"); }
    QELTAsyncOp after_start(const QELTServiceContext&) override { return phase("after_start"); }
    QELTAsyncOp before_shutdown(const QELTServiceContext&) override { return phase("before_shutdown"); }
    QELTAsyncOp shutdown(const QELTServiceContext&) override { return phase("shutdown"); }
    QELTAsyncOp after_shutdown(const QELTServiceContext&) override { return phase("after_shutdown"); }

private:
    // Answers through a nested coroutine so the runtime awaits a real suspension chain.
    static QELTAsyncOp answer(QELTStatus status) { co_return status; }
    QELTAsyncOp phase(const char* which) { return run_phase(id_, id_.name + ":async_" + which, which); }
    static QELTAsyncOp run_phase(FakeIdentity id, std::string call, std::string which) {
        QELTStatus status = co_await answer(id.answer(call, which));
        co_return status;
    }

    FakeIdentity id_;
};

}  // namespace qelt::testing
