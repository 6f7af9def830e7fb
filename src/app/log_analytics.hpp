// Built-in module that counts the hook emissions by kind, phase and module
// and, at the end of its shutdown, writes the counts as a JSON summary
// (observability/lifecycle_analytics.json under the application-data root).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "app/bus_registration.hpp"
#include "app/module.hpp"
#include "core/clock.hpp"
#include "core/lock.hpp"
#include "hooks/hook_bus.hpp"

namespace qelt {

struct AnalyticsState {
    std::uint64_t total_events = 0;  // saturates
    std::map<std::string, std::uint64_t> per_kind;
    std::map<std::string, std::uint64_t> per_phase;   // events without a phase add nothing
    std::map<std::string, std::uint64_t> per_module;  // events without a module add nothing

    void count(const QELTHookEvent& event);
};

class QELTLogAnalyticsModule final : public ServiceModule {
public:
    using Clock = WallClock;
    using State = RwLock<AnalyticsState>;

    // `clock` replaces the system clock for the summary's timestamp (tests).
    explicit QELTLogAnalyticsModule(Clock clock = {});

    std::string_view name() const override { return "QELT.LogAnalytics"; }
    bool is_critical() const override { return false; }

    // Reads `analytics.enabled` (absent or not a flag word: enabled); when
    // enabled, registers one counting handler per hook kind under
    // "qel.analytics.<kind>", once per bus: a second run of the same
    // application keeps counting into the same state without counting twice.
    QELTStatus init(QELTServiceContext& context) override;

    // When enabled, writes the totals counted so far.
    QELTStatus after_shutdown(QELTServiceContext& context) override;

    bool enabled() const { return enabled_; }
    // Shared with the counting handlers.
    const std::shared_ptr<State>& state() const { return state_; }

    // The summary text: sorted members, two-space indent, no final line end.
    static QELTResult<std::string> render_summary(const AnalyticsState& state, std::uint64_t timestamp);

private:
    std::shared_ptr<State> state_;
    bool enabled_ = true;
    Clock clock_;
    QELTBusRegistration registration_;
};

}  // namespace qelt
