#include "log/logger.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/log_facade.hpp"
#include "fs/file_system.hpp"
#include "log/log_entry.hpp"

namespace qelt {
namespace detail {
namespace {

constexpr std::size_t kBatchSize = 1000;
constexpr std::chrono::milliseconds kFlushInterval{500};
constexpr std::chrono::milliseconds kWaitSlice{100};
// How long the last handle (or the exit hook) waits for the final flush
// before leaving the thread to finish on its own.
constexpr std::chrono::seconds kFinalFlushWait{5};

// The flush thread's own copy of the settings, fixed when the logger is made.
struct FlushSettings {
    QELTFileSystem fs;
    std::string file_name;
    std::string rotate_when;
    std::uint64_t max_bytes;
    bool json_format;
    bool console_enabled;
    bool file_enabled;
    LogClock clock;
};

}  // namespace

struct LogQueue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<LogEntry> entries;  // guarded by mutex
    bool shutdown = false;         // guarded by mutex
};

// Shared by every handle of one logger; its destructor (the last handle
// going) stops the flush thread after a final flush.
struct LogPipeline {
    std::shared_ptr<LogQueue> queue;
    std::thread thread;
    std::future<void> finished;
    std::mutex stop_mutex;
    bool stopped = false;

    LogPipeline() = default;
    LogPipeline(const LogPipeline&) = delete;
    LogPipeline& operator=(const LogPipeline&) = delete;
    ~LogPipeline() { stop(); }

    void stop() {
        std::lock_guard g(stop_mutex);
        if (stopped) return;
        stopped = true;
        if (!thread.joinable()) return;
        {
            std::lock_guard lk(queue->mutex);
            queue->shutdown = true;
        }
        queue->cv.notify_all();
        // The thread owns shares of everything it touches, so leaving it to
        // finish on its own after the bounded wait is safe.
        if (thread.get_id() != std::this_thread::get_id() &&
            finished.wait_for(kFinalFlushWait) == std::future_status::ready)
            thread.join();
        else
            thread.detach();
    }
};

namespace {

// One flush cycle: takes the whole queue, renders it and writes it. A failed
// cycle loses the batch it took.
QELTStatus flush_cache(const FlushSettings& s, LogQueue& q) {
    std::deque<LogEntry> batch;
    {
        std::lock_guard lk(q.mutex);
        if (q.entries.empty()) return {};
        batch.swap(q.entries);
    }
    const bool echo = s.console_enabled && facade::enabled();
    std::vector<std::string> console;
    std::vector<std::string> file;
    if (s.file_enabled) file.reserve(batch.size());
    for (const auto& entry : batch) {
        std::string line;
        if (s.json_format) {
            auto rendered = render_json_line(entry);
            if (!rendered) return std::move(rendered).error();
            line = std::move(rendered).value();
        } else {
            line = render_text_line(entry);
        }
        if (echo) console.push_back(line);
        if (s.file_enabled) file.push_back(std::move(line));
    }
    for (const auto& line : console) facade::log(facade::Level::Info, "qelt::log", line);
    if (file.empty()) return {};
    return write_log_batch(s.fs, s.file_name, s.rotate_when, s.max_bytes, file, s.clock);
}

void run_flush_thread(const FlushSettings& s, LogQueue& q) {
    using steady = std::chrono::steady_clock;
    auto last_flush = steady::now();
    for (;;) {
        {
            std::unique_lock lk(q.mutex);
            if (q.shutdown) {
                lk.unlock();
                (void)flush_cache(s, q);
                return;
            }
        }
        const auto now = steady::now();
        std::size_t waiting;
        {
            std::lock_guard lk(q.mutex);
            waiting = q.entries.size();
        }
        if (now - last_flush >= kFlushInterval || waiting >= kBatchSize) {
            (void)flush_cache(s, q);  // errors reach no caller; the batch is dropped
            last_flush = now;
        }
        std::unique_lock lk(q.mutex);
        q.cv.wait_for(lk, kWaitSlice, [&] { return q.shutdown || q.entries.size() >= kBatchSize; });
    }
}

// Every live pipeline, for the exit hook. Never destroyed, so it outlives
// every static that might still hold a logger.
struct PipelineRegistry {
    std::mutex mutex;
    std::vector<std::weak_ptr<LogPipeline>> pipelines;
};

PipelineRegistry& registry() {
    static auto* r = new PipelineRegistry;
    return *r;
}

void register_pipeline(const std::shared_ptr<LogPipeline>& p) {
    auto& r = registry();
    std::lock_guard lk(r.mutex);
    std::erase_if(r.pipelines, [](const auto& w) { return w.expired(); });
    r.pipelines.push_back(p);
}

// The fixed sampling rate of an event name (1.0: always kept), or none when
// the logger's default applies.
std::optional<float> fixed_rate(std::string_view event) {
    if (event == "error" || event == "cache_miss") return 1.0f;
    if (event == "warning") return 0.8f;
    if (event == "cache_hit") return 0.05f;
    if (event == "api_request") return 0.5f;
    if (event == "database_query") return 0.1f;
    return std::nullopt;
}

// A number in [0, 1) from the upper 24 bits of the thread's next draw.
float draw_unit() {
    thread_local std::mt19937 rng{std::random_device{}()};
    const std::uint32_t v = static_cast<std::uint32_t>(rng());
    return static_cast<float>(v >> 8) * (1.0f / 16777216.0f);
}

}  // namespace
}  // namespace detail

QELTStatus LoggerImpl::log_message(QELTLogLevel level, std::string_view target, std::string message) const {
    if (static_cast<std::uint8_t>(level) < static_cast<std::uint8_t>(level_)) return {};

    // The event name is the target. A rate of 1 or more keeps the entry and a
    // rate of 0 or less drops it, both without a draw (NaN is drawn against
    // and never kept).
    const float rate = detail::fixed_rate(target).value_or(sampling_default_);
    if (!(rate >= 1.0f) && (rate <= 0.0f || !(rate > detail::draw_unit()))) return {};
    if (!pipeline_) return {};

    LogEntry entry;
    entry.timestamp = log_timestamp_text(log_clock_now(clock_));
    entry.message = quote_log_message(message);
    entry.target = std::string(target);
    entry.level = level;
    // timestamp, level, target, event (the target again) and message; no
    // log context is ever set, so there are no further fields.
    entry.standard_fields = true;

    auto& q = *pipeline_->queue;
    bool wake;
    {
        std::lock_guard lk(q.mutex);
        q.entries.push_back(std::move(entry));
        wake = q.entries.size() >= detail::kBatchSize;
    }
    if (wake) q.cv.notify_one();
    return {};
}

QELTResult<QELTLogger> QELTLogger::create(const QELTLogConfig& config, QELTFileSystem fs, LogClock clock) {
    auto pipeline = std::make_shared<detail::LogPipeline>();
    pipeline->queue = std::make_shared<detail::LogQueue>();
    detail::FlushSettings settings{std::move(fs),      config.file_name,       config.rotate_when,  config.max_bytes,
                                   config.json_format, config.console_enabled, config.file_enabled, clock};
    std::promise<void> done;
    pipeline->finished = done.get_future();
    try {
        pipeline->thread =
            std::thread([settings = std::move(settings), queue = pipeline->queue, done = std::move(done)]() mutable {
                try {
                    detail::run_flush_thread(settings, *queue);
                } catch (...) {
                    // Nothing may escape a thread; the logger just stops writing.
                }
                done.set_value();
            });
    } catch (const std::system_error& e) {
        return QELTError::other(std::string("failed to spawn thread: ") + e.what());
    }
    detail::register_pipeline(pipeline);

    QELTLogger logger;
    logger.impl_.pipeline_ = std::move(pipeline);
    logger.impl_.level_ = config.level;
    logger.impl_.sampling_default_ = config.sampling_default;
    logger.impl_.clock_ = std::move(clock);
    return logger;
}

void flush_all_loggers_at_exit() {
    std::vector<std::shared_ptr<detail::LogPipeline>> live;
    {
        auto& r = detail::registry();
        std::lock_guard lk(r.mutex);
        for (const auto& w : r.pipelines)
            if (auto p = w.lock()) live.push_back(std::move(p));
        r.pipelines.clear();
    }
    for (const auto& p : live) p->stop();
}

}  // namespace qelt
