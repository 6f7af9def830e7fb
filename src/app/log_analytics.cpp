#include "app/log_analytics.hpp"

#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "config/config.hpp"
#include "config/config_manager.hpp"
#include "context/service_context.hpp"
#include "fs/file_system.hpp"
#include "log/log_config.hpp"
#include "log/logger.hpp"

namespace qelt {

namespace {

constexpr std::string_view kStateContext = "analytics state";

QELTError poisoned() { return QELTError::other("analytics state poisoned"); }

void bump(std::map<std::string, std::uint64_t>& counts, std::string_view key) {
    auto& n = counts[std::string(key)];
    if (n != std::numeric_limits<std::uint64_t>::max()) ++n;
}

}  // namespace

void AnalyticsState::count(const QELTHookEvent& event) {
    if (total_events != std::numeric_limits<std::uint64_t>::max()) ++total_events;
    bump(per_kind, hook_kind_name(event.kind));
    if (event.phase) bump(per_phase, module_phase_name(*event.phase));
    if (event.module) bump(per_module, *event.module);
}

QELTLogAnalyticsModule::QELTLogAnalyticsModule(Clock clock)
    : state_(std::make_shared<State>()), clock_(std::move(clock)) {}

QELTStatus QELTLogAnalyticsModule::init(QELTServiceContext& context) {
    enabled_ = context.config().config().get_bool("analytics.enabled").value_or(true);
    if (!enabled_) return {};

    registration_.once(context.hooks_shared(), [this](QELTHookBus& hooks) {
        for (QELTHookKind kind : kAllHookKinds) {
            std::string identifier = "qel.analytics.";
            identifier += hook_kind_name(kind);
            hooks.register_handler(
                kind, std::move(identifier),
                [state = state_](const QELTServiceContext&, const QELTHookEvent& event) -> QELTStatus {
                    auto guard = state->write_safe(kStateContext);
                    if (!guard) return poisoned();
                    (*guard)->count(event);
                    return {};
                });
        }
    });
    return {};
}

QELTResult<std::string> QELTLogAnalyticsModule::render_summary(const AnalyticsState& state, std::uint64_t timestamp) {
    // The default JSON object keeps its members sorted by key, at every level.
    nlohmann::json summary = nlohmann::json::object();
    summary["timestamp"] = timestamp;
    summary["total_events"] = state.total_events;
    auto counts = [](const std::map<std::string, std::uint64_t>& m) {
        nlohmann::json obj = nlohmann::json::object();
        for (const auto& [name, n] : m) obj[name] = n;
        return obj;
    };
    summary["per_kind"] = counts(state.per_kind);
    summary["per_phase"] = counts(state.per_phase);
    summary["per_module"] = counts(state.per_module);
    try {
        return summary.dump(2);
    } catch (const std::exception& e) {
        // Module names that are not valid UTF-8 cannot be written as JSON.
        return QELTError::other(std::string("json serialize failed: ") + e.what());
    }
}

QELTStatus QELTLogAnalyticsModule::after_shutdown(QELTServiceContext& context) {
    if (!enabled_) return {};
    auto now = wall_now(clock_);
    QELTResult<std::string> text = std::string();
    {
        auto guard = state_->read_safe(kStateContext);
        if (!guard) return poisoned();
        text = render_summary(**guard, since_epoch_clamped<std::chrono::seconds>(now));
    }
    if (!text.ok()) return std::move(text).error();

    const QELTFileSystem& fs = context.fs();
    auto path = fs.category_dir("observability") / "lifecycle_analytics.json";
    if (auto written = fs.atomic_write_text(path, *text); !written) return written;
    (void)context.logger().log_message(QELTLogLevel::Info, "QELT.LogAnalytics", "summary_path=" + path.string());
    return {};
}

}  // namespace qelt
