#include "queue/backends/redis_queue.hpp"

#include <atomic>
#include <deque>
#include <list>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

#include "core/log_facade.hpp"
#include "core/seeded_hash.hpp"
#include "net/child_reset.hpp"
#include "net/redis_client.hpp"

namespace qelt {

namespace {

constexpr std::string_view kRedisTarget = "qelt::queue::backends::redis_backend";
// BLPOP's wait on the server, sent as "5.0" (a float, not the integer 5).
constexpr std::string_view kBlpopWait = "5.0";
constexpr double kBlpopWaitSeconds = 5.0;

using ClientPtr = std::shared_ptr<net::RedisClient>;
// A forked child finds these locks free, whoever held them at fork.
using Lock = std::lock_guard<net::ChildSafeMutex>;

QELTError redis_error(const net::RedisFailure& f) { return QELTError::redis(f.text); }

net::RedisClientOptions client_options(const RedisQueueOptions& o) {
    net::RedisClientOptions c;
    c.connect_timeout = o.connect_timeout;
    c.read_timeout = o.read_timeout;
    return c;
}

QELTResult<ClientPtr> connect(const std::string& url, const RedisQueueOptions& options) {
    auto client = net::RedisClient::connect(url, client_options(options));
    if (!client.ok()) return redis_error(client.failure());
    return std::move(client).value();
}

QELTStatus rpush(net::RedisClient& client, std::string_view key, const QELTQueueMessage& message) {
    auto json = message_to_json(message);
    if (!json) return std::move(json).error();
    auto reply = client.command({"RPUSH", key, *json});
    if (!reply.ok()) return redis_error(reply.failure());
    return {};
}

std::string delay_text(std::chrono::milliseconds d) {
    const auto ms = d.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    return std::to_string(ms) + "ms";
}

class RedisQueueProducer final : public QELTQueueProducer {
public:
    RedisQueueProducer(std::string key, ClientPtr client) : key_(std::move(key)), client_(std::move(client)) {}

    QELTStatus send(QELTQueueMessage message) override {
        Lock lock(mutex_);
        return rpush(*client_, key_, message);
    }

    // One RPUSH per message, in order, on one hold of the connection; the
    // first failure ends the batch and what was pushed before it stays.
    QELTStatus send_batch(std::vector<QELTQueueMessage> messages) override {
        Lock lock(mutex_);
        for (const auto& m : messages)
            if (auto st = rpush(*client_, key_, m); !st) return st;
        return {};
    }

private:
    std::string key_;
    net::ChildSafeMutex mutex_;  // keeps a batch's pushes together on this connection
    ClientPtr client_;
};

class RedisQueueConsumer final : public QELTQueueConsumer {
public:
    RedisQueueConsumer(std::string key, std::string url, RedisQueueOptions options, ClientPtr client)
        : key_(std::move(key)), url_(std::move(url)), options_(options), client_(std::move(client)) {
        child_hook_.owner = this;
        child_hook_.reset = &forget_in_child;
        net::detail::enroll(child_hook_);
    }
    ~RedisQueueConsumer() override { net::detail::withdraw(child_hook_); }
    RedisQueueConsumer(const RedisQueueConsumer&) = delete;
    RedisQueueConsumer& operator=(const RedisQueueConsumer&) = delete;

    QELTResult<std::optional<QELTQueueMessage>> receive() override {
        if (paused_.load(std::memory_order_acquire)) return std::optional<QELTQueueMessage>();
        Lock lock(receive_mutex_);
        net::RedisCommandOptions wait;
        wait.read_timeout = client_->blocking_timeout(kBlpopWaitSeconds);
        auto reply = client_->command({"BLPOP", key_, kBlpopWait}, wait);
        if (!reply.ok()) return redis_error(reply.failure());
        const net::RedisReply& r = reply.value();
        if (r.is_nil()) return std::optional<QELTQueueMessage>();
        // The reply names the key and then the value; the key is not needed.
        if (!r.is_array() || r.elements.size() != 2 || !r.elements[1].is_string())
            return QELTError::redis("unexpected reply to BLPOP");
        auto message = message_from_json(r.elements[1].text);
        if (!message) return std::move(message).error();
        remember(*message);
        return std::optional<QELTQueueMessage>(std::move(message).value());
    }

    // Forgets one handed-out message with this id; an unknown id is no error.
    QELTStatus ack(std::string_view message_id) override {
        (void)take_unsettled(message_id);
        return {};
    }

    QELTStatus nack(std::string_view message_id) override {
        const std::string id(message_id);
        // Claimed before the wait, so an ack meanwhile cannot settle it too.
        bool let_go = false;
        std::optional<QELTQueueMessage> message = take_unsettled(id, &let_go);
        if (let_go) {
            // Received here, but its copy is gone: nothing could be put back.
            std::string text = "Message no longer held, cannot be retried: " + id;
            facade::log(facade::Level::Warn, kRedisTarget, text);
            return QELTError::other(std::move(text));
        }
        facade::log(facade::Level::Info, kRedisTarget, "Message negatively acknowledged (will be retried): " + id);
        std::this_thread::sleep_for(options_.nack_delay);
        if (message) {
            QELTQueueMessage again = *message;
            again.retry_count += 1;  // wraps at 2^32, as unsigned arithmetic does
            QELTStatus pushed = push_back(again);
            if (!pushed) {
                // Still ours to settle (as the oldest): a later nack may try again.
                put_back(std::move(*message));
                return pushed;
            }
        }
        facade::log(facade::Level::Info, kRedisTarget,
                    "Message scheduled for retry: " + id + " (after " + delay_text(options_.nack_delay) + " delay)");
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
    struct Unsettled {
        QELTQueueMessage message;
        std::size_t bytes;
    };
    using UnsettledList = std::list<Unsettled>;

    static std::size_t size_of(const QELTQueueMessage& m) {
        std::size_t n = m.id.size() + m.payload.size();
        for (const auto& [k, v] : m.headers) n += k.size() + v.size();
        return n;
    }

    void remember(const QELTQueueMessage& m) {
        const std::size_t bytes = size_of(m);
        std::lock_guard u(unsettled_mutex_);
        if (bytes > options_.unsettled_max_bytes) return let_go_of(m.id);
        auto it = unsettled_.insert(unsettled_.end(), Unsettled{m, bytes});
        unsettled_by_id_[m.id].push_back(it);
        unsettled_bytes_ += bytes;
        trim_unsettled();
    }

    void put_back(QELTQueueMessage m) {
        const std::size_t bytes = size_of(m);
        std::lock_guard u(unsettled_mutex_);
        if (bytes > options_.unsettled_max_bytes) return let_go_of(m.id);
        std::string id = m.id;
        auto it = unsettled_.insert(unsettled_.begin(), Unsettled{std::move(m), bytes});
        unsettled_by_id_[std::move(id)].push_front(it);
        unsettled_bytes_ += bytes;
        trim_unsettled();
    }

    // Forgets the oldest records until both bounds hold. The oldest record
    // of all is also the oldest of its id.
    void trim_unsettled() {
        while (!unsettled_.empty() && (unsettled_.size() > options_.unsettled_max_messages ||
                                       unsettled_bytes_ > options_.unsettled_max_bytes)) {
            auto oldest = unsettled_.begin();
            auto same = unsettled_by_id_.find(oldest->message.id);
            same->second.pop_front();
            if (same->second.empty()) unsettled_by_id_.erase(same);
            unsettled_bytes_ -= oldest->bytes;
            let_go_of(oldest->message.id);
            unsettled_.erase(oldest);
        }
    }

    // Under unsettled_mutex_. Keeps the id's fingerprint among the newest
    // let_go_max_ids let go of; the oldest fingerprint leaves first.
    void let_go_of(std::string_view id) {
        if (options_.let_go_max_ids == 0) return;
        const std::uint64_t print = fingerprint_(id);
        let_go_order_.push_back(print);
        ++let_go_count_[print];
        while (let_go_order_.size() > options_.let_go_max_ids) {
            auto gone = let_go_count_.find(let_go_order_.front());
            if (--gone->second == 0) let_go_count_.erase(gone);
            let_go_order_.pop_front();
        }
    }

    // The oldest record with this id, now taken out of the record. With
    // none, `*let_go` tells whether the record let go of the id unsettled.
    std::optional<QELTQueueMessage> take_unsettled(std::string_view id, bool* let_go = nullptr) {
        std::lock_guard u(unsettled_mutex_);
        auto same = unsettled_by_id_.find(id);
        if (same == unsettled_by_id_.end()) {
            if (let_go) *let_go = let_go_count_.count(fingerprint_(id)) != 0;
            return std::nullopt;
        }
        const UnsettledList::iterator it = same->second.front();
        same->second.pop_front();
        if (same->second.empty()) unsettled_by_id_.erase(same);
        std::optional<QELTQueueMessage> m(std::move(it->message));
        unsettled_bytes_ -= it->bytes;
        unsettled_.erase(it);
        return m;
    }

    // Pushes on a second connection, opened on first need: the consumer's
    // own may be held by a BLPOP for seconds.
    QELTStatus push_back(const QELTQueueMessage& m) {
        Lock lock(push_mutex_);
        if (!push_client_) {
            auto c = connect(url_, options_);
            if (!c) return std::move(c).error();
            push_client_ = std::move(c).value();
        }
        return rpush(*push_client_, key_, m);
    }

    std::string key_;
    std::string url_;
    RedisQueueOptions options_;
    std::atomic<bool> paused_{false};

    net::ChildSafeMutex receive_mutex_;  // one BLPOP at a time on this consumer
    ClientPtr client_;

    net::ChildSafeMutex push_mutex_;
    ClientPtr push_client_;

    // Handed out and not yet settled, oldest first, and by id (copies sent
    // with send_multi share an id, hence a list per id, oldest first).
    std::mutex unsettled_mutex_;  // reset with the record in a child, see forget_in_child
    UnsettledList unsettled_;
    QELTSeededMap<std::deque<UnsettledList::iterator>> unsettled_by_id_;
    std::size_t unsettled_bytes_ = 0;
    // The ids the record let go of unsettled, as 64-bit fingerprints under
    // the secret-keyed hash: a fixed size whatever the ids' length, and two
    // ids share one only by a chance of about 2^-64 per pair, which nobody
    // without the key can raise. Oldest first, and counted by fingerprint.
    QELTSeededHash fingerprint_;
    std::deque<std::uint64_t> let_go_order_;
    std::unordered_map<std::uint64_t, std::size_t> let_go_count_;
    net::detail::ChildResetHook child_hook_;

    // A forked child settles nothing its parent received: its record starts
    // empty. One that a vanished thread was changing is abandoned, not walked.
    static void forget_in_child(void* self) noexcept {
        auto& c = *static_cast<RedisQueueConsumer*>(self);
        if (net::detail::release_in_child(c.unsettled_mutex_)) {
            new (&c.unsettled_by_id_) decltype(c.unsettled_by_id_)();
            new (&c.unsettled_) UnsettledList();
            new (&c.let_go_order_) decltype(c.let_go_order_)();
            new (&c.let_go_count_) decltype(c.let_go_count_)();
        } else {
            c.unsettled_by_id_.clear();
            c.unsettled_.clear();
            c.let_go_order_.clear();
            c.let_go_count_.clear();
        }
        c.unsettled_bytes_ = 0;
    }
};

}  // namespace

QELTRedisQueue::QELTRedisQueue(std::string name, std::string url, RedisQueueOptions options)
    : name_(std::move(name)), url_(std::move(url)), options_(options) {}

QELTResult<std::shared_ptr<QELTRedisQueue>> QELTRedisQueue::create(std::string name, std::string_view redis_url,
                                                                   RedisQueueOptions options) {
    if (auto parsed = net::parse_redis_url(redis_url); !parsed.ok()) return redis_error(parsed.failure());
    return std::shared_ptr<QELTRedisQueue>(new QELTRedisQueue(std::move(name), std::string(redis_url), options));
}

QELTResult<std::unique_ptr<QELTQueueProducer>> QELTRedisQueue::create_producer() {
    auto client = connect(url_, options_);
    if (!client) return std::move(client).error();
    return std::unique_ptr<QELTQueueProducer>(std::make_unique<RedisQueueProducer>(name_, std::move(client).value()));
}

QELTResult<std::unique_ptr<QELTQueueConsumer>> QELTRedisQueue::create_consumer(std::string_view) {
    auto client = connect(url_, options_);
    if (!client) return std::move(client).error();
    return std::unique_ptr<QELTQueueConsumer>(
        std::make_unique<RedisQueueConsumer>(name_, url_, options_, std::move(client).value()));
}

QELTResult<QELTQueueStats> QELTRedisQueue::get_stats() {
    auto client = connect(url_, options_);
    if (!client) return std::move(client).error();
    auto reply = (*client)->command({"LLEN", name_});
    if (!reply.ok()) return redis_error(reply.failure());
    if (!reply.value().is_integer()) return QELTError::redis("unexpected reply to LLEN");
    QELTQueueStats s(name_);
    const long long n = reply.value().integer;
    s.message_count = n > 0 ? static_cast<std::uint64_t>(n) : 0;
    return s;
}

QELTStatus QELTRedisQueue::purge() {
    auto client = connect(url_, options_);
    if (!client) return std::move(client).error();
    auto reply = (*client)->command({"DEL", name_});
    if (!reply.ok()) return redis_error(reply.failure());
    return {};
}

QELTStatus QELTRedisQueue::delete_queue() { return purge(); }

}  // namespace qelt
