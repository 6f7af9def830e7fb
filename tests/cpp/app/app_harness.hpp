// A real service context in a temporary folder, a recording hook handler and
// the log file read back once every logger handle is gone.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_runtime.hpp"
#include "config/config_manager.hpp"
#include "context/service_context.hpp"
#include "fs/file_system.hpp"
#include "hooks/hook_bus.hpp"
#include "log/log_config.hpp"
#include "log/logger.hpp"
#include "support/temp_dir.hpp"

namespace qelt::testing {

namespace fs = std::filesystem;

using ::qelt::test::TempDir;

using ::qelt::test::read_file;

// "Kind" for a stage emission, "Kind(module,phase)" for a module's.
inline std::string event_text(const QELTHookEvent& e) {
    std::string s(hook_kind_name(e.kind));
    if (e.module || e.phase) {
        s += "(" + (e.module ? *e.module : std::string("-")) + "," + std::string(module_phase_name(e.phase)) + ")";
    }
    return s;
}

class AppHarness {
public:
    // `config_json`, when given, is loaded as the application's configuration.
    explicit AppHarness(const std::string& config_json = "") {
        QELTFileSystem files(dir_.path(), dir_.path() / ".qel");
        QELTConfigManager manager;
        if (!config_json.empty()) {
            auto file = dir_.path() / "qel.json";
            std::ofstream(file) << config_json;
            manager.add_file_source(file);
            EXPECT_TRUE(manager.load().ok());
        }
        auto logger = QELTLogger::create(QELTLogConfig{}, files);
        EXPECT_TRUE(logger.ok());
        context_.emplace(QELTServiceContext::new_with(files, std::move(*logger), std::move(manager), QELTHookBus()));
    }

    QELTServiceContext& context() { return *context_; }
    const fs::path& root() const { return dir_.path(); }
    fs::path summary_path() const { return dir_.path() / ".qel" / "observability" / "lifecycle_analytics.json"; }

    // Records every emission of every kind, from now on.
    std::shared_ptr<std::vector<std::string>> record() {
        auto seen = std::make_shared<std::vector<std::string>>();
        for (QELTHookKind kind : kAllHookKinds) {
            context_->hooks().register_handler(kind, "test.record",
                                               [seen](const QELTServiceContext&, const QELTHookEvent& e) {
                                                   seen->push_back(event_text(e));
                                                   return QELTStatus{};
                                               });
        }
        return seen;
    }

    QELTAppRuntime& make_runtime(std::vector<ModuleSlot> modules) {
        runtime_.emplace(*context_, std::move(modules));
        return *runtime_;
    }

    // One run as Python's `run` does it.
    QELTStatus run() {
        auto outcome = runtime_->run_once();
        EXPECT_TRUE(outcome.ok()) << outcome.failure();
        return outcome.ok() ? std::move(outcome.value()) : QELTStatus(QELTError::other(outcome.failure()));
    }

    // Drops the runtime and the context; the logger's last handle goes with
    // them and makes its final flush. Returns the log file's lines.
    std::vector<std::string> finish_and_read_log() {
        runtime_.reset();
        context_.reset();
        std::vector<std::string> lines;
        std::istringstream in(read_file(dir_.path() / ".qel" / "logs" / "qel.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    TempDir dir_;
    std::optional<QELTServiceContext> context_;
    std::optional<QELTAppRuntime> runtime_;
};

// The quoted messages of the log lines with one level and target.
inline std::vector<std::string> messages(const std::vector<std::string>& lines, const std::string& level,
                                         const std::string& target) {
    std::vector<std::string> out;
    const std::string head = " [" + level + "] " + target + " event=" + target + " - \"";
    for (const auto& line : lines) {
        auto at = line.find(head);
        if (at == std::string::npos) continue;
        auto start = at + head.size();
        auto end = line.find("\" ctx={", start);
        out.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    }
    return out;
}

}  // namespace qelt::testing
