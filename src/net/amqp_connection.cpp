#include "net/amqp_connection.hpp"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/seeded_hash.hpp"
#include "core/unique_fd.hpp"
#include "core/uuid.hpp"

namespace qelt::net {

namespace detail {

namespace {

constexpr const char* kForkedText =
    "the connection was opened by the parent process; a child made by fork() cannot use it";

// How often a waiter looks whether the I/O thread is stuck.
constexpr auto kWatchSlice = std::chrono::milliseconds(100);

std::string describe(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

}  // namespace

// Lets any thread that waits on the I/O thread find it stuck in a write the
// broker never takes (the client library writes without a time limit) and
// end that write: shutting the socket down makes every operation blocked on
// it fail at once. The descriptor is a duplicate of our own, so it always
// names this connection's socket, whatever the library closed meanwhile.
struct Watch {
    UniqueFd socket;
    std::chrono::steady_clock::duration stall_bound{};
    std::string text;                         // why the connection was cut
    std::atomic<std::int64_t> busy_since{0};  // steady ticks; 0 while the I/O thread sleeps
    std::atomic<bool> fired{false};

    static std::int64_t now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
    void busy() { busy_since.store(now(), std::memory_order_relaxed); }
    void idle() { busy_since.store(0, std::memory_order_relaxed); }
    // True once the connection was cut for making no progress (now or before).
    bool check() {
        if (fired.load(std::memory_order_acquire)) return true;
        const std::int64_t since = busy_since.load(std::memory_order_relaxed);
        if (since == 0 || now() - since <= stall_bound.count()) return false;
        if (!fired.exchange(true, std::memory_order_acq_rel)) ::shutdown(socket.get(), SHUT_RDWR);
        return true;
    }
};

}  // namespace detail

// ---------------------------------------------------------------------------
// Delivery stream

AmqpDeliveryStream::AmqpDeliveryStream(std::string consumer_tag, std::weak_ptr<detail::Watch> watch)
    : consumer_tag_(std::move(consumer_tag)), generation_(fork_generation()), watch_(std::move(watch)) {}

std::optional<AmqpDeliveryStream::Item> AmqpDeliveryStream::take_locked() {
    if (items_.empty()) return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    return item;
}

std::optional<AmqpDeliveryStream::Item> AmqpDeliveryStream::next() {
    for (;;) {
        // Checked before the lock, which a thread of the parent may have held.
        if (generation_ != fork_generation()) return Item{0, {}, detail::kForkedText};
        {
            std::unique_lock lk(mu_);
            if (cv_.wait_for(lk, detail::kWatchSlice, [&] { return !items_.empty() || ended_; })) return take_locked();
        }
        // An I/O thread stuck in a write is cut loose; the failure ends the stream.
        if (auto watch = watch_.lock()) watch->check();
    }
}

std::optional<AmqpDeliveryStream::Item> AmqpDeliveryStream::next_for(std::chrono::milliseconds timeout) {
    if (generation_ != fork_generation()) return Item{0, {}, detail::kForkedText};
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return !items_.empty() || ended_; });
    return take_locked();
}

bool AmqpDeliveryStream::ended() const {
    std::lock_guard lk(mu_);
    return ended_;
}

void AmqpDeliveryStream::push(Item item) {
    {
        std::lock_guard lk(mu_);
        items_.push_back(std::move(item));
    }
    cv_.notify_one();
}

void AmqpDeliveryStream::end() {
    {
        std::lock_guard lk(mu_);
        ended_ = true;
    }
    cv_.notify_all();
}

std::vector<std::uint64_t> AmqpDeliveryStream::end_and_take_tags() {
    std::vector<std::uint64_t> tags;
    {
        std::lock_guard lk(mu_);
        ended_ = true;
        for (const auto& item : items_)
            if (!item.error) tags.push_back(item.delivery_tag);
        items_.clear();
    }
    cv_.notify_all();
    return tags;
}

// ---------------------------------------------------------------------------
// The I/O thread and everything it alone touches

namespace detail {

namespace {

amqp_bytes_t bytes_of(std::string_view s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }

std::string text_of(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

std::string close_text(const char* what, std::uint16_t code, amqp_bytes_t reply_text) {
    return std::string("the broker closed the ") + what + ": " + std::to_string(code) + " " + text_of(reply_text);
}

QELTError client_error(std::string text) { return QELTError::other(std::move(text)); }

// Keeps the first reason the broker's certificate chain was refused, so the
// error can say why rather than only that it was. The string is the
// context's application data while the handshake runs.
int note_verify_failure(int ok, X509_STORE_CTX* store) {
    if (ok) return ok;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* reason = ssl ? static_cast<std::string*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))) : nullptr;
    if (reason && reason->empty()) *reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
    return ok;
}

// A TLS socket that checks the broker's chain against the system's trust
// store (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply,
// read afresh for every connection) and the broker's name against the host.
QELTResult<amqp_socket_t*> tls_socket(amqp_connection_state_t conn, std::string* verify_reason) {
    amqp_socket_t* socket = amqp_ssl_socket_new(conn);
    if (!socket) return client_error("cannot create a TLS socket");
    amqp_ssl_socket_set_verify_peer(socket, 1);
    amqp_ssl_socket_set_verify_hostname(socket, 1);
    auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
    // The client library loads no trust store of its own.
    const bool loaded = ctx && SSL_CTX_set_default_verify_paths(ctx) == 1;
    ERR_clear_error();
    if (!loaded) return client_error("cannot load the system's trusted certificates");
    SSL_CTX_set_app_data(ctx, verify_reason);
    SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), note_verify_failure);
    return socket;
}

constexpr int kConnectTimeoutSeconds = 5;
constexpr int kHandshakeTimeoutSeconds = 10;
constexpr int kFrameMax = 131072;
constexpr std::uint64_t kBodyReserveMax = 1 << 20;
// Frames read in one go before the thread looks at waiting commands again.
constexpr int kReadBurst = 256;
// Bytes of methods handed over and not yet taken up by the I/O thread past
// which callers wait: a broker that reads slowly slows the publishers down
// (the I/O thread blocks writing to it) instead of letting memory grow.
constexpr std::size_t kMaxBacklogBytes = 8u << 20;
// Counted per command besides its body, so that a flood of acks is bounded too.
constexpr std::size_t kCommandCost = 64;
// Encoded frames gathered before they are written out, at most.
constexpr std::size_t kOutFlushBytes = 256u << 10;
// The longest text a short string (a name, a key, a tag) can carry.
constexpr std::size_t kMaxShortString = 255;

// Refuses a short string that does not fit before anything is encoded (`what`
// names it, article included): the library would fail half-way through a
// frame and the connection with it.
QELTStatus short_string(std::string_view s, const char* what) {
    if (s.size() <= kMaxShortString) return {};
    return client_error(std::string(what) + " longer than 255 bytes cannot be sent");
}
constexpr std::uint8_t kFrameEnd = 0xCE;

void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v));
}
void put64(std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v >> 32));
    put32(out, static_cast<std::uint32_t>(v));
}

}  // namespace

// Whether a channel still carries methods. The I/O thread alone closes it,
// once; `error` is written before `open` turns false and never again, so a
// caller that reads `open` false may read `error`.
struct ChannelState {
    std::atomic<bool> open{true};
    std::string error;

    QELTStatus check() const {
        if (open.load(std::memory_order_acquire)) return {};
        return client_error(error);
    }
    void close(const std::string& text) {
        if (!open.load(std::memory_order_relaxed)) return;
        error = text;
        open.store(false, std::memory_order_release);
    }
};

// Work handed to the I/O thread. Methods the broker does not answer travel
// as plain data (no allocation beyond their strings, nobody waits on them);
// everything else is a function run there.
struct Command {
    enum class Kind : std::uint8_t { Run, Publish, Ack, Nack, Reject };
    Kind kind = Kind::Run;
    bool multiple = false;
    bool requeue = false;
    std::uint16_t channel = 0;
    std::uint64_t delivery_tag = 0;
    std::string exchange;
    std::string routing_key;
    std::string body;
    std::function<void()> run;
};

struct AmqpIo {
    struct Assembly {
        std::string consumer_tag;
        std::uint64_t delivery_tag = 0;
        std::uint64_t body_size = 0;
        bool have_header = false;
        bool discard = false;  // content of a method nobody reads (basic.return)
        std::string body;
    };
    struct Channel {
        std::shared_ptr<ChannelState> state = std::make_shared<ChannelState>();
        QELTSeededMap<std::shared_ptr<AmqpDeliveryStream>> consumers;  // by tag, which callers choose
        std::optional<Assembly> assembly;
    };

    amqp_connection_state_t conn = nullptr;
    // A plain TCP socket: the methods nobody waits on are encoded here and
    // written many to a system call. Any other socket (TLS) has them written
    // by the library one by one.
    bool plain_tcp = false;
    std::string out;  // encoded frames not yet written (I/O thread only)
    UniqueFd wake;
    std::thread thread;
    int poll_ms = 1000;
    int heartbeat_seconds = 0;
    std::chrono::milliseconds rpc_timeout{30000};
    std::shared_ptr<Watch> watch = std::make_shared<Watch>();
    const std::uint64_t generation = fork_generation();

    std::mutex mu;                  // guards `commands`, `backlog_bytes`, `sleeping` and `stop`
    std::condition_variable space;  // the backlog shrank
    std::vector<Command> commands;
    std::size_t backlog_bytes = 0;
    bool sleeping = false;  // the I/O thread waits in poll and needs a poke
    bool stop = false;

    std::atomic<bool> alive{true};
    // The rest is the I/O thread's alone (or the opener's before it starts).
    std::string dead_text;
    std::unordered_map<std::uint16_t, Channel> channels;
    std::uint16_t next_channel = 1;

    ~AmqpIo() {
        if (conn) amqp_destroy_connection(conn);
    }

    // True in a child made by fork(): nothing here may be touched, not even
    // a lock, which a thread of the parent may have held at the fork.
    bool forked() const { return generation != fork_generation(); }

    // In a child made by fork(): closes this process's copies of our own
    // descriptors and leaves everything else alone (the thread is not here,
    // the library state may be half-way through an operation); the caller
    // forgets the object.
    void abandon() {
        (void)wake.close();
        (void)watch->socket.close();
    }

    // Runs `f` on the I/O thread and hands back its result. `f` returns a
    // QELTResult and owns what it uses (a caller may give up on it); a
    // connection that is shutting down refuses new work.
    template <class F>
    auto call(F&& f) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        if (forked()) return R(client_error(kForkedText));
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
        auto fut = task->get_future();
        Command command;
        command.run = [task] { (*task)(); };
        if (auto st = enqueue(std::move(command), nullptr); !st) return R(st.error());
        // The I/O thread bounds its own waits, except inside a library
        // write; a thread stuck there is cut loose by the watch.
        std::optional<std::chrono::steady_clock::time_point> cut;
        while (fut.wait_for(kWatchSlice) != std::future_status::ready) {
            if (!watch->check()) continue;
            if (!cut) cut = std::chrono::steady_clock::now();
            if (std::chrono::steady_clock::now() - *cut > watch->stall_bound) return R(client_error(watch->text));
        }
        return fut.get();
    }

    // Hands over a method nobody waits on: refused at once on a channel
    // known closed, otherwise done. The I/O thread sends it in order; should
    // the channel close before then, it is dropped there, as the broker
    // would have dropped it had it arrived just after the close.
    QELTStatus post(Command command, const ChannelState& state) {
        if (forked()) return client_error(kForkedText);
        if (auto st = state.check(); !st) return st;
        return enqueue(std::move(command), &state);
    }

    // Queues a command for the I/O thread. A method posted on a channel
    // (`state`) counts against the backlog and waits for room, as long as
    // the I/O thread makes progress; it fails once the channel or the
    // connection did meanwhile.
    QELTStatus enqueue(Command command, const ChannelState* state) {
        if (forked()) return client_error(kForkedText);
        bool wake = false;
        {
            std::unique_lock lk(mu);
            if (state) {
                std::optional<std::chrono::steady_clock::time_point> cut;
                while (!stop && alive && backlog_bytes >= kMaxBacklogBytes) {
                    if (space.wait_for(lk, kWatchSlice) == std::cv_status::no_timeout || !watch->check()) continue;
                    if (!cut) cut = std::chrono::steady_clock::now();
                    if (std::chrono::steady_clock::now() - *cut > watch->stall_bound) return client_error(watch->text);
                }
                if (auto st = state->check(); !st) return st;
                backlog_bytes += command.body.size() + kCommandCost;
            }
            if (stop) return client_error("connection is closed");
            commands.push_back(std::move(command));
            // Only a sleeping thread needs the system call; an awake one
            // looks at the queue before it sleeps again.
            wake = std::exchange(sleeping, false);
        }
        if (wake) poke();
        return {};
    }

    void poke() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
    }

    void start(std::chrono::milliseconds rpc_bound) {
        heartbeat_seconds = amqp_get_heartbeat(conn);
        rpc_timeout = rpc_bound;
        // Wake often enough to send our heartbeats in time and notice missed ones.
        poll_ms = heartbeat_seconds > 0 ? std::min(1000, heartbeat_seconds * 250) : 1000;
        poll_ms = std::max(1, std::min<int>(poll_ms, static_cast<int>(rpc_timeout.count())));
        // A library call waits up to the RPC bound for its reply; a thread
        // busy for longer than that (and a margin) is stuck in a write.
        watch->stall_bound = rpc_timeout + std::chrono::seconds(1);
        watch->text = stall_text();
        thread = std::thread([this] { loop(); });
    }

    std::string stall_text() const { return "no progress with the broker within " + describe(rpc_timeout); }

    // The client library's text for a failed status, with the bound that
    // ran out where there was one.
    std::string library_text(int status) const {
        std::string text = amqp_error_string2(status);
        if (status == AMQP_STATUS_HEARTBEAT_TIMEOUT)
            text += ": nothing from the broker for two heartbeat intervals (" + std::to_string(2 * heartbeat_seconds) +
                    " s)";
        else if (status == AMQP_STATUS_TIMEOUT)
            text += ": no reply from the broker within " + describe(rpc_timeout);
        return text;
    }

    // Closes the connection (when still open) and joins the thread, within
    // the RPC bound when the broker is gone.
    void shutdown() {
        if (!thread.joinable()) return;
        auto closed = call([this]() -> QELTStatus {
            if (alive) {
                amqp_rpc_reply_t r = amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
                (void)r;
                mark_dead("connection is closed", false);
            }
            return {};
        });
        (void)closed;
        {
            std::lock_guard lk(mu);
            stop = true;
        }
        space.notify_all();
        poke();
        thread.join();
    }

    void loop() {
        std::vector<Command> batch;
        for (;;) {
            watch->busy();
            bool stopping, was_full;
            {
                std::lock_guard lk(mu);
                batch.swap(commands);
                was_full = backlog_bytes >= kMaxBacklogBytes;
                backlog_bytes = 0;
                stopping = stop;
            }
            if (was_full) space.notify_all();
            const bool ran = !batch.empty();
            run_batch(batch);
            batch.clear();
            if (stopping && !ran) {
                flush_out();
                return;
            }
            // Reading comes round after every batch, so a busy publisher
            // cannot hold up the deliveries of the connection's consumers.
            int n = 0;
            while (n < kReadBurst && alive && read_one()) ++n;
            if (out.size() >= kOutFlushBytes) flush_out();
            if (ran || n > 0) continue;
            // Nothing more at hand: what was gathered goes out in one write
            // before the thread sleeps.
            flush_out();
            {
                std::lock_guard lk(mu);
                if (!commands.empty() || stop) continue;
                sleeping = true;
            }
            watch->idle();
            pollfd fds[2] = {{wake.get(), POLLIN, 0}, {alive ? amqp_get_sockfd(conn) : -1, POLLIN, 0}};
            ::poll(fds, 2, poll_ms);
            {
                std::lock_guard lk(mu);
                sleeping = false;
            }
            if (fds[0].revents & POLLIN) {
                std::uint64_t v;
                [[maybe_unused]] auto n = ::read(wake.get(), &v, sizeof v);
            }
        }
    }

    // Runs the commands in order. Methods nobody waits on are gathered and
    // written together (on a plain socket into `out`, written once the thread
    // runs out of work or `out` grows large; otherwise by the library with
    // the socket corked, so they leave in as few packets as fit). What was
    // gathered goes out before the library writes anything itself, so the
    // order on the wire is the order of the commands.
    void run_batch(std::vector<Command>& batch) {
        bool corked = false;
        for (auto& c : batch) {
            watch->busy();
            if (c.kind == Command::Kind::Run) {
                flush_out();
                if (corked) corked = !cork(false);
                c.run();
                drain_queued();
                continue;
            }
            if (!plain_tcp && !corked && batch.size() > 1) corked = cork(true);
            send_posted(c);
        }
        if (corked) {
            flush_out();
            cork(false);
        }
    }

    // Appends the frames of `c` to `out`, as the library would send them.
    void encode_posted(const Command& c) {
        switch (c.kind) {
            case Command::Kind::Publish: {
                amqp_basic_publish_t m{0, bytes_of(c.exchange), bytes_of(c.routing_key), 0, 0};
                if (!encode_method(c.channel, AMQP_BASIC_PUBLISH_METHOD, &m)) return;
                encode_content(c.channel, c.body);
                return;
            }
            case Command::Kind::Ack: {
                amqp_basic_ack_t m{c.delivery_tag, c.multiple};
                encode_method(c.channel, AMQP_BASIC_ACK_METHOD, &m);
                return;
            }
            case Command::Kind::Nack: {
                amqp_basic_nack_t m{c.delivery_tag, c.multiple, c.requeue};
                encode_method(c.channel, AMQP_BASIC_NACK_METHOD, &m);
                return;
            }
            case Command::Kind::Reject: {
                amqp_basic_reject_t m{c.delivery_tag, c.requeue};
                encode_method(c.channel, AMQP_BASIC_REJECT_METHOD, &m);
                return;
            }
            case Command::Kind::Run:
                return;
        }
    }

    // A method frame: type, channel, size, method id, arguments, frame end.
    bool encode_method(std::uint16_t channel, amqp_method_number_t id, void* decoded) {
        char args[2 * (kMaxShortString + 1) + 64];
        int n = amqp_encode_method(id, decoded, amqp_bytes_t{sizeof args, args});
        // Arguments too long for their fields are refused before they get
        // here; a method that still cannot be encoded is not sent at all.
        if (n < 0) return false;
        out.push_back(static_cast<char>(AMQP_FRAME_METHOD));
        put16(out, channel);
        put32(out, static_cast<std::uint32_t>(n + 4));
        put32(out, id);
        out.append(args, static_cast<std::size_t>(n));
        out.push_back(static_cast<char>(kFrameEnd));
        return true;
    }

    // The content header (basic class, no properties) and the body split
    // into frames no larger than the connection's frame size.
    void encode_content(std::uint16_t channel, std::string_view body) {
        out.push_back(static_cast<char>(AMQP_FRAME_HEADER));
        put16(out, channel);
        put32(out, 14);
        put16(out, AMQP_BASIC_CLASS);
        put16(out, 0);  // weight
        put64(out, body.size());
        put16(out, 0);  // property flags: none
        out.push_back(static_cast<char>(kFrameEnd));
        int frame_max = amqp_get_frame_max(conn);
        const std::size_t chunk = frame_max > 8 ? static_cast<std::size_t>(frame_max) - 8 : 4096;
        for (std::size_t at = 0; at < body.size(); at += chunk) {
            const std::size_t n = std::min(chunk, body.size() - at);
            out.push_back(static_cast<char>(AMQP_FRAME_BODY));
            put16(out, channel);
            put32(out, static_cast<std::uint32_t>(n));
            out.append(body.substr(at, n));
            out.push_back(static_cast<char>(kFrameEnd));
        }
    }

    // Writes what `out` gathered, waiting for room in the socket as long as
    // the broker keeps taking bytes. A write that makes no progress for the
    // RPC bound, or fails, leaves the byte stream undefined: the connection
    // is given up.
    void flush_out() {
        if (out.empty()) return;
        std::size_t at = 0;
        auto progress = std::chrono::steady_clock::now();
        while (alive && at < out.size()) {
            ssize_t n = ::send(amqp_get_sockfd(conn), out.data() + at, out.size() - at, MSG_NOSIGNAL);
            if (n >= 0) {
                at += static_cast<std::size_t>(n);
                progress = std::chrono::steady_clock::now();
                watch->busy();
                continue;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                const auto left = rpc_timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::steady_clock::now() - progress);
                if (left <= std::chrono::milliseconds(0)) {
                    mark_dead(stall_text(), true);
                    break;
                }
                pollfd pfd{amqp_get_sockfd(conn), POLLOUT, 0};
                const int wait_ms = static_cast<int>(std::min<std::int64_t>(poll_ms, left.count() + 1));
                if (::poll(&pfd, 1, wait_ms) >= 0 || errno == EINTR) continue;
            }
            const int status =
                errno == EPIPE || errno == ECONNRESET ? AMQP_STATUS_CONNECTION_CLOSED : AMQP_STATUS_SOCKET_ERROR;
            mark_dead(amqp_error_string2(status), true);
        }
        out.clear();
        // One very large body should not keep its buffer for the
        // connection's whole life.
        if (out.capacity() > 4 * kOutFlushBytes) out.shrink_to_fit();
    }

    // True when the socket's cork is now in the state asked for.
    bool cork(bool on) {
        if (!alive) return false;
        int v = on ? 1 : 0;
        return ::setsockopt(amqp_get_sockfd(conn), IPPROTO_TCP, TCP_CORK, &v, sizeof v) == 0;
    }

    void send_posted(const Command& c) {
        if (!usable(c.channel)) return;
        if (plain_tcp) {
            encode_posted(c);
            if (out.size() >= kOutFlushBytes) flush_out();
            return;
        }
        switch (c.kind) {
            case Command::Kind::Publish:
                (void)sent(amqp_basic_publish(conn, c.channel, bytes_of(c.exchange), bytes_of(c.routing_key), 0, 0,
                                              nullptr, bytes_of(c.body)));
                break;
            case Command::Kind::Ack:
                (void)sent(amqp_basic_ack(conn, c.channel, c.delivery_tag, c.multiple));
                break;
            case Command::Kind::Nack:
                (void)sent(amqp_basic_nack(conn, c.channel, c.delivery_tag, c.multiple, c.requeue));
                break;
            case Command::Kind::Reject:
                (void)sent(amqp_basic_reject(conn, c.channel, c.delivery_tag, c.requeue));
                break;
            case Command::Kind::Run:
                break;
        }
    }

    // Reads and handles one frame if one is at hand (queued, buffered or on
    // the socket); also sends heartbeats when due. False when none was.
    bool read_one() {
        amqp_frame_t frame;
        timeval zero{0, 0};
        int st = amqp_simple_wait_frame_noblock(conn, &frame, &zero);
        if (st == AMQP_STATUS_TIMEOUT) return false;
        if (st != AMQP_STATUS_OK) {
            mark_dead(library_text(st), true);
            return false;
        }
        watch->busy();
        handle(frame);
        if (alive) amqp_maybe_release_buffers_on_channel(conn, frame.channel);
        return true;
    }

    // Handles the frames the library set aside while it waited for a reply.
    void drain_queued() {
        while (alive && amqp_frames_enqueued(conn)) read_one();
    }

    Channel* find(std::uint16_t id) {
        auto it = channels.find(id);
        return it == channels.end() ? nullptr : &it->second;
    }

    void handle(const amqp_frame_t& frame) {
        switch (frame.frame_type) {
            case AMQP_FRAME_METHOD:
                handle_method(frame.channel, frame.payload.method);
                break;
            case AMQP_FRAME_HEADER: {
                Channel* ch = find(frame.channel);
                if (!ch || !ch->assembly || ch->assembly->have_header) break;
                ch->assembly->have_header = true;
                ch->assembly->body_size = frame.payload.properties.body_size;
                // The size is the broker's word: room for what it announces is
                // made only up to a bound, the rest as the body arrives.
                if (!ch->assembly->discard)
                    ch->assembly->body.reserve(std::min<std::uint64_t>(ch->assembly->body_size, kBodyReserveMax));
                if (ch->assembly->body_size == 0) complete(frame.channel, *ch);
                break;
            }
            case AMQP_FRAME_BODY: {
                Channel* ch = find(frame.channel);
                if (!ch || !ch->assembly || !ch->assembly->have_header) break;
                Assembly& a = *ch->assembly;
                const auto& part = frame.payload.body_fragment;
                if (!a.discard) a.body.append(static_cast<const char*>(part.bytes), part.len);
                a.body_size = a.body_size > part.len ? a.body_size - part.len : 0;
                if (a.body_size == 0) complete(frame.channel, *ch);
                break;
            }
            default:
                break;
        }
    }

    void handle_method(std::uint16_t id, const amqp_method_t& m) {
        switch (m.id) {
            case AMQP_CONNECTION_CLOSE_METHOD: {
                auto* c = static_cast<amqp_connection_close_t*>(m.decoded);
                std::string text = close_text("connection", c->reply_code, c->reply_text);
                amqp_connection_close_ok_t ok{};
                send_method(0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
                mark_dead(std::move(text), false);
                break;
            }
            case AMQP_CHANNEL_CLOSE_METHOD: {
                auto* c = static_cast<amqp_channel_close_t*>(m.decoded);
                std::string text = close_text("channel", c->reply_code, c->reply_text);
                amqp_channel_close_ok_t ok{};
                if (!send_method(id, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok)) break;
                channel_closed(id, std::move(text));
                break;
            }
            case AMQP_BASIC_DELIVER_METHOD: {
                Channel* ch = find(id);
                if (!ch) break;
                auto* d = static_cast<amqp_basic_deliver_t*>(m.decoded);
                ch->assembly = Assembly{text_of(d->consumer_tag), d->delivery_tag, 0, false, false, {}};
                break;
            }
            case AMQP_BASIC_RETURN_METHOD: {
                Channel* ch = find(id);
                if (!ch) break;
                ch->assembly = Assembly{{}, 0, 0, false, true, {}};
                break;
            }
            case AMQP_BASIC_CANCEL_METHOD: {
                // The broker cancelled a consumer (its queue was deleted, say):
                // that stream ends, everything else goes on.
                auto* c = static_cast<amqp_basic_cancel_t*>(m.decoded);
                if (Channel* ch = find(id)) {
                    auto it = ch->consumers.find(text_of(c->consumer_tag));
                    if (it != ch->consumers.end()) {
                        it->second->end();
                        ch->consumers.erase(it);
                    }
                }
                if (!c->nowait) {
                    amqp_basic_cancel_ok_t ok{c->consumer_tag};
                    send_method(id, AMQP_BASIC_CANCEL_OK_METHOD, &ok);
                }
                break;
            }
            default:
                break;
        }
    }

    void complete(std::uint16_t id, Channel& ch) {
        Assembly a = std::move(*ch.assembly);
        ch.assembly.reset();
        if (a.discard) return;
        auto it = ch.consumers.find(a.consumer_tag);
        if (it == ch.consumers.end()) {
            // Nobody reads this consumer any more: give the message back.
            amqp_basic_reject_t reject{a.delivery_tag, 1};
            send_method(id, AMQP_BASIC_REJECT_METHOD, &reject);
            return;
        }
        it->second->push(AmqpDeliveryStream::Item{a.delivery_tag, std::move(a.body), std::nullopt});
    }

    void channel_closed(std::uint16_t id, std::string text) {
        Channel* ch = find(id);
        if (!ch) return;
        ch->state->close(text);
        ch->assembly.reset();
        for (auto& [tag, stream] : ch->consumers) stream->end();
        ch->consumers.clear();
    }

    // The connection is unusable from now on. After a failure (not an
    // orderly close) each stream reports the failure before it ends.
    // The socket is shut down at once, so a broker that still listens sees
    // the connection go now rather than when it is released.
    void mark_dead(std::string text, bool failure) {
        if (!alive) return;
        // A connection cut by the watch failed for that reason, whatever the
        // write it cut short reported.
        dead_text = watch->fired.load(std::memory_order_acquire) ? watch->text : std::move(text);
        // Channels close before `alive` turns false, so a publisher that
        // sees the connection gone also finds its channel closed.
        for (auto& [id, ch] : channels) {
            for (auto& [tag, stream] : ch.consumers) {
                if (failure) stream->push(AmqpDeliveryStream::Item{0, {}, dead_text});
                stream->end();
            }
            ch.consumers.clear();
            ch.assembly.reset();
            ch.state->close(dead_text);
        }
        alive = false;
        ::shutdown(watch->socket.get(), SHUT_RDWR);
        { std::lock_guard lk(mu); }
        space.notify_all();
    }

    // After a library call that waited for a reply returned nothing: finds
    // out why, answers a close the broker sent instead, and gives the text.
    std::string rpc_failure(std::uint16_t id) {
        amqp_rpc_reply_t r = amqp_get_rpc_reply(conn);
        switch (r.reply_type) {
            case AMQP_RESPONSE_LIBRARY_EXCEPTION: {
                mark_dead(library_text(r.library_error), true);
                return dead_text;
            }
            case AMQP_RESPONSE_SERVER_EXCEPTION:
                if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
                    auto* c = static_cast<amqp_connection_close_t*>(r.reply.decoded);
                    std::string text = close_text("connection", c->reply_code, c->reply_text);
                    amqp_connection_close_ok_t ok{};
                    send_method(0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
                    mark_dead(text, false);
                    return dead_text;
                }
                if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
                    auto* c = static_cast<amqp_channel_close_t*>(r.reply.decoded);
                    std::string text = close_text("channel", c->reply_code, c->reply_text);
                    amqp_channel_close_ok_t ok{};
                    if (!send_method(id, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok)) return dead_text;
                    channel_closed(id, text);
                    return text;
                }
                return "unexpected reply from the broker";
            default:
                return "no reply from the broker";
        }
    }

    // A send that failed leaves the byte stream undefined: the connection is
    // given up.
    QELTStatus sent(int status) {
        if (status == AMQP_STATUS_OK) return {};
        mark_dead(library_text(status), true);
        return client_error(dead_text);
    }

    // Sends a method nobody answers, after what was gathered before it: on a
    // plain socket through `out`, written at once unless `later` (then by the
    // next flush), with the write bound; otherwise by the library. False
    // once the connection is dead.
    bool send_method(std::uint16_t channel, amqp_method_number_t id, void* decoded, bool later = false) {
        if (!alive) return false;
        if (plain_tcp) {
            // These methods carry nothing that can overflow a field.
            if (encode_method(channel, id, decoded) && !later) flush_out();
            return alive;
        }
        flush_out();
        return sent(amqp_send_method(conn, channel, id, decoded)).ok();
    }

    // The channel when it can carry a method, or the error that says why not.
    QELTResult<Channel*> usable(std::uint16_t id) {
        if (!alive) return client_error(dead_text);
        Channel* ch = find(id);
        if (!ch) return client_error("channel is closed");
        if (!ch->state->open.load(std::memory_order_relaxed)) return client_error(ch->state->error);
        return ch;
    }

    QELTResult<std::pair<std::uint16_t, std::shared_ptr<ChannelState>>> open_channel() {
        if (!alive) return client_error(dead_text);
        int max = amqp_get_channel_max(conn);
        if (max <= 0 || max > 65535) max = 65535;
        // Ids go round rather than being reused at once, so frames of a
        // channel that just closed can never be taken for a new one's.
        for (int tries = 0; tries < max; ++tries) {
            std::uint16_t id = next_channel;
            next_channel = next_channel >= max ? 1 : static_cast<std::uint16_t>(next_channel + 1);
            if (channels.count(id)) continue;
            if (!amqp_channel_open(conn, id)) return client_error(rpc_failure(id));
            auto state = channels.emplace(id, Channel{}).first->second.state;
            return std::pair(id, std::move(state));
        }
        return client_error("no free channel on the connection");
    }

    void close_channel(std::uint16_t id) {
        Channel* ch = find(id);
        if (!ch) return;
        if (alive && ch->state->open.load(std::memory_order_relaxed)) {
            if (amqp_channel_close(conn, id, AMQP_REPLY_SUCCESS).reply_type != AMQP_RESPONSE_NORMAL) rpc_failure(id);
            drain_queued();
        }
        if ((ch = find(id))) {
            for (auto& [tag, stream] : ch->consumers) stream->end();
            ch->state->close("channel is closed");
        }
        channels.erase(id);
        if (alive) amqp_maybe_release_buffers_on_channel(conn, id);
    }
};

}  // namespace detail

// ---------------------------------------------------------------------------
// Connection

QELTResult<std::shared_ptr<AmqpConnection>> AmqpConnection::open(std::string_view uri, const AmqpOptions& options) {
    using detail::client_error;
    if (uri.find('\0') != std::string_view::npos) return client_error(amqp_error_string2(AMQP_STATUS_BAD_URL));
    std::string buf(uri);
    amqp_connection_info info;
    amqp_default_connection_info(&info);
    if (int st = amqp_parse_url(buf.data(), &info); st != AMQP_STATUS_OK) return client_error(amqp_error_string2(st));
    if (auto st = detail::short_string(info.vhost, "a virtual host name"); !st) return std::move(st).error();

    std::string verify_reason;  // outlives `io`, whose TLS context points at it
    auto io = std::make_unique<detail::AmqpIo>();
    io->conn = amqp_new_connection();
    if (!io->conn) return client_error(amqp_error_string2(AMQP_STATUS_NO_MEMORY));
    amqp_socket_t* socket = nullptr;
    if (info.ssl) {
        auto tls = detail::tls_socket(io->conn, &verify_reason);
        if (!tls) return std::move(tls).error();
        socket = *tls;
    } else {
        socket = amqp_tcp_socket_new(io->conn);
        if (!socket) return client_error(amqp_error_string2(AMQP_STATUS_NO_MEMORY));
        io->plain_tcp = true;
    }
    timeval connect_timeout{detail::kConnectTimeoutSeconds, 0};
    const int opened = amqp_socket_open_noblock(socket, info.host, info.port, &connect_timeout);
    if (info.ssl) SSL_CTX_set_app_data(static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket)), nullptr);
    if (opened != AMQP_STATUS_OK) {
        std::string text = amqp_error_string2(opened);
        if (opened == AMQP_STATUS_SSL_PEER_VERIFY_FAILED && !verify_reason.empty()) text += ": " + verify_reason;
        if (opened == AMQP_STATUS_SSL_HOSTNAME_VERIFY_FAILED)
            text += std::string(": the broker's certificate is not for ") + info.host;
        return client_error(std::move(text));
    }
    timeval handshake_timeout{detail::kHandshakeTimeoutSeconds, 0};
    amqp_set_handshake_timeout(io->conn, &handshake_timeout);
    const auto rpc_us = std::chrono::duration_cast<std::chrono::microseconds>(options.rpc_timeout).count();
    timeval rpc_timeout{static_cast<time_t>(rpc_us / 1000000), static_cast<suseconds_t>(rpc_us % 1000000)};
    amqp_set_rpc_timeout(io->conn, &rpc_timeout);

    // Announced so that the broker tells us when it cancels a consumer (its
    // queue was deleted, say) instead of dropping it silently.
    amqp_table_entry_t capability{amqp_cstring_bytes("consumer_cancel_notify"), {}};
    capability.value.kind = AMQP_FIELD_KIND_BOOLEAN;
    capability.value.value.boolean = 1;
    amqp_table_entry_t property{amqp_cstring_bytes("capabilities"), {}};
    property.value.kind = AMQP_FIELD_KIND_TABLE;
    property.value.value.table = amqp_table_t{1, &capability};
    amqp_table_t properties{1, &property};
    amqp_rpc_reply_t r =
        amqp_login_with_properties(io->conn, info.vhost, 0, detail::kFrameMax, options.heartbeat_seconds, &properties,
                                   AMQP_SASL_METHOD_PLAIN, info.user, info.password);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
        if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
            auto* c = static_cast<amqp_connection_close_t*>(r.reply.decoded);
            return client_error(detail::close_text("connection", c->reply_code, c->reply_text));
        }
        if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) return client_error(amqp_error_string2(r.library_error));
        return client_error("login refused by the broker");
    }

    io->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!io->wake) return client_error("cannot create the I/O thread's wake-up descriptor");
    io->watch->socket = UniqueFd(::fcntl(amqp_get_sockfd(io->conn), F_DUPFD_CLOEXEC, 0));
    if (!io->watch->socket) return client_error("cannot duplicate the connection's socket");
    io->start(std::max(options.rpc_timeout, std::chrono::milliseconds(1)));
    std::shared_ptr<AmqpConnection> connection(new AmqpConnection());
    connection->io_ = std::move(io);
    return connection;
}

AmqpConnection::~AmqpConnection() {
    if (!io_) return;
    if (io_->forked()) {
        io_->abandon();
        (void)io_.release();
        return;
    }
    io_->shutdown();
}

bool AmqpConnection::is_open() const { return !io_->forked() && io_->alive; }

QELTResult<std::shared_ptr<AmqpChannel>> AmqpConnection::open_channel(
    const std::shared_ptr<AmqpConnection>& connection) {
    auto opened = connection->io_->call([io = connection->io_.get()] { return io->open_channel(); });
    if (!opened) return std::move(opened).error();
    auto [id, state] = std::move(opened).value();
    return std::shared_ptr<AmqpChannel>(new AmqpChannel(connection, id, std::move(state)));
}

// ---------------------------------------------------------------------------
// Channel

AmqpChannel::AmqpChannel(std::shared_ptr<AmqpConnection> connection, std::uint16_t id,
                         std::shared_ptr<detail::ChannelState> state)
    : connection_(std::move(connection)), id_(id), state_(std::move(state)) {}

AmqpChannel::~AmqpChannel() {
    auto& io = *connection_->io_;
    auto closed = io.call([&io, id = id_]() -> QELTStatus {
        io.close_channel(id);
        return {};
    });
    (void)closed;
}

bool AmqpChannel::is_open() const { return !connection_->io_->forked() && state_->check().ok(); }

QELTStatus AmqpChannel::usable_here() const {
    if (connection_->io_->forked()) return detail::client_error(detail::kForkedText);
    return {};
}

QELTResult<AmqpChannel::DeclareOk> AmqpChannel::queue_declare(std::string_view queue_name, QueueOptions o) {
    if (auto st = detail::short_string(queue_name, "a queue name"); !st) return std::move(st).error();
    auto& io = *connection_->io_;
    return io.call([&io, id = id_, queue = std::string(queue_name), o]() -> QELTResult<DeclareOk> {
        auto ch = io.usable(id);
        if (!ch) return std::move(ch).error();
        auto* ok = amqp_queue_declare(io.conn, id, detail::bytes_of(queue), o.passive, o.durable, o.exclusive,
                                      o.auto_delete, amqp_empty_table);
        if (!ok) return detail::client_error(io.rpc_failure(id));
        return DeclareOk{detail::text_of(ok->queue), ok->message_count, ok->consumer_count};
    });
}

QELTResult<std::uint32_t> AmqpChannel::queue_purge(std::string_view queue_name) {
    if (auto st = detail::short_string(queue_name, "a queue name"); !st) return std::move(st).error();
    auto& io = *connection_->io_;
    return io.call([&io, id = id_, queue = std::string(queue_name)]() -> QELTResult<std::uint32_t> {
        auto ch = io.usable(id);
        if (!ch) return std::move(ch).error();
        auto* ok = amqp_queue_purge(io.conn, id, detail::bytes_of(queue));
        if (!ok) return detail::client_error(io.rpc_failure(id));
        return ok->message_count;
    });
}

QELTResult<std::uint32_t> AmqpChannel::queue_delete(std::string_view queue_name) {
    if (auto st = detail::short_string(queue_name, "a queue name"); !st) return std::move(st).error();
    auto& io = *connection_->io_;
    return io.call([&io, id = id_, queue = std::string(queue_name)]() -> QELTResult<std::uint32_t> {
        auto ch = io.usable(id);
        if (!ch) return std::move(ch).error();
        auto* ok = amqp_queue_delete(io.conn, id, detail::bytes_of(queue), 0, 0);
        if (!ok) return detail::client_error(io.rpc_failure(id));
        return ok->message_count;
    });
}

QELTStatus AmqpChannel::basic_publish(std::string_view exchange, std::string_view routing_key, std::string body) {
    if (auto st = detail::short_string(exchange, "an exchange name"); !st) return st;
    if (auto st = detail::short_string(routing_key, "a routing key"); !st) return st;
    detail::Command c;
    c.kind = detail::Command::Kind::Publish;
    c.channel = id_;
    c.exchange = exchange;
    c.routing_key = routing_key;
    c.body = std::move(body);
    return connection_->io_->post(std::move(c), *state_);
}

QELTResult<std::shared_ptr<AmqpDeliveryStream>> AmqpChannel::basic_consume(std::string_view queue_name,
                                                                           std::string_view tag) {
    if (auto st = detail::short_string(queue_name, "a queue name"); !st) return std::move(st).error();
    if (auto st = detail::short_string(tag, "a consumer tag"); !st) return std::move(st).error();
    auto& io = *connection_->io_;
    return io.call([&io, id = id_, queue = std::string(queue_name),
                    consumer_tag = std::string(tag)]() -> QELTResult<std::shared_ptr<AmqpDeliveryStream>> {
        auto ch = io.usable(id);
        if (!ch) return std::move(ch).error();
        if (!consumer_tag.empty() && (*ch)->consumers.count(consumer_tag))
            return detail::client_error("consumer tag '" + consumer_tag + "' is already in use on this channel");
        auto* ok = amqp_basic_consume(io.conn, id, detail::bytes_of(queue), detail::bytes_of(consumer_tag), 0, 0, 0,
                                      amqp_empty_table);
        if (!ok) return detail::client_error(io.rpc_failure(id));
        auto stream = std::make_shared<AmqpDeliveryStream>(detail::text_of(ok->consumer_tag), io.watch);
        (*ch)->consumers[stream->consumer_tag()] = stream;
        return stream;
    });
}

namespace {

detail::Command settlement(detail::Command::Kind kind, std::uint16_t channel, std::uint64_t delivery_tag, bool multiple,
                           bool requeue) {
    detail::Command c;
    c.kind = kind;
    c.channel = channel;
    c.delivery_tag = delivery_tag;
    c.multiple = multiple;
    c.requeue = requeue;
    return c;
}

}  // namespace

QELTStatus AmqpChannel::basic_ack(std::uint64_t delivery_tag, bool multiple) {
    return connection_->io_->post(settlement(detail::Command::Kind::Ack, id_, delivery_tag, multiple, false), *state_);
}

QELTStatus AmqpChannel::basic_nack(std::uint64_t delivery_tag, bool multiple, bool requeue) {
    return connection_->io_->post(settlement(detail::Command::Kind::Nack, id_, delivery_tag, multiple, requeue),
                                  *state_);
}

QELTStatus AmqpChannel::basic_reject(std::uint64_t delivery_tag, bool requeue) {
    return connection_->io_->post(settlement(detail::Command::Kind::Reject, id_, delivery_tag, false, requeue),
                                  *state_);
}

QELTStatus AmqpChannel::cancel_and_requeue(const std::shared_ptr<AmqpDeliveryStream>& stream,
                                           const std::vector<std::uint64_t>& held) {
    auto& io = *connection_->io_;
    return io.call([&io, id = id_, stream, held]() -> QELTStatus {
        auto ch = io.usable(id);
        // A closed channel or connection: the broker has put back all of its
        // unacknowledged deliveries already.
        if (!ch) {
            stream->end();
            return {};
        }
        const std::string& tag = stream->consumer_tag();
        if (!stream->ended()) {
            if (!amqp_basic_cancel(io.conn, id, detail::bytes_of(tag))) {
                std::string text = io.rpc_failure(id);
                stream->end();
                return detail::client_error(std::move(text));
            }
            // Deliveries the broker sent before cancel-ok were set aside
            // while waiting; they belong in the stream before it is emptied.
            io.drain_queued();
            ch = io.usable(id);
            if (!ch) {
                stream->end();
                return {};
            }
        }
        auto it = (*ch)->consumers.find(tag);
        if (it != (*ch)->consumers.end() && it->second == stream) (*ch)->consumers.erase(it);
        std::vector<std::uint64_t> tags = stream->end_and_take_tags();
        tags.insert(tags.end(), held.begin(), held.end());
        for (std::uint64_t t : tags) {
            // multiple=false: other consumers share the channel.
            amqp_basic_nack_t nack{t, 0, 1};
            if (!io.send_method(id, AMQP_BASIC_NACK_METHOD, &nack, true)) return detail::client_error(io.dead_text);
        }
        io.flush_out();
        if (!io.alive) return detail::client_error(io.dead_text);
        return {};
    });
}

}  // namespace qelt::net
