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
#include <mutex>

#include "core/log_facade.hpp"
#include "core/seeded_hash.hpp"
#include "fs/path_text.hpp"

namespace qelt {

namespace {

constexpr std::string_view kMemoryTarget = "qelt::queue::backends::memory_backend";

void log_error(const std::string& text) { facade::log(facade::Level::Error, kMemoryTarget, text); }

using PendingSlot = std::optional<QELTQueueMessage>;

struct QueueData {
    std::deque<QELTQueueMessage> messages;  // front: the oldest waiting message
    // Per consumer name: the copy of the last message it took, until settled.
    // An entry appears with the name's first take and stays (maybe empty)
    // until purge.
    QELTSeededMap<PendingSlot> pending;
    // Bumped by purge, which drops every entry: consumers remember where
    // their entry lives and look it up again only after a purge.
    std::uint64_t generation = 0;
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
        facade::log(facade::Level::Warn, kMemoryTarget,
                    "Failed to remove persistence file '" + path + "': " + os_error_text(errno));
}

}  // namespace

// One plain mutex: every operation holds it only for a few deque and map
// steps (and the file work, when a path is set), and the statistics read is
// rare, so a reader/writer lock would only add cost to the hot path.
struct QELTMemoryQueue::State {
    std::mutex mutex;
    QueueData data;
};

namespace {

class MemoryQueueProducer final : public QELTQueueProducer {
public:
    MemoryQueueProducer(std::optional<std::string> path, std::shared_ptr<QELTMemoryQueue::State> state)
        : path_(std::move(path)), state_(std::move(state)) {}

    QELTStatus send(QELTQueueMessage message) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        QueueData& d = state_->data;
        d.messages.push_back(std::move(message));
        persist(path_, d.messages);
        return {};
    }

    QELTStatus send_batch(std::vector<QELTQueueMessage> messages) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        QueueData& d = state_->data;
        for (auto& m : messages) d.messages.push_back(std::move(m));
        persist(path_, d.messages);  // once, also for an empty batch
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
        std::lock_guard<std::mutex> lock(state_->mutex);
        QueueData& d = state_->data;
        PendingSlot* slot = find_slot(d);
        // A message this name took and has not settled comes back once more.
        if (slot && *slot) {
            PendingSlot again = std::move(*slot);
            slot->reset();
            return again;
        }
        if (d.messages.empty()) return PendingSlot();
        PendingSlot taken(std::move(d.messages.front()));
        d.messages.pop_front();
        if (slot)
            *slot = *taken;
        else
            remember(d, &d.pending.emplace(name_, *taken).first->second);
        persist(path_, d.messages);
        return taken;
    }

    QELTStatus ack(std::string_view message_id) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        QueueData& d = state_->data;
        if (auto* held = pending_with_id(d, message_id)) held->reset();
        return {};
    }

    QELTStatus nack(std::string_view message_id) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        QueueData& d = state_->data;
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
    // This name's entry, or null when it has none. Map entries are nodes that
    // stay put until purge clears the map, so the address is kept until then.
    PendingSlot* find_slot(QueueData& d) {
        if (slot_ && generation_ == d.generation) return slot_;
        auto entry = d.pending.find(name_);
        if (entry == d.pending.end()) return nullptr;
        remember(d, &entry->second);
        return slot_;
    }
    void remember(const QueueData& d, PendingSlot* slot) {
        slot_ = slot;
        generation_ = d.generation;
    }

    // This name's pending copy when it has the given id.
    PendingSlot* pending_with_id(QueueData& d, std::string_view id) {
        PendingSlot* slot = find_slot(d);
        if (!slot || !*slot || (*slot)->id != id) return nullptr;
        return slot;
    }

    std::string name_;
    std::optional<std::string> path_;
    std::shared_ptr<QELTMemoryQueue::State> state_;
    std::atomic<bool> paused_{false};  // per object, never shared between consumers
    // Where this name's entry lives, valid while `generation_` is current;
    // touched only under the state's mutex.
    PendingSlot* slot_ = nullptr;
    std::uint64_t generation_ = 0;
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
    std::lock_guard<std::mutex> lock(state_->mutex);
    QueueData& d = state_->data;
    QELTQueueStats s(name_);
    s.message_count = d.messages.size();
    s.consumer_count =
        static_cast<std::uint32_t>(std::min<std::size_t>(d.pending.size(), std::numeric_limits<std::uint32_t>::max()));
    s.partition_count = 1;
    return s;
}

QELTStatus QELTMemoryQueue::purge() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    QueueData& d = state_->data;
    d.messages.clear();
    d.pending.clear();
    ++d.generation;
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
