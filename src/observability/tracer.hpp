// In-memory tracer: sampled traces, spans opened under the calling thread's
// context, annotated while open and kept after they end.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/lock.hpp"
#include "observability/span.hpp"

namespace qelt {

enum class SamplingStrategy : std::uint8_t { Probabilistic, HashBased, Adaptive };

// Replaceable sources of time and randomness, so tests can fix both.
struct QELTTracerSeams {
    WallClock clock;
    // Uniform 64-bit values; empty: a generator private to the calling thread.
    std::function<std::uint64_t()> random;
};

// "ThreadId(<n>)", n a positive number unique to the calling thread.
std::string thread_id_text();

// The Adaptive strategy's rate for a base rate and an average open-span count.
double adaptive_effective_rate(double rate, double average_open_spans);

class QELTTracer {
public:
    using TraceMap = std::unordered_map<QELTTraceId, std::vector<QELTSpan>>;
    using SpanMap = std::unordered_map<QELTSpanId, QELTSpan>;
    using Window = std::deque<std::uint64_t>;

    static constexpr std::size_t kWindowSize = 100;

    explicit QELTTracer(double sampling_rate);
    QELTTracer(double sampling_rate, SamplingStrategy strategy, QELTTracerSeams seams = {});

    // The new trace id, or none when the trace is not recorded.
    std::optional<QELTTraceId> start_trace(std::string name);
    // A span under the calling thread's context, or none without a recorded trace there.
    std::optional<QELTSpanId> start_span_from_context(std::string name, std::string_view kind);
    // Ends an open span (an unknown id is no error); fails only on a broken lock.
    QELTStatus end_span(std::string_view span_id, std::string_view status);

    QELTStatus span_set_attribute_impl(std::string_view span_id, std::string key, std::string value);
    QELTStatus span_add_event_impl(std::string_view span_id, std::string name, QELTAttributes attributes);
    // Applies `change` to the open span under the active-spans write lock.
    QELTStatus span_mut(std::string_view span_id, const std::function<void(QELTSpan&)>& change);

    // A copy of every recorded trace with its completed spans; empty on a broken lock.
    TraceMap export_traces() const;
    std::uint64_t active_trace_count() const;
    std::uint64_t active_span_count() const;

    double sampling_rate() const { return sampling_rate_; }
    SamplingStrategy strategy() const { return strategy_; }

    // The shared containers, for inspection (the window's content, broken-lock paths).
    RwLock<TraceMap>& traces_lock() const { return *traces_; }
    RwLock<SpanMap>& active_spans_lock() const { return *active_spans_; }
    RwLock<Window>& adaptive_window_lock() const { return *adaptive_window_; }

private:
    enum class Decision { Record, Skip, LockFailed };

    Decision decide();
    std::uint64_t now() const;
    std::uint64_t draw() const;

    SamplingStrategy strategy_;
    double sampling_rate_;
    std::shared_ptr<RwLock<TraceMap>> traces_;
    std::shared_ptr<RwLock<SpanMap>> active_spans_;
    std::shared_ptr<RwLock<Window>> adaptive_window_;
    std::size_t window_size_ = kWindowSize;
    QELTTracerSeams seams_;
};

}  // namespace qelt
