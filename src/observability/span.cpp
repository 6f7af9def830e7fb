#include "observability/span.hpp"

#include "core/clock.hpp"
#include "core/error.hpp"

namespace qelt {

namespace {
// One slot per thread, shared by every tracer on that thread.
thread_local std::optional<QELTTracingContext> CURRENTONTEXT;
}  // namespace

std::uint64_t micros_since_epoch(std::chrono::system_clock::time_point tp) {
    return since_epoch_clamped<std::chrono::microseconds>(tp);
}

std::uint64_t now_micros() { return micros_since_epoch(std::chrono::system_clock::now()); }

QELTSpanKind span_kind_from_text(std::string_view text) {
    if (text == "Server") return QELTSpanKind::Server;
    if (text == "Client") return QELTSpanKind::Client;
    if (text == "Producer") return QELTSpanKind::Producer;
    if (text == "Consumer") return QELTSpanKind::Consumer;
    return QELTSpanKind::Internal;
}

const char* span_kind_text(QELTSpanKind kind) {
    switch (kind) {
        case QELTSpanKind::Server:
            return "Server";
        case QELTSpanKind::Client:
            return "Client";
        case QELTSpanKind::Producer:
            return "Producer";
        case QELTSpanKind::Consumer:
            return "Consumer";
        case QELTSpanKind::Internal:
            break;
    }
    return "Internal";
}

QELTSpanStatus span_status_from_text(std::string_view text) {
    if (text == "Ok") return QELTSpanStatus::ok();
    if (text == "Error") return QELTSpanStatus::error("Python error");
    return QELTSpanStatus::unset();
}

std::string span_status_text(const QELTSpanStatus& status) {
    switch (status.code) {
        case QELTSpanStatus::Code::Ok:
            return "Ok";
        case QELTSpanStatus::Code::Error:
            return "Error(" + debug_quote(status.message) + ")";
        case QELTSpanStatus::Code::Unset:
            break;
    }
    return "Unset";
}

QELTSpan QELTSpan::create(QELTTraceId trace_id, std::optional<QELTSpanId> parent_span_id, std::string name,
                          QELTSpanKind kind, std::uint64_t start_time) {
    QELTSpan span;
    span.trace_id = std::move(trace_id);
    span.span_id = new_uuid_v4();
    span.parent_span_id = std::move(parent_span_id);
    span.name = std::move(name);
    span.kind = kind;
    span.start_time = start_time;
    return span;
}

std::optional<QELTTracingContext> QELTTracingContext::current() { return CURRENTONTEXT; }

void QELTTracingContext::set_as_current(const QELTTracingContext& context) { CURRENTONTEXT = context; }

QELTTracingContext QELTTracingContext::new_child(QELTSpanId child_span_id) const {
    return QELTTracingContext{trace_id, std::move(child_span_id), baggage};
}

}  // namespace qelt
