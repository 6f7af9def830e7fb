// Span records, their kind and status vocabularies, and the per-thread trace
// context that the tracer reads and replaces.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/uuid.hpp"

namespace qelt {

using QELTTraceId = std::string;
using QELTSpanId = std::string;

// Microseconds since the Unix epoch; a time before the epoch reads as 0.
std::uint64_t micros_since_epoch(std::chrono::system_clock::time_point tp);
std::uint64_t now_micros();

enum class QELTSpanKind : std::uint8_t { Server, Client, Producer, Consumer, Internal };

// Exact, case-sensitive; anything unknown is Internal.
QELTSpanKind span_kind_from_text(std::string_view text);
const char* span_kind_text(QELTSpanKind kind);

struct QELTSpanStatus {
    enum class Code : std::uint8_t { Ok, Error, Unset };
    Code code = Code::Unset;
    std::string message;  // only for Error

    static QELTSpanStatus ok() { return {Code::Ok, {}}; }
    static QELTSpanStatus error(std::string message) { return {Code::Error, std::move(message)}; }
    static QELTSpanStatus unset() { return {Code::Unset, {}}; }

    bool operator==(const QELTSpanStatus&) const = default;
};

// "Ok" -> Ok, "Error" -> Error("Python error"), anything else -> Unset.
QELTSpanStatus span_status_from_text(std::string_view text);
// "Ok", "Unset" or Error("<message>") with the message debug-quoted.
std::string span_status_text(const QELTSpanStatus& status);

using QELTAttributes = std::map<std::string, std::string>;

struct QELTSpanEvent {
    std::string name;
    std::uint64_t timestamp = 0;
    QELTAttributes attributes;
};

struct QELTSpan {
    QELTTraceId trace_id;
    QELTSpanId span_id;
    std::optional<QELTSpanId> parent_span_id;
    std::string name;
    QELTSpanKind kind = QELTSpanKind::Internal;
    std::uint64_t start_time = 0;
    std::optional<std::uint64_t> end_time;
    QELTAttributes attributes;
    std::vector<QELTSpanEvent> events;
    QELTSpanStatus status;

    // An open span with a new id, no end time, no attributes or events, status Unset.
    static QELTSpan create(QELTTraceId trace_id, std::optional<QELTSpanId> parent_span_id, std::string name,
                           QELTSpanKind kind, std::uint64_t start_time = now_micros());
};

struct QELTTracingContext {
    std::optional<QELTTraceId> trace_id;
    std::optional<QELTSpanId> span_id;
    std::map<std::string, std::string> baggage;

    // A copy of the calling thread's context; none until one was set on this thread.
    static std::optional<QELTTracingContext> current();
    // Replaces the calling thread's context with a copy of `context`.
    static void set_as_current(const QELTTracingContext& context);

    // Same trace and baggage, `span_id` as the span new spans become children of.
    QELTTracingContext new_child(QELTSpanId span_id) const;

    bool operator==(const QELTTracingContext&) const = default;
};

}  // namespace qelt
