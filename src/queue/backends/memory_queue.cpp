#include "queue/backends/memory_queue.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <exception>
#include <limits>
#include <unordered_map>

#include "core/lock.hpp"
#include "core/log_facade.hpp"
#include "fs/path_text.hpp"

namespace qelt {

namespace {

constexpr std::string_view kTarget = "qelt::queue::backends::memory_backend";
constexpr std::string_view kLockContext = "memory queue state";

void log_error(const std::string& text) { facade::log(facade::Level::Error, kTarget, text); }

struct QueueData {
    std::deque<QELTQueueMessage> messages;  // front: the oldest waiting message
    // Per consumer name: the copy of the last message it took, until settled.
    // An entry appears with the name's first take and stays (maybe empty)
    // until purge.
    std::unordered_map<std::string, std::optional<QELTQueueMessage>> pending;
};

// Rewrites the file with the waiting messages as one compact JSON array. A
// failure is logged and otherwise ignored: the operation that changed the
// queue has already happened and succeeds regardless.
void write_persistence_file(const std::string& path, const std::deque<QELTQueueMessage>& messages) {
    std::string text = "[";
    std::string error;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i) text += ',';
        if (!append_message_json(text, messages[i], error)) {
            log_error("Failed to serialize messages for persistence: " + error);
            return;
        }
    }
    text += ']';

    if (auto refusal = path_text_refusal(path)) {
        log_error("Failed to open persistence file: " + std::string(*refusal));
        return;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        log_error("Failed to open persistence file: " + os_error_text(errno));
        return;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            log_error("Failed to write persistence file: " + os_error_text(errno));
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// The write runs while the caller holds the state lock, so writes land in the
// order of the changes and never overlap. Should it not run to completion,
// that is logged and the operation still succeeds.
void persist(const std::optional<std::string>& path, const std::deque<QELTQueueMessage>& messages) {
    if (!path) return;
    try {
        write_persistence_file(*path, messages);
    } catch (const std::exception& e) {
        log_error(std::string("Failed to execute persistence task: ") + e.what());
    }
}

// Removes the file if it is there; a failed removal is only a warning.
void remove_persistence_file(const std::string& path) {
    if (path_text_refusal(path)) return;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return;
    if (::unlink(path.c_str()) != 0)
        facade::log(facade::Level::Warn, kTarget,
                    "Failed to remove persistence file '" + path + "': " + os_error_text(errno));
}

}  // namespace

struct QELTMemoryQueue::State {
    RwLock<QueueData> data;
};

namespace {

class MemoryQueueProducer final : public QELTQueueProducer {
public:
    MemoryQueueProducer(std::optional<std::string> path, std::shared_ptr<QELTMemoryQueue::State> state)
        : path_(std::move(path)), state_(std::move(state)) {}

    QELTStatus send(QELTQueueMessage message) override {
        auto g = state_->data.write_safe(kLockContext);
        if (!g) return QELTError::from_lock(g.error());
        (*g)->messages.push_back(std::move(message));
        persist(path_, (*g)->messages);
        return {};
    }

    QELTStatus send_batch(std::vector<QELTQueueMessage> messages) override {
        auto g = state_->data.write_safe(kLockContext);
        if (!g) return QELTError::from_lock(g.error());
        for (auto& m : messages) (*g)->messages.push_back(std::move(m));
        persist(path_, (*g)->messages);  // once, also for an empty batch
        return {};
    }

private:
    std::optional<std::string> path_;
    std::shared_ptr<QELTMemoryQueue::State> state_;
};

class MemoryQueueConsumer final : public QELTQueueConsumer {
public:
    MemoryQueueConsumer(std::string name, std::optional<std::string> path,
                        std::shared_ptr<QELTMemoryQueue::State> state)
        : name_(std::move(name)), path_(std::move(path)), state_(std::move(state)) {}

    QELTResult<std::optional<QELTQueueMessage>> receive() override {
        if (paused_.load(std::memory_order_acquire)) return std::optional<QELTQueueMessage>();
        auto g = state_->data.write_safe(kLockContext);
        if (!g) return QELTError::from_lock(g.error());
        QueueData& d = **g;
        auto entry = d.pending.find(name_);
        // A message this name took and has not settled comes back once more.
        if (entry != d.pending.end() && entry->second) {
            std::optional<QELTQueueMessage> again = std::move(entry->second);
            entry->second.reset();
            return again;
        }
        if (d.messages.empty()) return std::optional<QELTQueueMessage>();
        std::optional<QELTQueueMessage> taken(std::move(d.messages.front()));
        d.messages.pop_front();
        if (entry != d.pending.end())
            entry->second = *taken;
        else
            d.pending.emplace(name_, *taken);
        persist(path_, d.messages);
        return taken;
    }

    QELTStatus ack(std::string_view message_id) override {
        auto g = state_->data.write_safe(kLockContext);
        if (!g) return QELTError::from_lock(g.error());
        if (auto* held = pending_with_id(**g, message_id)) held->reset();
        return {};
    }

    QELTStatus nack(std::string_view message_id) override {
        auto g = state_->data.write_safe(kLockContext);
        if (!g) return QELTError::from_lock(g.error());
        QueueData& d = **g;
        auto* held = pending_with_id(d, message_id);
        if (!held) return {};
        QELTQueueMessage back = std::move(**held);
        held->reset();
        back.retry_count += 1;  // wraps at 2^32, as unsigned arithmetic does
        d.messages.push_back(std::move(back));
        persist(path_, d.messages);
        return {};
    }

    QELTStatus pause() override {
        paused_.store(true, std::memory_order_release);
        return {};
    }
    QELTStatus resume() override {
        paused_.store(false, std::memory_order_release);
        return {};
    }

private:
    // This name's pending copy when it has the given id.
    std::optional<QELTQueueMessage>* pending_with_id(QueueData& d, std::string_view id) {
        auto entry = d.pending.find(name_);
        if (entry == d.pending.end() || !entry->second || entry->second->id != id) return nullptr;
        return &entry->second;
    }

    std::string name_;
    std::optional<std::string> path_;
    std::shared_ptr<QELTMemoryQueue::State> state_;
    std::atomic<bool> paused_{false};  // per object, never shared between consumers
};

}  // namespace

QELTMemoryQueue::QELTMemoryQueue(std::string name) : name_(std::move(name)), state_(std::make_shared<State>()) {}

std::shared_ptr<QELTMemoryQueue> QELTMemoryQueue::create(std::string name) {
    return std::shared_ptr<QELTMemoryQueue>(new QELTMemoryQueue(std::move(name)));
}

QELTResult<std::unique_ptr<QELTQueueProducer>> QELTMemoryQueue::create_producer() {
    return std::unique_ptr<QELTQueueProducer>(std::make_unique<MemoryQueueProducer>(persistence_path_, state_));
}

QELTResult<std::unique_ptr<QELTQueueConsumer>> QELTMemoryQueue::create_consumer(std::string_view consumer_tag) {
    return std::unique_ptr<QELTQueueConsumer>(
        std::make_unique<MemoryQueueConsumer>(std::string(consumer_tag), persistence_path_, state_));
}

QELTResult<QELTQueueStats> QELTMemoryQueue::get_stats() {
    auto g = state_->data.read_safe(kLockContext);
    if (!g) return QELTError::from_lock(g.error());
    QELTQueueStats s(name_);
    s.message_count = (*g)->messages.size();
    s.consumer_count = static_cast<std::uint32_t>(
        std::min<std::size_t>((*g)->pending.size(), std::numeric_limits<std::uint32_t>::max()));
    s.partition_count = 1;
    return s;
}

QELTStatus QELTMemoryQueue::purge() {
    auto g = state_->data.write_safe(kLockContext);
    if (!g) return QELTError::from_lock(g.error());
    (*g)->messages.clear();
    (*g)->pending.clear();
    if (!persistence_path_) return {};
    try {
        remove_persistence_file(*persistence_path_);
    } catch (const std::exception& e) {
        log_error(std::string("Failed to execute persistence file removal: ") + e.what());
        return QELTError::other(std::string("Failed to clear persistence: ") + e.what());
    }
    return {};
}

QELTStatus QELTMemoryQueue::delete_queue() { return purge(); }

}  // namespace qelt
