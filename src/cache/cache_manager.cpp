#include "cache/cache_manager.hpp"

#include <limits>

#include "core/log_facade.hpp"
#include "core/text.hpp"
#include "fs/file_system.hpp"

namespace qelt {
namespace {

constexpr std::string_view kManagerTarget = "qelt::cache::manager";

// Every record is built only when a sink listens.
template <class F>
void log(facade::Level level, F&& build) {
    if (!facade::enabled()) return;
    facade::log(level, kManagerTarget, std::string("[QELT.Cache] ") + build());
}

std::string ttl_text(std::optional<std::uint64_t> ttl) {
    return ttl ? "Some(" + std::to_string(*ttl) + ")" : std::string("None");
}

// Printable ASCII other than the quotation mark and the backslash reads the
// same inside and outside a JSON string.
bool plain_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
    return true;
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string QELTCacheEvent::description() const {
    switch (kind) {
        case Kind::Invalidate:
            return "Invalidate(key: " + text + ")";
        case Kind::InvalidatePattern:
            return "InvalidatePattern(pattern: " + text + ")";
        case Kind::Clear:
            break;
    }
    return "Clear";
}

void QELTCacheEventChannel::send(QELTCacheEvent event) {
    std::lock_guard lk(mutex_);
    if (ring_.size() >= kCapacity) ring_.pop_front();
    ring_.push_back(std::move(event));
}

std::optional<QELTCacheEvent> QELTCacheEventChannel::try_recv() {
    std::lock_guard lk(mutex_);
    if (ring_.empty()) return std::nullopt;
    auto e = std::move(ring_.front());
    ring_.pop_front();
    return e;
}

std::size_t QELTCacheEventChannel::pending() const {
    std::lock_guard lk(mutex_);
    return ring_.size();
}

QELTResult<std::string> encode_cache_text(std::string_view text) {
    if (plain_ascii(text)) {
        std::string out;
        out.reserve(text.size() + 2);
        out += '"';
        out += text;
        out += '"';
        return out;
    }
    try {
        return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception& e) {
        return QELTError::other(std::string("Serialization error: ") + e.what());
    }
}

QELTResult<nlohmann::json> decode_cache_json(std::string_view stored) {
    nlohmann::json doc;
    std::string error;
    if (!parse_json_document(stored, doc, error)) return QELTError::other("Deserialization error: " + error);
    return doc;
}

QELTResult<std::string> decode_cache_text(std::string_view stored) {
    std::string_view t = stored;
    while (!t.empty() && json_space(t.front())) t.remove_prefix(1);
    while (!t.empty() && json_space(t.back())) t.remove_suffix(1);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"' && plain_ascii(t.substr(1, t.size() - 2)))
        return std::string(t.substr(1, t.size() - 2));
    auto doc = decode_cache_json(stored);
    if (!doc.ok()) return std::move(doc).error();
    if (!doc.value().is_string())
        return QELTError::other(std::string("Deserialization error: invalid type: ") + doc.value().type_name() +
                                ", expected a string");
    return std::move(doc.value().get_ref<std::string&>());
}

QELTCacheManager::QELTCacheManager(std::shared_ptr<QELTCache> backend)
    : backend_(std::move(backend)), events_(std::make_shared<QELTCacheEventChannel>()) {}

QELTResult<std::optional<std::string>> QELTCacheManager::get_stored(std::string_view key) {
    log(facade::Level::Debug, [&] { return "Getting cache key: " + std::string(key); });
    auto r = backend_->get(key);
    if (!r.ok()) return r;
    if (!r.value())
        log(facade::Level::Debug, [&] { return "Cache miss for key: " + std::string(key); });
    else
        log(facade::Level::Debug, [&] { return "Cache hit for key: " + std::string(key); });
    return r;
}

void QELTCacheManager::log_setting(std::string_view key, std::optional<std::uint64_t> ttl_seconds) {
    log(facade::Level::Debug,
        [&] { return "Setting cache key: " + std::string(key) + " with TTL: " + ttl_text(ttl_seconds); });
}

QELTStatus QELTCacheManager::set_stored(std::string_view key, std::string json_text,
                                        std::optional<std::uint64_t> ttl_seconds) {
    auto r = backend_->set(key, std::move(json_text), ttl_seconds);
    if (r.ok())
        log(facade::Level::Debug, [&] { return "Successfully set cache key: " + std::string(key); });
    else
        log(facade::Level::Error,
            [&] { return "Failed to set cache key " + std::string(key) + ": " + r.error().fmt(); });
    publish_event(QELTCacheEvent::invalidate(std::string(key)));
    return r;
}

QELTResult<bool> QELTCacheManager::remove(std::string_view key) {
    log(facade::Level::Debug, [&] { return "Deleting cache key: " + std::string(key); });
    auto r = backend_->remove(key);
    if (!r.ok())
        log(facade::Level::Error,
            [&] { return "Failed to delete cache key " + std::string(key) + ": " + r.error().fmt(); });
    else if (r.value())
        log(facade::Level::Debug, [&] { return "Successfully deleted cache key: " + std::string(key); });
    else
        log(facade::Level::Debug, [&] { return "Cache key not found for deletion: " + std::string(key); });
    publish_event(QELTCacheEvent::invalidate(std::string(key)));
    return r;
}

bool QELTCacheManager::exists(std::string_view key) { return backend_->exists(key); }

QELTStatus QELTCacheManager::clear() {
    log(facade::Level::Info, [] { return std::string("Clearing all cache entries"); });
    auto r = backend_->clear();
    if (r.ok())
        log(facade::Level::Info, [] { return std::string("Successfully cleared all cache entries"); });
    else
        log(facade::Level::Error, [&] { return "Failed to clear cache: " + r.error().fmt(); });
    publish_event(QELTCacheEvent::clear());
    return r;
}

QELTCacheStats QELTCacheManager::stats() {
    const QELTCacheStats s = backend_->stats();
    log(facade::Level::Info, [&] {
        return "Cache Statistics: hits=" + std::to_string(s.hits) + ", misses=" + std::to_string(s.misses) +
               ", entries=" + std::to_string(s.entries) + ", hit_rate=" + fixed_decimals(s.avg_hit_rate * 100.0, 2) +
               "%";
    });
    // Saturating: a wrapped total would hide the warning.
    const std::uint64_t total = s.misses > std::numeric_limits<std::uint64_t>::max() - s.hits
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : s.hits + s.misses;
    if (total > 100) {
        const double rate = static_cast<double>(s.hits) / static_cast<double>(total);
        if (rate < 0.5)
            log(facade::Level::Warn, [&] {
                return "Warning: Low cache hit rate (" + fixed_decimals(rate * 100.0, 2) + "%) with " +
                       std::to_string(total) + " total operations";
            });
    }
    return s;
}

QELTResult<std::size_t> QELTCacheManager::cleanup_expired() {
    auto r = backend_->cleanup_expired();
    if (r.ok() && r.value() > 0)
        log(facade::Level::Info,
            [&] { return "Cleanup completed: " + std::to_string(r.value()) + " expired entries removed"; });
    return r;
}

void QELTCacheManager::publish_event(QELTCacheEvent event) {
    log(facade::Level::Info, [&] { return "Publishing cache event: " + event.description(); });
    events_->send(std::move(event));
}

}  // namespace qelt
