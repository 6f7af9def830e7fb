#include "observability/tracer.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "core/uuid.hpp"

namespace qelt {

namespace {

std::uint64_t thread_number() {
    static std::atomic<std::uint64_t> next{1};
    thread_local const std::uint64_t number = next.fetch_add(1, std::memory_order_relaxed);
    return number;
}

// The top 53 bits as a uniform number in [0, 1).
double unit_interval(std::uint64_t v) { return static_cast<double>(v >> 11) * 0x1.0p-53; }

}  // namespace

std::string thread_id_text() { return "ThreadId(" + std::to_string(thread_number()) + ")"; }

double adaptive_effective_rate(double rate, double average_open_spans) {
    double e = rate * ((100.0 - average_open_spans) / 100.0 + 1.0);
    if (std::isnan(e)) return e;  // a NaN rate must fail the draw, not clamp to the floor
    e = std::max(0.01, e);
    return std::min(1.0, e);
}

QELTTracer::QELTTracer(double sampling_rate) : QELTTracer(sampling_rate, SamplingStrategy::Probabilistic) {}

QELTTracer::QELTTracer(double sampling_rate, SamplingStrategy strategy, QELTTracerSeams seams)
    : strategy_(strategy),
      sampling_rate_(sampling_rate),
      traces_(std::make_shared<RwLock<TraceMap>>()),
      active_spans_(std::make_shared<RwLock<SpanMap>>()),
      adaptive_window_(std::make_shared<RwLock<Window>>()),
      seams_(std::move(seams)) {
    // A NaN rate passes both tests and stays NaN: it then never samples.
    if (sampling_rate_ < 0.0) sampling_rate_ = 0.0;
    if (sampling_rate_ > 1.0) sampling_rate_ = 1.0;
}

std::uint64_t QELTTracer::now() const { return micros_since_epoch(wall_now(seams_.clock)); }

std::uint64_t QELTTracer::draw() const { return seams_.random ? seams_.random() : random_u64(); }

QELTTracer::Decision QELTTracer::decide() {
    const double r = sampling_rate_;
    if (r >= 1.0) return Decision::Record;
    if (r <= 0.0) return Decision::Skip;
    switch (strategy_) {
        case SamplingStrategy::Probabilistic:
            return r > unit_interval(draw()) ? Decision::Record : Decision::Skip;
        case SamplingStrategy::HashBased: {
            const std::uint64_t ns = since_epoch_clamped<std::chrono::nanoseconds>(wall_now(seams_.clock));
            std::uint64_t h = 0;
            for (unsigned char b : thread_id_text()) h = h * 31 + b;
            const std::uint64_t x = (h + ns) * 0x517cc1b727220a95ULL;
            return r > static_cast<double>(x) * 0x1.0p-64 ? Decision::Record : Decision::Skip;
        }
        case SamplingStrategy::Adaptive: {
            std::uint64_t open = 0;
            if (auto spans = active_spans_->read_safe("active spans for sampling")) open = (*spans)->size();
            double u = 0.0;
            double avg = 0.0;
            {
                auto window = adaptive_window_->write_safe("adaptive window for sampling");
                if (!window) return Decision::LockFailed;
                auto& w = **window;
                w.push_back(open);
                if (w.size() > window_size_) w.pop_front();
                double sum = 0.0;
                for (auto n : w) sum += static_cast<double>(n);
                avg = sum / static_cast<double>(w.size());
                u = unit_interval(draw());
            }
            return adaptive_effective_rate(r, avg) > u ? Decision::Record : Decision::Skip;
        }
    }
    return Decision::Skip;
}

std::optional<QELTTraceId> QELTTracer::start_trace(std::string name) {
    switch (decide()) {
        case Decision::Record:
            break;
        case Decision::Skip:
            // An unsampled trace must not leave spans to be filed under an earlier, unrelated trace.
            QELTTracingContext::set_as_current(QELTTracingContext{});
            return std::nullopt;
        case Decision::LockFailed:
            return std::nullopt;
    }
    QELTTraceId trace_id = new_uuid_v4();
    QELTSpan root = QELTSpan::create(trace_id, std::nullopt, std::move(name), QELTSpanKind::Server, now());
    QELTSpanId root_id = root.span_id;
    {
        auto spans = active_spans_->write_safe("active spans for new trace");
        if (!spans) return std::nullopt;
        (*spans)->emplace(root_id, std::move(root));
    }
    {
        auto traces = traces_->write_safe("spans for new trace");
        if (!traces) return std::nullopt;
        (*traces)->emplace(trace_id, std::vector<QELTSpan>{});
    }
    QELTTracingContext::set_as_current(QELTTracingContext{trace_id, std::move(root_id), {}});
    return trace_id;
}

std::optional<QELTSpanId> QELTTracer::start_span_from_context(std::string name, std::string_view kind_text) {
    const QELTSpanKind kind = span_kind_from_text(kind_text);
    auto context = QELTTracingContext::current();
    if (!context || !context->trace_id) return std::nullopt;
    auto traces = traces_->read_safe("spans for span check");
    if (!traces) return std::nullopt;
    if (!(*traces)->contains(*context->trace_id)) return std::nullopt;
    QELTSpan span = QELTSpan::create(*context->trace_id, context->span_id, std::move(name), kind, now());
    QELTSpanId span_id = span.span_id;
    {
        auto spans = active_spans_->write_safe("active spans for new span");
        if (!spans) return std::nullopt;
        (*spans)->emplace(span_id, std::move(span));
    }
    QELTTracingContext::set_as_current(context->new_child(span_id));
    return span_id;
}

QELTStatus QELTTracer::end_span(std::string_view span_id, std::string_view status_text) {
    QELTSpanStatus status = span_status_from_text(status_text);
    QELTSpan span;
    {
        auto spans = active_spans_->write_safe("active spans for end span");
        if (!spans) return QELTError::from_lock(spans.error());
        auto it = (*spans)->find(std::string(span_id));
        if (it == (*spans)->end()) return {};
        span = std::move(it->second);
        (*spans)->erase(it);
    }
    span.end_time = now();
    span.status = std::move(status);
    const QELTTraceId trace_id = span.trace_id;
    const std::optional<QELTSpanId> parent = span.parent_span_id;
    {
        auto traces = traces_->write_safe("spans for end span");
        if (!traces) return QELTError::from_lock(traces.error());
        auto it = (*traces)->find(trace_id);
        if (it != (*traces)->end()) it->second.push_back(std::move(span));
    }
    if (!parent) {
        QELTTracingContext::set_as_current(QELTTracingContext{});
        return {};
    }
    auto spans = active_spans_->read_safe("active spans for parent check");
    if (!spans) return QELTError::from_lock(spans.error());
    if ((*spans)->contains(*parent)) QELTTracingContext::set_as_current(QELTTracingContext{trace_id, *parent, {}});
    return {};
}

QELTStatus QELTTracer::span_mut(std::string_view span_id, const std::function<void(QELTSpan&)>& change) {
    auto spans = active_spans_->write_safe("active spans for span_mut");
    if (!spans) return QELTError::from_lock(spans.error());
    auto it = (*spans)->find(std::string(span_id));
    if (it == (*spans)->end()) return QELTError::other("Span not found");
    change(it->second);
    return {};
}

QELTStatus QELTTracer::span_set_attribute_impl(std::string_view span_id, std::string key, std::string value) {
    return span_mut(span_id, [&](QELTSpan& span) { span.attributes[std::move(key)] = std::move(value); });
}

QELTStatus QELTTracer::span_add_event_impl(std::string_view span_id, std::string name, QELTAttributes attributes) {
    return span_mut(span_id, [&](QELTSpan& span) {
        span.events.push_back(QELTSpanEvent{std::move(name), now(), std::move(attributes)});
    });
}

QELTTracer::TraceMap QELTTracer::export_traces() const {
    auto traces = traces_->read_safe("spans for export");
    if (!traces) return {};
    return **traces;
}

std::uint64_t QELTTracer::active_trace_count() const {
    auto traces = traces_->read_safe("spans for count");
    return traces ? (*traces)->size() : 0;
}

std::uint64_t QELTTracer::active_span_count() const {
    auto spans = active_spans_->read_safe("active spans for count");
    return spans ? (*spans)->size() : 0;
}

}  // namespace qelt
