#include "log/logger.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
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

// The flush thread's own copy of the settings, fixed when the logger is made.
struct FlushSettings {
    QELTFileSystem fs;
    std::string file_name;
    std::string rotate_when;
    std::uint64_t max_bytes;
    bool json_format;
    bool console_enabled;
    bool file_enabled;
    WallClock clock;
};

namespace {

constexpr std::size_t kBatchSize = 1000;
constexpr std::chrono::milliseconds kFlushInterval{500};
// How long the last handle (or the exit hook) waits for the final flush
// before leaving the thread to finish on its own.
constexpr std::chrono::seconds kFinalFlushWait{5};

// Counts the fork() children this process descends from: a flush thread
// started under another count does not exist in this process.
std::atomic<std::uint64_t> g_fork_generation{0};

}  // namespace

// Queued entries, stored compactly: the texts of each entry back to back in
// fixed-size chunks that never move, and per entry where its texts stand.
// Queuing an entry copies its texts once and, once chunks circulate between
// the callers and the flush thread, allocates nothing.
struct QueuedEntry {
    const char* at;  // timestamp, target and message follow each other from here
    std::size_t timestamp_len;
    std::size_t target_len;
    std::size_t message_len;
    QELTLogLevel level;

    LogLineParts parts() const {
        return LogLineParts{std::string_view(at, timestamp_len), std::string_view(at + timestamp_len, target_len),
                            std::string_view(at + timestamp_len + target_len, message_len), level};
    }
};

constexpr std::size_t kChunkBytes = std::size_t{256} << 10;
// Emptied chunks and entry lists kept for reuse after a flush; a burst
// beyond them is given back to the allocator.
constexpr std::size_t kKeepChunks = 32;
constexpr std::size_t kKeepEntries = 16384;
// The flush thread writes the log file in pieces of about this size.
constexpr std::size_t kWritePiece = std::size_t{64} << 10;

struct TextChunk {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::size_t used = 0;
};

struct QueuedBatch {
    std::vector<QueuedEntry> entries;
    std::vector<TextChunk> chunks;

    // Room for `n` bytes in one piece, from the last chunk, a free one or a new one.
    char* room(std::size_t n, std::vector<TextChunk>& free_chunks) {
        if (chunks.empty() || chunks.back().size - chunks.back().used < n) {
            if (n <= kChunkBytes && !free_chunks.empty()) {
                chunks.push_back(std::move(free_chunks.back()));
                free_chunks.pop_back();
            } else {
                const std::size_t size = std::max(n, kChunkBytes);
                chunks.push_back(TextChunk{std::make_unique_for_overwrite<char[]>(size), size, 0});
            }
            chunks.back().used = 0;
        }
        char* at = chunks.back().data.get() + chunks.back().used;
        chunks.back().used += n;
        return at;
    }

    void clear() {
        entries.clear();
        chunks.clear();
    }
};

struct LogQueue {
    explicit LogQueue(FlushSettings s) : settings(std::move(s)) {}

    const FlushSettings settings;
    // On a cache line of its own: the flush thread reads the settings for
    // every entry it renders while callers take the lock for every entry.
    alignas(64) std::mutex mutex;
    std::condition_variable wake;      // a full batch or the shutdown
    std::condition_variable finished;  // the flush thread has ended
    // Guarded by mutex:
    QueuedBatch pending;
    std::vector<QueuedEntry> spare_entries;  // emptied lists and chunks of earlier batches
    std::vector<TextChunk> free_chunks;
    bool shutdown = false;
    bool thread_done = false;
    std::uint64_t generation = 0;         // of the process the flush thread runs in
    std::unique_ptr<std::thread> thread;  // left alone (leaked) in a forked child
};

namespace {

// Takes the whole queue, called with q.mutex held. The chunks and entry list
// of the batch written before (`spent`) go back for reuse in the same
// critical section: the flush thread takes the lock once per batch, since
// every extra hand-over stalls callers that take it for every entry.
QueuedBatch take_pending(LogQueue& q, QueuedBatch& spent) {
    for (auto& chunk : spent.chunks)
        if (chunk.size == kChunkBytes && q.free_chunks.size() < kKeepChunks) q.free_chunks.push_back(std::move(chunk));
    spent.entries.clear();
    if (spent.entries.capacity() <= kKeepEntries && spent.entries.capacity() > q.spare_entries.capacity())
        q.spare_entries = std::move(spent.entries);
    spent.clear();
    QueuedBatch batch = std::move(q.pending);
    q.pending.entries = std::move(q.spare_entries);
    q.pending.entries.clear();
    q.pending.chunks.clear();
    return batch;
}

// Renders a taken batch and writes it, without the queue lock. A failed
// write loses the rest of the batch.
QELTStatus write_batch(const LogQueue& q, const QueuedBatch& batch) {
    const FlushSettings& s = q.settings;
    if (batch.entries.empty()) return {};
    const bool echo = s.console_enabled && facade::enabled();
    std::vector<std::string> console;
    LogBatchWriter writer(s.fs, s.file_name, s.rotate_when, s.max_bytes, s.clock);
    if (echo || s.file_enabled) {
        std::string out;
        out.reserve(kWritePiece + 4096);
        for (const auto& entry : batch.entries) {
            const std::size_t start = out.size();
            if (s.json_format)
                append_json_line(out, entry.parts());
            else
                append_text_line(out, entry.parts());
            if (echo) console.emplace_back(out, start);
            if (!s.file_enabled) {
                out.clear();
                continue;
            }
            out += '\n';
            if (out.size() >= kWritePiece) {
                (void)writer.append(out);  // a failure is kept and returned below
                out.clear();
            }
        }
        if (!out.empty() && s.file_enabled) (void)writer.append(out);
    }
    for (const auto& line : console) facade::log(facade::Level::Info, "qelt::log", line);
    return writer.status();
}

// One flush cycle outside the flush thread (a forked child's last handle).
QELTStatus flush_cache(LogQueue& q) {
    QueuedBatch spent;
    QueuedBatch batch;
    {
        std::lock_guard lk(q.mutex);
        batch = take_pending(q, spent);
    }
    return write_batch(q, batch);
}

// Flushes when the interval has passed since the last flush or a full batch
// waits, sleeping on the condition variable in between; a final flush at shutdown.
void run_flush_thread(LogQueue& q) {
    using steady = std::chrono::steady_clock;
    auto last_flush = steady::now();
    QueuedBatch spent;
    std::unique_lock lk(q.mutex);
    for (;;) {
        q.wake.wait_until(lk, last_flush + kFlushInterval,
                          [&] { return q.shutdown || q.pending.entries.size() >= kBatchSize; });
        if (q.shutdown) break;
        const auto now = steady::now();
        if (now - last_flush < kFlushInterval && q.pending.entries.size() < kBatchSize) continue;
        QueuedBatch batch = take_pending(q, spent);
        lk.unlock();
        (void)write_batch(q, batch);  // errors reach no caller; the batch is dropped
        spent = std::move(batch);
        last_flush = now;
        lk.lock();
    }
    QueuedBatch last = take_pending(q, spent);
    lk.unlock();
    (void)write_batch(q, last);
}

// Starts the flush thread for the current process. Called with q.mutex held
// (or before the queue is shared).
void start_flush_thread(const std::shared_ptr<LogQueue>& q) {
    q->generation = g_fork_generation.load(std::memory_order_relaxed);
    q->thread_done = false;
    q->thread = std::make_unique<std::thread>([q] {
        try {
            run_flush_thread(*q);
        } catch (...) {
            // Nothing may escape a thread; the logger just stops writing.
        }
        std::lock_guard lk(q->mutex);
        q->thread_done = true;
        q->finished.notify_all();
    });
}

// True when the queue's flush thread runs in this process. Under q.mutex.
bool thread_is_here(const LogQueue& q) {
    return q.thread && q.generation == g_fork_generation.load(std::memory_order_relaxed);
}

}  // namespace

// Shared by every handle of one logger; its destructor (the last handle
// going) stops the flush thread after a final flush.
struct LogPipeline {
    std::shared_ptr<LogQueue> queue;

    explicit LogPipeline(std::shared_ptr<LogQueue> q) : queue(std::move(q)) {}
    LogPipeline(const LogPipeline&) = delete;
    LogPipeline& operator=(const LogPipeline&) = delete;
    ~LogPipeline() { stop(); }

    void stop() {
        auto& q = *queue;
        std::unique_lock lk(q.mutex);
        if (q.shutdown) return;
        q.shutdown = true;
        if (!thread_is_here(q)) {
            // A forked child whose thread was never started again: the
            // handle names a thread of the parent, so it is neither joined
            // nor destroyed; whatever this process queued is flushed here.
            (void)q.thread.release();
            lk.unlock();
            (void)flush_cache(q);
            return;
        }
        q.wake.notify_all();
        if (q.thread->get_id() == std::this_thread::get_id()) {
            q.thread->detach();
            return;
        }
        // The thread owns shares of everything it touches, so leaving it to
        // finish on its own after the bounded wait is safe.
        const bool done = q.finished.wait_for(lk, kFinalFlushWait, [&] { return q.thread_done; });
        lk.unlock();
        if (done)
            q.thread->join();
        else
            q.thread->detach();
    }
};

namespace {

// Every live pipeline, for the exit hook and fork(). Never destroyed, so it
// outlives every static that might still hold a logger.
struct PipelineRegistry {
    std::mutex mutex;
    std::vector<std::weak_ptr<LogPipeline>> pipelines;
    // Held from the fork's prepare step to its end, locks taken.
    std::vector<std::shared_ptr<LogPipeline>> forking;
};

PipelineRegistry& registry() {
    static auto* r = new PipelineRegistry;
    return *r;
}

// Around fork(): no queue lock may be held by another thread when the child
// starts, and the child neither writes the parent's queued entries (the
// parent does) nor waits for the parent's flush threads.
void before_fork() {
    auto& r = registry();
    r.mutex.lock();
    for (const auto& w : r.pipelines)
        if (auto p = w.lock()) r.forking.push_back(std::move(p));
    for (const auto& p : r.forking) p->queue->mutex.lock();
}

void after_fork(bool child) {
    auto& r = registry();
    if (child) g_fork_generation.fetch_add(1, std::memory_order_relaxed);
    for (const auto& p : r.forking) {
        if (child) p->queue->pending.clear();
        p->queue->mutex.unlock();
    }
    auto held = std::move(r.forking);
    r.forking.clear();
    r.mutex.unlock();
    held.clear();  // may drop a last handle: outside the registry lock
}

void register_pipeline(const std::shared_ptr<LogPipeline>& p) {
    static const bool hooked = [] {
        ::pthread_atfork(
            before_fork, [] { after_fork(false); }, [] { after_fork(true); });
        return true;
    }();
    (void)hooked;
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

QELTStatus LoggerImpl::log_message(QELTLogLevel level, std::string_view target, std::string_view message) const {
    if (static_cast<std::uint8_t>(level) < static_cast<std::uint8_t>(level_)) return {};

    // The event name is the target. A rate of 1 or more keeps the entry and a
    // rate of 0 or less drops it, both without a draw (NaN is drawn against
    // and never kept).
    const float rate = detail::fixed_rate(target).value_or(sampling_default_);
    if (!(rate >= 1.0f) && (rate <= 0.0f || !(rate > detail::draw_unit()))) return {};
    if (!pipeline_) return {};

    // The entry's texts are made outside the queue lock.
    char timestamp[kLogTimestampMax];
    const std::size_t timestamp_len = format_log_timestamp(timestamp, wall_now(clock_));
    thread_local std::string quoted;
    quoted.clear();
    append_quoted_log_message(quoted, message);

    const auto& queue = pipeline_->queue;
    auto& q = *queue;
    bool wake;
    {
        std::lock_guard lk(q.mutex);
        if (q.shutdown) return {};
        // In a child made by fork() the flush thread is started again.
        if (!detail::thread_is_here(q)) {
            (void)q.thread.release();  // the parent's thread: never joined here
            try {
                detail::start_flush_thread(queue);
            } catch (const std::system_error&) {
                // Without a thread the entries wait for the final flush.
            }
        }
        // timestamp, level, target, event (the target again) and message; no
        // log context is ever set, so there are no further fields.
        auto& p = q.pending;
        char* at = p.room(timestamp_len + target.size() + quoted.size(), q.free_chunks);
        std::memcpy(at, timestamp, timestamp_len);
        if (!target.empty()) std::memcpy(at + timestamp_len, target.data(), target.size());
        std::memcpy(at + timestamp_len + target.size(), quoted.data(), quoted.size());
        p.entries.push_back(detail::QueuedEntry{at, timestamp_len, target.size(), quoted.size(), level});
        // One wake per batch: the thread checks the count again before it
        // waits, so a wake while it is busy flushing is not needed.
        wake = p.entries.size() == detail::kBatchSize;
    }
    if (wake) q.wake.notify_one();
    return {};
}

QELTResult<QELTLogger> QELTLogger::create(const QELTLogConfig& config, QELTFileSystem fs, WallClock clock) {
    auto queue = std::make_shared<detail::LogQueue>(
        detail::FlushSettings{std::move(fs), config.file_name, config.rotate_when, config.max_bytes, config.json_format,
                              config.console_enabled, config.file_enabled, clock});
    try {
        detail::start_flush_thread(queue);
    } catch (const std::system_error& e) {
        return QELTError::other(std::string("failed to spawn thread: ") + e.what());
    }
    auto pipeline = std::make_shared<detail::LogPipeline>(std::move(queue));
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
