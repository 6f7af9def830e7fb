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

class FakeSyncModule final : public ServiceModule {
public:
    FakeSyncModule(std::string name, std::int32_t priority = 0, std::vector<std::string> deps = {},
                   bool critical = false, std::shared_ptr<FakeScript> script = nullptr)
        : name_(std::move(name)),
          deps_(std::move(deps)),
          priority_(priority),
          critical_(critical),
          script_(script ? std::move(script) : std::make_shared<FakeScript>()) {}

    std::string_view name() const override { return name_; }
    bool is_critical() const override { return critical_; }
    std::int32_t priority() const override { return priority_; }
    std::vector<std::string_view> dependencies() const override {
        return std::vector<std::string_view>(deps_.begin(), deps_.end());
    }

    QELTStatus init(QELTServiceContext&) override { return phase("init"); }
    QELTStatus before_start(QELTServiceContext&) override { return phase("before_start"); }
    QELTStatus start(QELTServiceContext&) override { return phase("start"); }
    QELTStatus after_start(QELTServiceContext&) override { return phase("after_start"); }
    QELTStatus before_shutdown(QELTServiceContext&) override { return phase("before_shutdown"); }
    QELTStatus shutdown(QELTServiceContext&) override { return phase("shutdown"); }
    QELTStatus after_shutdown(QELTServiceContext&) override { return phase("after_shutdown"); }

private:
    QELTStatus phase(const char* which) {
        script_->calls.push_back(name_ + ":" + which);
        auto it = script_->failures.find(which);
        if (it != script_->failures.end()) return it->second;
        return {};
    }

    std::string name_;
    std::vector<std::string> deps_;
    std::int32_t priority_;
    bool critical_;
    std::shared_ptr<FakeScript> script_;
};

// Each phase is a real coroutine that awaits a nested operation before
// answering, so the runtime's awaiting is exercised beyond ready values.
class FakeAsyncModule final : public AsyncServiceModule {
public:
    FakeAsyncModule(std::string name, std::int32_t priority = 0, std::vector<std::string> deps = {},
                    bool critical = false, std::shared_ptr<FakeScript> script = nullptr)
        : name_(std::move(name)),
          deps_(std::move(deps)),
          priority_(priority),
          critical_(critical),
          script_(script ? std::move(script) : std::make_shared<FakeScript>()) {}

    std::string_view name() const override { return name_; }
    bool is_critical() const override { return critical_; }
    std::int32_t priority() const override { return priority_; }
    std::vector<std::string_view> dependencies() const override {
        return std::vector<std::string_view>(deps_.begin(), deps_.end());
    }

    QELTAsyncOp init(const QELTServiceContext&) override { return phase("init"); }
    QELTAsyncOp before_start(const QELTServiceContext&) override { return phase("before_start"); }
    QELTAsyncOp start(const QELTServiceContext&) override { return phase("start"); }
    QELTAsyncOp after_start(const QELTServiceContext&) override { return phase("after_start"); }
    QELTAsyncOp before_shutdown(const QELTServiceContext&) override { return phase("before_shutdown"); }
    QELTAsyncOp shutdown(const QELTServiceContext&) override { return phase("shutdown"); }
    QELTAsyncOp after_shutdown(const QELTServiceContext&) override { return phase("after_shutdown"); }

private:
    static QELTAsyncOp answer(std::shared_ptr<FakeScript> script, std::string which) {
        auto it = script->failures.find(which);
        if (it != script->failures.end()) co_return it->second;
        co_return QELTStatus{};
    }
    QELTAsyncOp phase(const char* which) { return run_phase(script_, name_ + ":async_" + which, which); }
    static QELTAsyncOp run_phase(std::shared_ptr<FakeScript> script, std::string call, std::string which) {
        script->calls.push_back(std::move(call));
        QELTStatus status = co_await answer(script, std::move(which));
        co_return status;
    }

    std::string name_;
    std::vector<std::string> deps_;
    std::int32_t priority_;
    bool critical_;
    std::shared_ptr<FakeScript> script_;
};

}  // namespace qelt::testing
