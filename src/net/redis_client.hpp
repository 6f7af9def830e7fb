// The shared Redis client: one connection per owner behind a mutex, commands
// as argument vectors, every wait bounded. The C client library stays inside
// redis_client.cpp.
//
// Reconnection never replays: when a connection has died, the next command
// opens a fresh one first; a command whose bytes may already have reached the
// server fails with `may_have_reached_server` set and is not sent again (a
// replayed RPUSH would duplicate a message, a replayed DEL would report
// false). The caller decides whether a retry is safe.
//
// No text of this client ever repeats the URL or the password.
//
// A forked child never uses its parent's connection: in the child the
// client's first command opens a connection of its own, and the parent's
// socket is left alone (the child only closes its copy, sending nothing).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "net/child_reset.hpp"

namespace qelt::net {

enum class RedisFailureKind : std::uint8_t {
    InvalidUrl,   // the URL does not parse
    Connect,      // no connection could be made (or the handshake failed)
    Io,           // the connection broke while a command was in flight
    Timeout,      // no reply within the command's read timeout
    Protocol,     // the server sent something that is not a reply
    Server,       // the server answered with an error reply
    Interrupted,  // the caller's stop check asked to give up
};

struct RedisFailure {
    RedisFailureKind kind = RedisFailureKind::Io;
    std::string text;  // the client's text; never holds the URL or a password
    // True when some of the command may have reached the server, so sending it
    // again could apply it twice. Always false for InvalidUrl and Connect.
    bool may_have_reached_server = false;
};

template <class T>
class [[nodiscard]] RedisResult {
public:
    RedisResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    RedisResult(RedisFailure failure) : v_(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const { return v_.index() == 0; }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const RedisFailure& failure() const { return std::get<1>(v_); }

private:
    std::variant<T, RedisFailure> v_;
};

// One reply, copied out of the library's reader. An error reply at the top
// level comes back as a Server failure instead; inside an array it stays an
// element of type Error.
struct RedisReply {
    enum class Type : std::uint8_t { Nil, Status, Error, Integer, String, Array };

    Type type = Type::Nil;
    std::string text;  // Status, Error and String
    long long integer = 0;
    std::vector<RedisReply> elements;

    bool is_nil() const { return type == Type::Nil; }
    bool is_string() const { return type == Type::String; }
    bool is_integer() const { return type == Type::Integer; }
    bool is_array() const { return type == Type::Array; }
};

// redis://[[user]:password@]host[:port][/db]; user and password may be
// percent-encoded. Port 6379 and database 0 by default; a host in brackets
// is an IPv6 address. A NUL anywhere (written or percent-encoded) is
// refused: the system would read the host only up to it.
struct RedisEndpoint {
    std::string host;
    std::uint16_t port = 6379;
    std::uint32_t db = 0;
    std::optional<std::string> username;  // set only together with a password
    std::optional<std::string> password;
};

RedisResult<RedisEndpoint> parse_redis_url(std::string_view url);

// The URL with its password replaced by "***", for texts that show the URL.
// A URL that does not parse is masked from its last '@' backwards all the same.
std::string mask_redis_url(std::string_view url);

struct RedisClientOptions {
    // Bounds the whole set-up of a connection: TCP connect, AUTH, SELECT and,
    // on the first connection, PING.
    std::chrono::milliseconds connect_timeout{5000};
    // Default wait for one reply; a command may name its own.
    std::chrono::milliseconds read_timeout{5000};
};

struct RedisCommandOptions {
    // The wait for this command's reply; none: the client's read timeout. A
    // blocking command (BLPOP key 5.0) names its own wait plus a margin, see
    // `RedisClient::blocking_timeout`.
    std::optional<std::chrono::milliseconds> read_timeout;
    // Called at least every 100 ms while the command waits; returning true
    // gives up with an Interrupted failure (the connection is then dropped,
    // since a reply may still be on its way).
    std::function<bool()> should_stop;
};

class RedisClient {
public:
    // Parses the URL, connects, authenticates, selects the database and sends
    // PING, so a client that exists has been answered by its server.
    static RedisResult<std::shared_ptr<RedisClient>> connect(std::string_view url, RedisClientOptions options = {});

    ~RedisClient();
    RedisClient(const RedisClient&) = delete;
    RedisClient& operator=(const RedisClient&) = delete;

    // Sends one command and waits for its reply. Thread-safe: callers queue
    // on the connection's mutex. A dead connection (or one a parent process
    // opened) is replaced before the command is written.
    RedisResult<RedisReply> command(std::span<const std::string_view> argv, const RedisCommandOptions& options = {});
    RedisResult<RedisReply> command(std::initializer_list<std::string_view> argv,
                                    const RedisCommandOptions& options = {}) {
        return command(std::span<const std::string_view>(argv.begin(), argv.size()), options);
    }
    RedisResult<RedisReply> command(const std::vector<std::string>& argv, const RedisCommandOptions& options = {});

    // The read timeout for a blocking command that waits `wait_seconds` on
    // the server: that wait plus the client's read timeout as a margin, so
    // an empty wait is an answer, not a timeout.
    std::chrono::milliseconds blocking_timeout(double wait_seconds) const;

    const RedisClientOptions& options() const;
    // Number of connections made so far (the first one included).
    std::uint64_t connections_made() const;

private:
    struct Impl;
    explicit RedisClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qelt::net
