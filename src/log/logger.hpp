// The system logger of the lifecycle code. Callers filter, sample, stamp and
// queue entries on their own thread; a flush thread owned by the logger
// renders the queue about every 500 ms (at once when 1000 entries wait) and
// appends the lines to the log file.
//
// `QELTLogger` is a handle: copies share one queue and one flush thread. When
// the last copy goes, the thread makes a final flush and is joined (bounded
// wait), so nothing queued is lost and no thread is left behind.
//
// After fork() a logger made before it keeps working in the child: the
// child's first entry starts a flush thread of its own, entries the parent
// had queued are left to the parent, and the child's exit waits for no
// thread of the parent.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "log/log_config.hpp"

namespace qelt {

class QELTFileSystem;

namespace detail {
struct LogPipeline;
}

// The part of a logger its callers use; shares the pipeline with its copies.
class LoggerImpl {
public:
    // Drops entries below the level and entries lost to sampling (the event
    // name is the target), queues the rest. Always succeeds; never touches a file.
    QELTStatus log_message(QELTLogLevel level, std::string_view target, std::string_view message) const;

    QELTLogLevel level() const { return level_; }
    float sampling_default() const { return sampling_default_; }

private:
    friend class QELTLogger;
    LoggerImpl() = default;

    std::shared_ptr<detail::LogPipeline> pipeline_;
    QELTLogLevel level_ = QELTLogLevel::Info;
    float sampling_default_ = 1.0f;
    WallClock clock_;
};

class QELTLogger {
public:
    // Copies the configuration's values, takes over `fs` and starts the flush
    // thread. Fails (Other "failed to spawn thread: ...") only when the
    // operating system refuses the thread. `clock` replaces the system clock
    // for timestamps and rotation names (tests).
    static QELTResult<QELTLogger> create(const QELTLogConfig& config, QELTFileSystem fs, WallClock clock = {});

    QELTStatus log_message(QELTLogLevel level, std::string_view target, std::string_view message) const {
        return impl_.log_message(level, target, message);
    }

    const LoggerImpl& impl() const { return impl_; }

    // True when both handles share one queue and flush thread.
    bool shares_pipeline_with(const QELTLogger& other) const { return impl_.pipeline_ == other.impl_.pipeline_; }

private:
    QELTLogger() = default;
    LoggerImpl impl_;
};

// Final flush and join of every logger's flush thread, each with a bounded
// wait. Called from the interpreter's exit hook; entries logged afterwards
// are no longer written. Safe to call more than once.
void flush_all_loggers_at_exit();

}  // namespace qelt
