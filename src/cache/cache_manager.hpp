// The front of the cache: values go to the backend as compact JSON text and
// come back decoded; each step writes a record to the logging facade (target
// "qelt::cache::manager"), and every change that can make another copy stale
// is published as an invalidation event.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "cache/cache.hpp"

namespace qelt {

struct QELTCacheEvent {
    enum class Kind : std::uint8_t { Invalidate = 0, InvalidatePattern = 1, Clear = 2 };

    Kind kind = Kind::Clear;
    std::string text;  // the key of Invalidate, the pattern of InvalidatePattern

    static QELTCacheEvent invalidate(std::string key) { return {Kind::Invalidate, std::move(key)}; }
    static QELTCacheEvent invalidate_pattern(std::string pattern) {
        return {Kind::InvalidatePattern, std::move(pattern)};
    }
    static QELTCacheEvent clear() { return {Kind::Clear, {}}; }

    // "Invalidate(key: k)", "InvalidatePattern(pattern: p)", "Clear".
    std::string description() const;
};

// A bounded broadcast ring: a send never waits and never fails; when the
// ring is full the oldest unread event makes room.
class QELTCacheEventChannel {
public:
    static constexpr std::size_t kCapacity = 100;

    void send(QELTCacheEvent event);
    std::optional<QELTCacheEvent> try_recv();
    std::size_t pending() const;

private:
    mutable std::mutex mutex_;
    std::deque<QELTCacheEvent> ring_;
};

// The stored form of a text: its compact JSON string. Invalid UTF-8 fails
// with the writer's message.
QELTResult<std::string> encode_cache_text(std::string_view text);
// The text held in a stored JSON string (white space around it allowed);
// anything else fails with the reader's message.
QELTResult<std::string> decode_cache_text(std::string_view stored);
// One stored JSON document of any type (nesting capped).
QELTResult<nlohmann::json> decode_cache_json(std::string_view stored);

class QELTCacheManager {
public:
    explicit QELTCacheManager(std::shared_ptr<QELTCache> backend);

    // The decoded value, or none when the backend holds nothing live. A
    // stored text that does not decode fails with Other "Deserialization
    // error: " and stays in the backend.
    template <class T = std::string>
    QELTResult<std::optional<T>> get(std::string_view key) {
        auto stored = get_stored(key);
        if (!stored.ok()) return std::move(stored).error();
        if (!stored.value()) return std::optional<T>{};
        if constexpr (std::is_same_v<T, std::string>) {
            auto text = decode_cache_text(*stored.value());
            if (!text.ok()) return std::move(text).error();
            return std::optional<T>(std::move(text).value());
        } else {
            auto doc = decode_cache_json(*stored.value());
            if (!doc.ok()) return std::move(doc).error();
            try {
                return std::optional<T>(doc.value().template get<T>());
            } catch (const std::exception& e) {
                return QELTError::other(std::string("Deserialization error: ") + e.what());
            }
        }
    }

    // Stores the value's JSON text; publishes Invalidate once the backend has
    // answered, whether it succeeded or not. A value that cannot be encoded
    // fails with Other "Serialization error: " before the backend is called.
    template <class T>
    QELTStatus set(std::string_view key, const T& value, std::optional<std::uint64_t> ttl_seconds) {
        log_setting(key, ttl_seconds);
        if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            auto text = encode_cache_text(std::string_view(value));
            if (!text.ok()) return std::move(text).error();
            return set_stored(key, std::move(text).value(), ttl_seconds);
        } else {
            std::string text;
            try {
                text = nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
            } catch (const std::exception& e) {
                return QELTError::other(std::string("Serialization error: ") + e.what());
            }
            return set_stored(key, std::move(text), ttl_seconds);
        }
    }

    QELTResult<bool> remove(std::string_view key);
    bool exists(std::string_view key);
    QELTStatus clear();
    QELTCacheStats stats();
    QELTResult<std::size_t> cleanup_expired();
    void publish_event(QELTCacheEvent event);

    const std::shared_ptr<QELTCache>& backend() const { return backend_; }
    // The receiving end the manager holds; nothing in the system reads it.
    QELTCacheEventChannel& event_receiver() { return *events_; }

private:
    QELTResult<std::optional<std::string>> get_stored(std::string_view key);
    void log_setting(std::string_view key, std::optional<std::uint64_t> ttl_seconds);
    QELTStatus set_stored(std::string_view key, std::string json_text, std::optional<std::uint64_t> ttl_seconds);

    std::shared_ptr<QELTCache> backend_;
    std::shared_ptr<QELTCacheEventChannel> events_;
};

}  // namespace qelt
