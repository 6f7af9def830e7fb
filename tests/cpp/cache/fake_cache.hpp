// A backend with a plain map, a call log and a failure switch per operation,
// for the error paths that the in-process backend never takes.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cache/cache.hpp"

namespace qelt::test {

class FakeCache : public QELTCache {
public:
    std::map<std::string, std::string> values;
    std::vector<std::string> calls;      // "get k", "set k v", "delete k", "keys", ...
    std::set<std::string> failing;       // operation names that fail
    std::set<std::string> failing_keys;  // keys whose get/set/delete fail
    QELTCacheStats figures;
    std::size_t expired_count = 0;

    static QELTError failure(const std::string& op) { return QELTError::other("fake " + op + " failure"); }

    bool fails(const std::string& op, std::string_view key = {}) const {
        return failing.count(op) || (!key.empty() && failing_keys.count(std::string(key)));
    }

    QELTResult<std::optional<std::string>> get(std::string_view key) override {
        calls.push_back("get " + std::string(key));
        if (fails("get", key)) return failure("get");
        auto it = values.find(std::string(key));
        if (it == values.end()) return std::optional<std::string>{};
        return std::optional<std::string>(it->second);
    }
    QELTStatus set(std::string_view key, std::string value, std::optional<std::uint64_t> ttl) override {
        calls.push_back("set " + std::string(key) + " " + value + (ttl ? " ttl=" + std::to_string(*ttl) : ""));
        if (fails("set", key)) return failure("set");
        values[std::string(key)] = std::move(value);
        return {};
    }
    QELTResult<bool> remove(std::string_view key) override {
        calls.push_back("delete " + std::string(key));
        if (fails("delete", key)) return failure("delete");
        return values.erase(std::string(key)) > 0;
    }
    QELTStatus clear() override {
        calls.push_back("clear");
        if (fails("clear")) return failure("clear");
        values.clear();
        return {};
    }
    QELTCacheStats stats() override {
        calls.push_back("stats");
        return figures;
    }
    QELTResult<std::size_t> cleanup_expired() override {
        calls.push_back("cleanup_expired");
        if (fails("cleanup_expired")) return failure("cleanup_expired");
        return expired_count;
    }
    bool exists(std::string_view key) override {
        calls.push_back("exists " + std::string(key));
        return values.count(std::string(key)) > 0;
    }
    QELTResult<std::vector<std::string>> keys() override {
        calls.push_back("keys");
        if (fails("keys")) return failure("keys");
        std::vector<std::string> out;
        for (const auto& [k, v] : values) out.push_back(k);
        return out;
    }
};

// Every key of a cache, sorted.
inline std::vector<std::string> sorted_keys(QELTCache& c) {
    auto k = c.keys().value();
    std::sort(k.begin(), k.end());
    return k;
}

}  // namespace qelt::test
