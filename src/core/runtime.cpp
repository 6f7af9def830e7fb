#include "core/runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <system_error>
#include <thread>

namespace qelt {
namespace {
thread_local QELTRuntime* t_current = nullptr;
}

struct QELTRuntime::Loop {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
};

QELTRuntime::QELTRuntime() = default;

QELTRuntime::~QELTRuntime() { shutdown(); }

QELTRuntime* QELTRuntime::current() { return t_current; }

bool QELTRuntime::has_started() const { return loop_ != nullptr; }

bool QELTRuntime::spawn(std::function<void(asio::io_context&)> start) {
    if (failure_) return false;
    if (!loop_) {
        try {
            auto loop = std::make_unique<Loop>();
            loop->thread = std::thread([io = &loop->io] {
                // A task that throws ends itself, never the loop.
                for (;;) {
                    try {
                        io->run();
                        return;
                    } catch (...) {
                    }
                }
            });
            loop_ = std::move(loop);
        } catch (const std::exception& e) {
            failure_ = e.what();
            return false;
        }
    }
    asio::post(loop_->io, [io = &loop_->io, start = std::move(start)] { start(*io); });
    return true;
}

void QELTRuntime::shutdown() {
    if (!loop_) return;
    loop_->work.reset();
    loop_->io.stop();
    if (loop_->thread.joinable()) loop_->thread.join();
    // Destroying the context destroys every pending handler and coroutine
    // frame, which closes their sockets and timers: the tasks are cancelled.
    loop_.reset();
}

QELTRuntime::Scope::Scope(QELTRuntime& rt) : previous_(t_current) { t_current = &rt; }

QELTRuntime::Scope::~Scope() { t_current = previous_; }

}  // namespace qelt
