// Observability: settings, module and data records, the metrics registry and
// the tracer.
#include "observability/observability.hpp"
#include "py/toolkit.hpp"

namespace qelt::py {
namespace {

// ---- QELTObservabilityConfig

void set_rate(QELTObservabilityConfig& c, double v) {
    auto r = c.set_tracing_sampling_rate(v);
    if (!r.ok()) raise(PyExc_ValueError, r.error().text());
}

// ---- QELTObservabilityModule, QELTObservabilityData

// ---- QELTMetricsRegistry

// ---- QELTTracer

void end_span(QELTTracer& t, std::string span_id, std::string status) {
    unwrap(t.end_span(span_id, status), "Failed to end span: ");
}
void set_attribute(QELTTracer& t, std::string span_id, std::string key, std::string value) {
    unwrap(t.span_set_attribute_impl(span_id, std::move(key), std::move(value)), "Failed to set attribute: ");
}
void add_event(QELTTracer& t, std::string span_id, std::string name, QELTAttributes attributes) {
    unwrap(t.span_add_event_impl(span_id, std::move(name), std::move(attributes)), "Failed to add event: ");
}

void set_item(PyObject* dict, const char* key, PyObject* value /* stolen */) {
    Ref v(value);
    check(PyDict_SetItemString(dict, key, v.get()));
}

// A completed span as a dict, keys in their fixed order.
PyObject* span_dict(const QELTSpan& s) {
    Ref d(check(PyDict_New()));
    set_item(d.get(), "trace_id", to_py(s.trace_id));
    set_item(d.get(), "span_id", to_py(s.span_id));
    if (s.parent_span_id) set_item(d.get(), "parent_span_id", to_py(*s.parent_span_id));
    set_item(d.get(), "name", to_py(s.name));
    set_item(d.get(), "kind", str_lossy(span_kind_text(s.kind)));
    set_item(d.get(), "start_time", to_py(s.start_time));
    set_item(d.get(), "end_time", to_py(s.end_time));
    set_item(d.get(), "attributes", to_py(s.attributes));
    set_item(d.get(), "events", to_py(static_cast<std::uint64_t>(s.events.size())));
    set_item(d.get(), "status", str_lossy(span_status_text(s.status)));
    return d.release();
}

PyObject* export_traces(const QELTTracer& t) {
    // Copy out first: no tracer lock is held while Python objects are built.
    const QELTTracer::TraceMap traces = t.export_traces();
    Ref out(check(PyDict_New()));
    for (const auto& [trace_id, spans] : traces) {
        Ref list(check(PyList_New(static_cast<Py_ssize_t>(spans.size()))));
        for (std::size_t i = 0; i < spans.size(); ++i)
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), span_dict(spans[i]));
        Ref key(to_py(trace_id));
        check(PyDict_SetItem(out.get(), key.get(), list.get()));
    }
    return out.release();
}

// ---- docs

constexpr const char* kConfigDoc =
    "QELTObservabilityConfig()\n--\n\n"
    "Configuration for the observability module.\n\n"
    "Holds the tracing switch, sampling rate and strategy, the metrics switch and the metrics window "
    "and bucket lengths in seconds.";

constexpr const char* kModuleDoc =
    "Main observability module for QELT.\n\n"
    "Holds an observability configuration with an optional tracer and an optional metrics registry.";

constexpr const char* kDataDoc =
    "QELTObservabilityData(metrics, active_traces, active_spans)\n--\n\n"
    "Exported observability data structure.\n\n"
    "Observability data for export: metrics in the Prometheus format, and information about active "
    "traces and spans.";

void define(TypeRegistry& reg) {
    reg.add(Class<QELTObservabilityModule>("QELTObservabilityModule", kModuleDoc)
                .method<&QELTObservabilityModule::get_metrics>("get_metrics($self)\n--\n\n")
                .finish());

    reg.add(
        Class<QELTObservabilityConfig>("QELTObservabilityConfig", kConfigDoc)
            .init<>()
            .getter<&QELTObservabilityConfig::tracing_enabled>(
                "get_tracing_enabled($self)\n--\n\nGet tracing enabled flag from Python")
            .setter<&QELTObservabilityConfig::tracing_enabled>(
                "set_tracing_enabled($self, tracing_enabled)\n--\n\nSet tracing enabled flag from Python")
            .getter<&QELTObservabilityConfig::metrics_enabled>(
                "get_metrics_enabled($self)\n--\n\nGet metrics enabled flag from Python")
            .setter<&QELTObservabilityConfig::metrics_enabled>(
                "set_metrics_enabled($self, metrics_enabled)\n--\n\nSet metrics enabled flag from Python")
            .getter<&QELTObservabilityConfig::tracing_sampling_rate>(
                "get_tracing_sampling_rate($self)\n--\n\nGet tracing sampling rate from Python")
            .method<&set_rate>(
                "set_tracing_sampling_rate($self, tracing_sampling_rate)\n--\n\nSet tracing sampling rate from Python")
            .getter<&QELTObservabilityConfig::tracing_sampling_strategy>(
                "get_tracing_sampling_strategy($self)\n--\n\nGet tracing sampling strategy from Python")
            .setter<&QELTObservabilityConfig::tracing_sampling_strategy>(
                "set_tracing_sampling_strategy($self, tracing_sampling_strategy)\n--\n\n"
                "Set tracing sampling strategy from Python")
            .getter<&QELTObservabilityConfig::metrics_window_size_secs>(
                "get_metrics_window_size_secs($self)\n--\n\nGet metrics window size in seconds from Python")
            .setter<&QELTObservabilityConfig::metrics_window_size_secs>(
                "set_metrics_window_size_secs($self, metrics_window_size_secs)\n--\n\n"
                "Set metrics window size in seconds from Python")
            .getter<&QELTObservabilityConfig::metrics_bucket_size_secs>(
                "get_metrics_bucket_size_secs($self)\n--\n\nGet metrics bucket size in seconds from Python")
            .setter<&QELTObservabilityConfig::metrics_bucket_size_secs>(
                "set_metrics_bucket_size_secs($self, metrics_bucket_size_secs)\n--\n\n"
                "Set metrics bucket size in seconds from Python")
            .finish());

    reg.add(Class<QELTMetricsRegistry>("QELTMetricsRegistry",
                                       "QELTMetricsRegistry()\n--\n\nMetrics registry to manage multiple metrics")
                .init<>()
                .method<&QELTMetricsRegistry::get_metric_count>(
                    "get_metric_count($self)\n--\n\nGet metric count from Python")
                .method<&QELTMetricsRegistry::get_metric_value>(
                    "get_metric_value($self, name)\n--\n\nGet a metric's current value by name from "
                    "Python")
                .method<&QELTMetricsRegistry::get_all_metric_names>(
                    "get_all_metric_names($self)\n--\n\nGet all metric names from Python")
                .method<&QELTMetricsRegistry::export_prometheus>(
                    "export_prometheus($self)\n--\n\nExport metrics in Prometheus format from "
                    "Python")
                .finish());

    reg.add(
        Class<QELTTracer>("QELTTracer", "QELTTracer(sampling_rate)\n--\n\nDistributed tracer")
            .init<double>()
            .method<&QELTTracer::start_trace>("start_trace($self, name)\n--\n\nStart a new trace from Python")
            .method<&QELTTracer::start_span_from_context>("start_span_from_context($self, name, kind)\n--\n\n"
                                                          "Start a new span from Python using current context")
            .method<&end_span>("end_span($self, span_id, status)\n--\n\nEnd a span from Python")
            .method<&set_attribute>("span_set_attribute($self, span_id, key, value)\n--\n\nSet span attribute from "
                                    "Python")
            .method<&add_event>("span_add_event($self, span_id, name, attributes)\n--\n\nAdd span event from Python")
            .method<&export_traces>("export_traces($self)\n--\n\nExport traces from Python")
            .method<&QELTTracer::active_trace_count>(
                "active_trace_count($self)\n--\n\nGet active trace count from Python")
            .method<&QELTTracer::active_span_count>("active_span_count($self)\n--\n\nGet active span count from Python")
            .finish());

    reg.add(Enum<QELTMetricType>("QELTMetricType", "Metric types supported")
                .value("Counter", QELTMetricType::Counter)
                .value("Gauge", QELTMetricType::Gauge)
                .value("Histogram", QELTMetricType::Histogram)
                .value("Summary", QELTMetricType::Summary)
                .finish());
    reg.add(Class<QELTMetricConfig>("QELTMetricConfig", "Metric configuration").finish());
    reg.add(Class<QELTMetricSample>("QELTMetricSample", "A single metric sample").finish());
    reg.add(Class<QELTMetric>("QELTMetric", "A single metric with sliding window aggregation").finish());

    reg.add(Class<QELTObservabilityData>("QELTObservabilityData", kDataDoc)
                .init<std::string, std::uint64_t, std::uint64_t>()
                .getter<&QELTObservabilityData::metrics>("get_metrics($self)\n--\n\nGet metrics data from Python")
                .getter<&QELTObservabilityData::active_traces>(
                    "get_active_traces($self)\n--\n\nGet active traces count from Python")
                .getter<&QELTObservabilityData::active_spans>(
                    "get_active_spans($self)\n--\n\nGet active spans count from Python")
                .finish());
}

}  // namespace

QELT_PY_AREA(observability, 60, define);

}  // namespace qelt::py
