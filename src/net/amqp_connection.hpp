// An AMQP 0-9-1 connection to a broker, its channels and the delivery streams
// of their consumers.
//
// The client library underneath is blocking and not thread-safe, so every
// connection runs one I/O thread that alone touches the socket and the
// library state: it sends what callers hand it, reads what the broker sends,
// answers heartbeats and the broker's close requests, and routes each
// delivery by consumer tag into that consumer's stream. The objects here may
// be used from any thread; each call that talks to the broker hands a
// command to the I/O thread. Calls that wait for a reply wait for its
// outcome; calls the broker never answers (publish, ack, nack, reject) are
// done once handed over: a channel already known closed refuses them at
// once, and the I/O thread writes whatever has gathered in one go.
//
// Failures come back as QELTError::Other carrying the client's text alone;
// callers put their own prefix in front. Once the broker closes a channel (or
// the connection), every later method on it fails with the stored reply text
// and the streams of the consumers on it end.
//
// Every wait has a bound. A broker from which nothing arrives for two
// heartbeat intervals, or that leaves a reply or a write without progress
// past the RPC bound, is taken for dead: the connection fails, and every
// pending and later call fails with the reason.
//
// Lifetime: a channel holds its connection; the last handle to a channel
// closes it (channel.close), the last handle to a connection closes it
// (connection.close) and joins its I/O thread. Nothing outlives its owner.
//
// fork(): a child never uses its parent's connection, whose I/O thread does
// not exist there. In the child every call fails at once, and releasing the
// objects sends nothing on the parent's socket.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qelt::net {

namespace detail {
struct AmqpIo;
struct ChannelState;
struct Watch;
}  // namespace detail

class AmqpChannel;

// What the broker pushed to one consumer, in arrival order, until the
// consumer is cancelled or its channel or connection closes.
class AmqpDeliveryStream {
public:
    struct Item {
        std::uint64_t delivery_tag = 0;
        std::string body;
        // Set instead of a delivery when the connection failed underneath
        // the stream (not for an orderly close); the stream ends after it.
        std::optional<std::string> error;
    };

    explicit AmqpDeliveryStream(std::string consumer_tag, std::weak_ptr<detail::Watch> watch = {});

    // The next item, waiting without limit; none once the stream has ended
    // and everything before the end was taken. A connection that fails ends
    // the stream, so the wait ends too. In a child made by fork(), an error
    // at once, every time.
    std::optional<Item> next();
    // The same, giving up after `timeout` (none then as well).
    std::optional<Item> next_for(std::chrono::milliseconds timeout);

    // The tag the broker knows this consumer by (the one consume-ok named).
    const std::string& consumer_tag() const { return consumer_tag_; }
    bool ended() const;

private:
    friend struct detail::AmqpIo;
    friend class AmqpChannel;
    void push(Item item);
    // Ends the stream; items already buffered stay takeable.
    void end();
    // Ends the stream and hands back the delivery tags still buffered.
    std::vector<std::uint64_t> end_and_take_tags();

    std::optional<Item> take_locked();

    const std::string consumer_tag_;
    const std::uint64_t generation_;  // of the process that made the stream
    const std::weak_ptr<detail::Watch> watch_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Item> items_;
    bool ended_ = false;
};

// The time bounds of one connection.
struct AmqpOptions {
    // Proposed to the broker, which may lower it; 0 asks for none. A broker
    // from which nothing arrives for two intervals is taken for dead.
    std::uint16_t heartbeat_seconds = 60;
    // The longest wait for the reply to a method, and for a write to the
    // broker to make progress; past it the connection is taken for dead.
    std::chrono::milliseconds rpc_timeout{30000};
};

class AmqpConnection {
public:
    // Opens a connection from an AMQP URI ("amqp://user:pass@host:port/vhost",
    // defaults guest:guest@localhost:5672/%2f), with bounded connect and
    // handshake times, and starts its I/O thread.
    static QELTResult<std::shared_ptr<AmqpConnection>> open(std::string_view uri, const AmqpOptions& options = {});

    ~AmqpConnection();
    AmqpConnection(const AmqpConnection&) = delete;
    AmqpConnection& operator=(const AmqpConnection&) = delete;

    // Opens a new channel on this connection.
    static QELTResult<std::shared_ptr<AmqpChannel>> open_channel(const std::shared_ptr<AmqpConnection>& connection);

    // False once the connection failed or the broker closed it, and in a
    // child made by fork().
    bool is_open() const;

private:
    friend class AmqpChannel;
    AmqpConnection() = default;
    std::unique_ptr<detail::AmqpIo> io_;
};

class AmqpChannel {
public:
    struct DeclareOk {
        std::string queue;
        std::uint32_t message_count = 0;
        std::uint32_t consumer_count = 0;
    };
    struct QueueOptions {
        bool passive = false;
        bool durable = false;
        bool exclusive = false;
        bool auto_delete = false;
    };

    ~AmqpChannel();
    AmqpChannel(const AmqpChannel&) = delete;
    AmqpChannel& operator=(const AmqpChannel&) = delete;

    // queue.declare with an empty argument table, waiting for declare-ok.
    QELTResult<DeclareOk> queue_declare(std::string_view queue, QueueOptions options);
    // queue.purge / queue.delete (if-unused and if-empty false); the message
    // count of the reply.
    QELTResult<std::uint32_t> queue_purge(std::string_view queue);
    QELTResult<std::uint32_t> queue_delete(std::string_view queue);

    // basic.publish, not mandatory, not immediate, with no properties at all.
    // Done once handed to the I/O thread, which writes it in order with
    // everything else sent on the connection.
    QELTStatus basic_publish(std::string_view exchange, std::string_view routing_key, std::string body);

    // basic.consume with manual acknowledgement, not exclusive, not no-local,
    // empty arguments. An empty tag lets the broker choose one. A tag already
    // used by a live consumer of this channel is refused here, without asking
    // the broker (which would close the whole connection for it).
    QELTResult<std::shared_ptr<AmqpDeliveryStream>> basic_consume(std::string_view queue,
                                                                  std::string_view consumer_tag);

    // Done once handed to the I/O thread, as basic_publish.
    QELTStatus basic_ack(std::uint64_t delivery_tag, bool multiple);
    QELTStatus basic_nack(std::uint64_t delivery_tag, bool multiple, bool requeue);
    QELTStatus basic_reject(std::uint64_t delivery_tag, bool requeue);

    // Cancels the stream's consumer (basic.cancel, waiting for cancel-ok),
    // ends the stream, then puts back (basic.nack, requeue, one tag at a
    // time) every delivery the stream still buffers and each of `held`, the
    // deliveries handed out from it and never settled. A stream the broker
    // already ended is not cancelled again, its deliveries are still put back.
    QELTStatus cancel_and_requeue(const std::shared_ptr<AmqpDeliveryStream>& stream,
                                  const std::vector<std::uint64_t>& held);

    // False once the broker closed this channel or the connection is gone.
    bool is_open() const;
    // Fails in a child made by fork(): the connection, its I/O thread and
    // every lock around them belong to the parent.
    QELTStatus usable_here() const;
    std::uint16_t id() const { return id_; }

private:
    friend class AmqpConnection;
    AmqpChannel(std::shared_ptr<AmqpConnection> connection, std::uint16_t id,
                std::shared_ptr<detail::ChannelState> state);

    std::shared_ptr<AmqpConnection> connection_;
    std::uint16_t id_;
    // Whether the channel is still open, readable without the I/O thread.
    std::shared_ptr<detail::ChannelState> state_;
};

}  // namespace qelt::net
