// Captures what the logging facade receives while the object lives.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log_facade.hpp"

namespace qelt::test {

class CaptureLog {
public:
    struct Record {
        facade::Level level;
        std::string target;
        std::string message;
    };

    CaptureLog() {
        facade::set_sink([this](facade::Level level, std::string_view target, std::string_view message) {
            std::lock_guard lk(mutex_);
            records_.push_back({level, std::string(target), std::string(message)});
        });
    }
    ~CaptureLog() { facade::set_sink({}); }
    CaptureLog(const CaptureLog&) = delete;
    CaptureLog& operator=(const CaptureLog&) = delete;

    std::vector<Record> records() const {
        std::lock_guard lk(mutex_);
        return records_;
    }
    bool has(std::string_view target, facade::Level level, std::string_view message) const {
        std::lock_guard lk(mutex_);
        for (const auto& r : records_)
            if (r.target == target && r.level == level && r.message == message) return true;
        return false;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& r : records()) out.push_back(r.message);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

}  // namespace qelt::test
