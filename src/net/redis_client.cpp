#include "net/redis_client.hpp"

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "core/text.hpp"

namespace qelt::net {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Waits on a stop check are cut into slices of this length at most.
constexpr milliseconds kStopSlice{100};

RedisFailure fail(RedisFailureKind kind, std::string text, bool reached = false) {
    return RedisFailure{kind, std::move(text), reached};
}

std::string errno_text(int err) {
    char buf[256];
    // The GNU form returns the text, which may or may not live in buf.
    const char* s = strerror_r(err, buf, sizeof buf);
    return s;
}

// ---- URL

std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = hex_digit_value(s[i + 1]);
        const int lo = hex_digit_value(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

RedisFailure url_error(std::string text) { return fail(RedisFailureKind::InvalidUrl, "invalid URL: " + text); }

std::string ms_text(milliseconds d) { return std::to_string(d.count()) + " ms"; }

// ---- waiting on the socket

enum class WaitOutcome { Ready, Timeout, Stopped, Failed };

// Waits for `events` on fd until the deadline, giving the stop check control
// at least every kStopSlice.
WaitOutcome wait_fd(int fd, short events, Clock::time_point deadline, const std::function<bool()>& should_stop) {
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) return WaitOutcome::Timeout;
        auto left = std::chrono::ceil<milliseconds>(deadline - now);
        if (should_stop) left = std::min(left, kStopSlice);
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
        if (n > 0) return WaitOutcome::Ready;
        if (n < 0 && errno != EINTR) return WaitOutcome::Failed;
        if (should_stop && should_stop()) return WaitOutcome::Stopped;
    }
}

// The library would look a name up itself, with no bound: names are looked
// up here against the connection's deadline, on a thread of their own that
// is left to finish alone once the deadline has passed. Gives numeric
// addresses, in the resolver's order.
RedisResult<std::vector<std::string>> resolve_host(const std::string& host, Clock::time_point deadline,
                                                   milliseconds limit, const std::function<bool()>& should_stop) {
    unsigned char numeric[sizeof(in6_addr)];
    if (::inet_pton(AF_INET, host.c_str(), numeric) == 1 || ::inet_pton(AF_INET6, host.c_str(), numeric) == 1)
        return std::vector<std::string>{host};

    struct Lookup {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        int rc = 0;
        std::vector<std::string> addresses;
    };
    auto lookup = std::make_shared<Lookup>();
    try {
        std::thread([lookup, host] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* found = nullptr;
            const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
            std::vector<std::string> addresses;
            for (const addrinfo* a = rc == 0 ? found : nullptr; a; a = a->ai_next) {
                char text[NI_MAXHOST];
                if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
                    continue;
                if (std::find(addresses.begin(), addresses.end(), text) == addresses.end())
                    addresses.emplace_back(text);
            }
            if (found) ::freeaddrinfo(found);
            std::lock_guard lk(lookup->mutex);
            lookup->rc = rc;
            lookup->addresses = std::move(addresses);
            lookup->done = true;
            lookup->done_cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return fail(RedisFailureKind::Connect, std::string("the name lookup could not start: ") + e.what());
    }

    std::unique_lock lk(lookup->mutex);
    while (!lookup->done) {
        const auto now = Clock::now();
        if (now >= deadline) return fail(RedisFailureKind::Connect, "name lookup timed out after " + ms_text(limit));
        lookup->done_cv.wait_until(lk, should_stop ? std::min(deadline, now + kStopSlice) : deadline);
        if (!lookup->done && should_stop) {
            lk.unlock();
            if (should_stop()) return fail(RedisFailureKind::Interrupted, "interrupted");
            lk.lock();
        }
    }
    if (lookup->rc != 0) return fail(RedisFailureKind::Connect, ::gai_strerror(lookup->rc));
    if (lookup->addresses.empty()) return fail(RedisFailureKind::Connect, "the host has no address");
    return std::move(lookup->addresses);
}

RedisReply copy_reply(const redisReply* r) {
    RedisReply out;
    switch (r->type) {
        case REDIS_REPLY_STRING:
            out.type = RedisReply::Type::String;
            out.text.assign(r->str, r->len);
            break;
        case REDIS_REPLY_STATUS:
            out.type = RedisReply::Type::Status;
            out.text.assign(r->str, r->len);
            break;
        case REDIS_REPLY_ERROR:
            out.type = RedisReply::Type::Error;
            out.text.assign(r->str, r->len);
            break;
        case REDIS_REPLY_INTEGER:
            out.type = RedisReply::Type::Integer;
            out.integer = r->integer;
            break;
        case REDIS_REPLY_ARRAY:
            out.type = RedisReply::Type::Array;
            out.elements.reserve(r->elements);
            for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(copy_reply(r->element[i]));
            break;
        default:
            out.type = RedisReply::Type::Nil;
            break;
    }
    return out;
}

struct ReplyDeleter {
    void operator()(void* r) const { freeReplyObject(r); }
};
struct CommandDeleter {
    void operator()(char* c) const { redisFreeCommand(c); }
};

}  // namespace

RedisResult<RedisEndpoint> parse_redis_url(std::string_view url) {
    if (url.find('\0') != std::string_view::npos) return url_error("the URL holds a NUL character");
    const auto sep = url.find("://");
    if (sep == std::string_view::npos || !iequals(url.substr(0, sep), "redis"))
        return url_error("the scheme must be redis://");
    std::string_view rest = url.substr(sep + 3);
    if (rest.find_first_of("?#") != std::string_view::npos)
        return url_error("query parameters and fragments are not supported");

    // The password may hold '/' or '@' only percent-encoded, so the last '@'
    // ends the user information.
    RedisEndpoint ep;
    const auto at = rest.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view userinfo = rest.substr(0, at);
        rest = rest.substr(at + 1);
        const auto colon = userinfo.find(':');
        if (colon == std::string_view::npos) return url_error("a user name needs a password (user:password@)");
        auto user = percent_decode(userinfo.substr(0, colon));
        auto password = percent_decode(userinfo.substr(colon + 1));
        if (!user || !password) return url_error("bad percent-encoding in the user information");
        if (user->find('\0') != std::string::npos || password->find('\0') != std::string::npos)
            return url_error("the user information holds a NUL character");
        if (!password->empty()) {
            if (!user->empty()) ep.username = std::move(*user);
            ep.password = std::move(*password);
        }
    }

    const auto slash = rest.find('/');
    std::string_view hostport = rest.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);

    std::string_view port_text;
    if (!hostport.empty() && hostport.front() == '[') {
        const auto close = hostport.find(']');
        if (close == std::string_view::npos) return url_error("unterminated IPv6 address");
        ep.host = std::string(hostport.substr(1, close - 1));
        const std::string_view after = hostport.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return url_error("unexpected text after the IPv6 address");
            port_text = after.substr(1);
            if (port_text.empty()) return url_error("empty port");
        }
    } else {
        const auto colon = hostport.find(':');
        ep.host = std::string(hostport.substr(0, colon));
        if (colon != std::string_view::npos) {
            port_text = hostport.substr(colon + 1);
            if (port_text.empty()) return url_error("empty port");
        }
    }
    if (ep.host.empty()) return url_error("missing host");
    if (!port_text.empty()) {
        if (!all_digits(port_text) || port_text.size() > 5)
            return url_error("the port must be a number from 1 to 65535");
        const long port = std::stol(std::string(port_text));
        if (port < 1 || port > 65535) return url_error("the port must be a number from 1 to 65535");
        ep.port = static_cast<std::uint16_t>(port);
    }
    if (!path.empty()) {
        if (!all_digits(path) || path.size() > 9) return url_error("the database must be a number");
        ep.db = static_cast<std::uint32_t>(std::stoul(std::string(path)));
    }
    return ep;
}

std::string mask_redis_url(std::string_view url) {
    const auto sep = url.find("://");
    const std::size_t start = sep == std::string_view::npos ? 0 : sep + 3;
    const auto at = url.rfind('@');
    if (at == std::string_view::npos || at < start) return std::string(url);
    const std::string_view userinfo = url.substr(start, at - start);
    const auto colon = userinfo.find(':');
    std::string out(url.substr(0, start));
    if (colon == std::string_view::npos) {
        out += "***";
    } else {
        out += userinfo.substr(0, colon);
        out += ":***";
    }
    out += url.substr(at);
    return out;
}

// ---- the client

struct RedisClient::Impl {
    RedisEndpoint endpoint;
    RedisClientOptions options;
    std::mutex mutex;
    redisContext* ctx = nullptr;  // guarded by mutex; null when no connection is open
    int fd = -1;                  // ctx's socket, kept apart for a child to close
    std::atomic<std::uint64_t> connections{0};
    detail::ChildResetHook hook;  // last: enrolled once the rest is built

    Impl() {
        hook.owner = this;
        hook.reset = &reset_in_child;
        detail::enroll(hook);
    }
    ~Impl() {
        detail::withdraw(hook);
        drop();
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void drop() {
        fd = -1;
        if (ctx) redisFree(ctx);  // closes the socket; sends nothing (no QUIT)
        ctx = nullptr;
    }

    // In a child: the parent's connection is forgotten and only the child's
    // copy of its socket closed, so the parent's traffic goes on undisturbed.
    static void reset_in_child(void* self) noexcept {
        auto& impl = *static_cast<Impl*>(self);
        if (detail::release_in_child(impl.mutex)) {
            // Its holder may have left the context half updated: only the
            // socket is closed, the context's memory is left as it is.
            if (impl.fd >= 0) ::close(impl.fd);
            impl.fd = -1;
            impl.ctx = nullptr;
        } else {
            impl.drop();
        }
    }

    // Drops the connection when a command leaves by an exception or a forced
    // unwind (a thread ended as its interpreter exits): its reply may still
    // be on the way and must not be read as the next command's.
    struct DropUnlessDone {
        Impl& impl;
        bool done = false;
        ~DropUnlessDone() {
            if (!done) impl.drop();
        }
    };

    // An idle connection with something to read has been closed (or broken)
    // by the server: nothing of ours is in flight, so it can be replaced.
    bool idle_connection_usable() const {
        if (!ctx || ctx->err) return false;
        pollfd p{ctx->fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

    // Writes one command and reads its reply. A failure other than an error
    // reply leaves the connection unusable; the caller drops it.
    RedisResult<RedisReply> exchange(std::span<const std::string_view> argv, Clock::time_point deadline,
                                     milliseconds wait, const std::function<bool()>& should_stop) {
        // Short commands (all of the cache's) need no heap for the pointers.
        constexpr std::size_t kInline = 8;
        const char* inline_ptrs[kInline];
        std::size_t inline_lens[kInline];
        std::vector<const char*> heap_ptrs;
        std::vector<std::size_t> heap_lens;
        const char** ptrs = inline_ptrs;
        std::size_t* lens = inline_lens;
        if (argv.size() > kInline) {
            heap_ptrs.resize(argv.size());
            heap_lens.resize(argv.size());
            ptrs = heap_ptrs.data();
            lens = heap_lens.data();
        }
        for (std::size_t i = 0; i < argv.size(); ++i) {
            ptrs[i] = argv[i].data();
            lens[i] = argv[i].size();
        }
        char* raw = nullptr;
        const int total = redisFormatCommandArgv(&raw, static_cast<int>(argv.size()), ptrs, lens);
        std::unique_ptr<char, CommandDeleter> cmd(raw);
        if (total < 0 || !raw) return fail(RedisFailureKind::Protocol, "the command could not be encoded");

        // Our own send: MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
        std::size_t sent = 0;
        const auto size = static_cast<std::size_t>(total);
        while (sent < size) {
            const ssize_t n = ::send(ctx->fd, raw + sent, size - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                switch (wait_fd(ctx->fd, POLLOUT, deadline, should_stop)) {
                    case WaitOutcome::Ready:
                        continue;
                    case WaitOutcome::Timeout:
                        return fail(RedisFailureKind::Timeout, "the command could not be sent within " + ms_text(wait),
                                    sent > 0);
                    case WaitOutcome::Stopped:
                        return fail(RedisFailureKind::Interrupted, "interrupted", sent > 0);
                    case WaitOutcome::Failed:
                        return fail(RedisFailureKind::Io, "connection lost: " + errno_text(errno), sent > 0);
                }
            }
            return fail(RedisFailureKind::Io, "connection lost: " + errno_text(n < 0 ? errno : EPIPE), sent > 0);
        }

        for (;;) {
            void* reply = nullptr;
            if (redisGetReplyFromReader(ctx, &reply) != REDIS_OK)
                return fail(RedisFailureKind::Protocol, std::string("protocol error: ") + ctx->errstr, true);
            if (reply) {
                std::unique_ptr<void, ReplyDeleter> owned(reply);
                const auto* r = static_cast<const redisReply*>(reply);
                if (r->type == REDIS_REPLY_ERROR)
                    return fail(RedisFailureKind::Server, std::string(r->str, r->len), true);
                return copy_reply(r);
            }
            switch (wait_fd(ctx->fd, POLLIN, deadline, should_stop)) {
                case WaitOutcome::Ready:
                    break;
                case WaitOutcome::Timeout:
                    return fail(RedisFailureKind::Timeout, "no reply within " + ms_text(wait), true);
                case WaitOutcome::Stopped:
                    return fail(RedisFailureKind::Interrupted, "interrupted", true);
                case WaitOutcome::Failed:
                    return fail(RedisFailureKind::Io, "connection lost: " + errno_text(errno), true);
            }
            if (redisBufferRead(ctx) != REDIS_OK)
                return fail(RedisFailureKind::Io, std::string("connection lost: ") + ctx->errstr, true);
        }
    }

    // One TCP connection to a numeric address, made before `deadline`.
    std::optional<RedisFailure> connect_tcp(const std::string& address, Clock::time_point deadline, milliseconds limit,
                                            const std::function<bool()>& should_stop) {
        drop();
        ctx = redisConnectNonBlock(address.c_str(), endpoint.port);
        if (!ctx) return fail(RedisFailureKind::Connect, "out of memory");
        fd = ctx->fd;
        if (ctx->err) {
            RedisFailure f = fail(RedisFailureKind::Connect, ctx->errstr);
            drop();
            return f;
        }
        switch (wait_fd(ctx->fd, POLLOUT, deadline, should_stop)) {
            case WaitOutcome::Ready:
                break;
            case WaitOutcome::Timeout:
                drop();
                return fail(RedisFailureKind::Connect, "connect timed out after " + ms_text(limit));
            case WaitOutcome::Stopped:
                drop();
                return fail(RedisFailureKind::Interrupted, "interrupted");
            case WaitOutcome::Failed: {
                RedisFailure f = fail(RedisFailureKind::Connect, errno_text(errno));
                drop();
                return f;
            }
        }
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (::getsockopt(ctx->fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
        if (so_error != 0) {
            drop();
            return fail(RedisFailureKind::Connect, errno_text(so_error));
        }
        return std::nullopt;
    }

    // Opens a connection and runs the handshake, all before the connect
    // timeout has passed.
    std::optional<RedisFailure> open(bool ping, const std::function<bool()>& should_stop) {
        drop();
        const milliseconds limit = options.connect_timeout;
        const auto deadline = Clock::now() + limit;
        auto addresses = resolve_host(endpoint.host, deadline, limit, should_stop);
        if (!addresses.ok()) return addresses.failure();
        // Each address in turn, as long as the deadline allows.
        std::optional<RedisFailure> failed;
        for (const auto& address : addresses.value()) {
            failed = connect_tcp(address, deadline, limit, should_stop);
            if (!failed || failed->kind == RedisFailureKind::Interrupted || Clock::now() >= deadline) break;
        }
        if (failed) return failed;

        auto step = [&](std::span<const std::string_view> argv, const char* what) -> std::optional<RedisFailure> {
            auto r = exchange(argv, deadline, limit, should_stop);
            if (r.ok()) return std::nullopt;
            RedisFailure f = r.failure();
            drop();
            if (f.kind == RedisFailureKind::Interrupted) return f;
            if (f.kind == RedisFailureKind::Timeout)
                f.text = std::string("no answer to ") + what + " within " + ms_text(limit);
            // A server that repeats what it was sent must not put the
            // password into our text.
            if (f.kind == RedisFailureKind::Server && endpoint.password &&
                f.text.find(*endpoint.password) != std::string::npos)
                f.text = std::string("the server refused ") + what;
            f.kind = RedisFailureKind::Connect;
            f.may_have_reached_server = false;
            return f;
        };
        if (endpoint.password) {
            std::optional<RedisFailure> f;
            if (endpoint.username) {
                const std::string_view argv[] = {"AUTH", *endpoint.username, *endpoint.password};
                f = step(argv, "AUTH");
            } else {
                const std::string_view argv[] = {"AUTH", *endpoint.password};
                f = step(argv, "AUTH");
            }
            if (f) return f;
        }
        if (endpoint.db != 0) {
            const std::string db = std::to_string(endpoint.db);
            const std::string_view argv[] = {"SELECT", db};
            if (auto f = step(argv, "SELECT")) return f;
        }
        if (ping) {
            const std::string_view argv[] = {"PING"};
            if (auto f = step(argv, "PING")) return f;
        }
        connections.fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
    }

    RedisResult<RedisReply> command(std::span<const std::string_view> argv, const RedisCommandOptions& opts) {
        if (argv.empty()) return fail(RedisFailureKind::Protocol, "empty command");
        std::lock_guard lk(mutex);
        DropUnlessDone guard{*this};
        if (ctx && !idle_connection_usable()) drop();
        if (!ctx) {
            if (auto f = open(false, opts.should_stop)) {
                guard.done = true;
                return std::move(*f);
            }
        }
        const milliseconds wait = opts.read_timeout.value_or(options.read_timeout);
        auto r = exchange(argv, Clock::now() + wait, wait, opts.should_stop);
        guard.done = true;
        if (!r.ok() && r.failure().kind != RedisFailureKind::Server) drop();
        return r;
    }
};

RedisClient::RedisClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RedisClient::~RedisClient() = default;

RedisResult<std::shared_ptr<RedisClient>> RedisClient::connect(std::string_view url, RedisClientOptions options) {
    auto endpoint = parse_redis_url(url);
    if (!endpoint.ok()) return endpoint.failure();
    auto impl = std::make_unique<Impl>();
    impl->endpoint = std::move(endpoint).value();
    impl->options = options;
    {
        std::lock_guard lk(impl->mutex);
        if (auto f = impl->open(true, {})) return std::move(*f);
    }
    return std::shared_ptr<RedisClient>(new RedisClient(std::move(impl)));
}

RedisResult<RedisReply> RedisClient::command(std::span<const std::string_view> argv,
                                             const RedisCommandOptions& options) {
    return impl_->command(argv, options);
}

RedisResult<RedisReply> RedisClient::command(const std::vector<std::string>& argv, const RedisCommandOptions& options) {
    std::vector<std::string_view> views(argv.begin(), argv.end());
    return impl_->command(views, options);
}

std::chrono::milliseconds RedisClient::blocking_timeout(double wait_seconds) const {
    // Saturates rather than overflowing on absurd waits; 0 blocks forever on
    // the server, which has no bound here either, so it takes the longest.
    constexpr double kMaxMs = 1e15;
    double ms = wait_seconds * 1000.0;
    if (!(ms > 0.0) || ms > kMaxMs) ms = kMaxMs;
    return milliseconds(static_cast<long long>(ms)) + impl_->options.read_timeout;
}

const RedisClientOptions& RedisClient::options() const { return impl_->options; }

std::uint64_t RedisClient::connections_made() const { return impl_->connections.load(std::memory_order_relaxed); }

}  // namespace qelt::net
