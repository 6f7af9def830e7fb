// Observability: settings, module and data records, the metrics registry and
// the tracer.
#include "observability/observability.hpp"
#include "py/toolkit.hpp"

namespace qelt::py {
namespace {

// ---- QELTObservabilityConfig

QELTObservabilityConfig make_config() { return {}; }

bool get_tracing_enabled(const QELTObservabilityConfig& c) { return c.tracing_enabled; }
void set_tracing_enabled(QELTObservabilityConfig& c, bool v) { c.tracing_enabled = v; }
bool get_metrics_enabled(const QELTObservabilityConfig& c) { return c.metrics_enabled; }
void set_metrics_enabled(QELTObservabilityConfig& c, bool v) { c.metrics_enabled = v; }
double get_rate(const QELTObservabilityConfig& c) { return c.tracing_sampling_rate; }
void set_rate(QELTObservabilityConfig& c, double v) {
    auto r = c.set_tracing_sampling_rate(v);
    if (!r.ok()) raise(PyExc_ValueError, r.error().text());
}
std::string get_strategy(const QELTObservabilityConfig& c) { return c.tracing_sampling_strategy; }
void set_strategy(QELTObservabilityConfig& c, std::string v) { c.tracing_sampling_strategy = std::move(v); }
std::uint64_t get_window(const QELTObservabilityConfig& c) { return c.metrics_window_size_secs; }
void set_window(QELTObservabilityConfig& c, std::uint64_t v) { c.metrics_window_size_secs = v; }
std::uint64_t get_bucket(const QELTObservabilityConfig& c) { return c.metrics_bucket_size_secs; }
void set_bucket(QELTObservabilityConfig& c, std::uint64_t v) { c.metrics_bucket_size_secs = v; }

// ---- QELTObservabilityModule, QELTObservabilityData

std::string module_get_metrics(const QELTObservabilityModule& m) { return m.get_metrics(); }

QELTObservabilityData make_data(std::string metrics, std::uint64_t active_traces, std::uint64_t active_spans) {
    return {std::move(metrics), active_traces, active_spans};
}
std::string data_metrics(const QELTObservabilityData& d) { return d.metrics; }
std::uint64_t data_traces(const QELTObservabilityData& d) { return d.active_traces; }
std::uint64_t data_spans(const QELTObservabilityData& d) { return d.active_spans; }

// ---- QELTMetricsRegistry

QELTMetricsRegistry make_registry() { return {}; }
std::uint64_t metric_count(const QELTMetricsRegistry& r) { return r.get_metric_count(); }
std::optional<double> metric_value(const QELTMetricsRegistry& r, std::string name) { return r.get_metric_value(name); }
std::vector<std::string> metric_names(const QELTMetricsRegistry& r) { return r.get_all_metric_names(); }
std::string export_prometheus(const QELTMetricsRegistry& r) { return r.export_prometheus(); }

// ---- QELTTracer

QELTTracer make_tracer(double sampling_rate) { return QELTTracer(sampling_rate); }

std::optional<std::string> start_trace(QELTTracer& t, std::string name) { return t.start_trace(std::move(name)); }
std::optional<std::string> start_span(QELTTracer& t, std::string name, std::string kind) {
    return t.start_span_from_context(std::move(name), kind);
}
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

std::uint64_t trace_count(const QELTTracer& t) { return t.active_trace_count(); }
std::uint64_t span_count(const QELTTracer& t) { return t.active_span_count(); }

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
    reg.add("QELTObservabilityModule",
            Class<QELTObservabilityModule>("QELTObservabilityModule", kModuleDoc)
                .method<&module_get_metrics>("get_metrics", "get_metrics($self)\n--\n\n")
                .finish());

    reg.add("QELTObservabilityConfig",
            Class<QELTObservabilityConfig>("QELTObservabilityConfig", kConfigDoc)
                .init<&make_config>()
                .method<&get_tracing_enabled>("get_tracing_enabled",
                                              "get_tracing_enabled($self)\n--\n\nGet tracing enabled flag from Python")
                .method<&set_tracing_enabled>(
                    "set_tracing_enabled",
                    "set_tracing_enabled($self, tracing_enabled)\n--\n\nSet tracing enabled flag from Python")
                .method<&get_metrics_enabled>("get_metrics_enabled",
                                              "get_metrics_enabled($self)\n--\n\nGet metrics enabled flag from Python")
                .method<&set_metrics_enabled>(
                    "set_metrics_enabled",
                    "set_metrics_enabled($self, metrics_enabled)\n--\n\nSet metrics enabled flag from Python")
                .method<&get_rate>("get_tracing_sampling_rate",
                                   "get_tracing_sampling_rate($self)\n--\n\nGet tracing sampling rate from Python")
                .method<&set_rate>(
                    "set_tracing_sampling_rate",
                    "set_tracing_sampling_rate($self, tracing_sampling_rate)\n--\n\nSet tracing sampling rate from Python")
                .method<&get_strategy>(
                    "get_tracing_sampling_strategy",
                    "get_tracing_sampling_strategy($self)\n--\n\nGet tracing sampling strategy from Python")
                .method<&set_strategy>("set_tracing_sampling_strategy",
                                       "set_tracing_sampling_strategy($self, tracing_sampling_strategy)\n--\n\n"
                                       "Set tracing sampling strategy from Python")
                .method<&get_window>(
                    "get_metrics_window_size_secs",
                    "get_metrics_window_size_secs($self)\n--\n\nGet metrics window size in seconds from Python")
                .method<&set_window>("set_metrics_window_size_secs",
                                     "set_metrics_window_size_secs($self, metrics_window_size_secs)\n--\n\n"
                                     "Set metrics window size in seconds from Python")
                .method<&get_bucket>(
                    "get_metrics_bucket_size_secs",
                    "get_metrics_bucket_size_secs($self)\n--\n\nGet metrics bucket size in seconds from Python")
                .method<&set_bucket>("set_metrics_bucket_size_secs",
                                     "set_metrics_bucket_size_secs($self, metrics_bucket_size_secs)\n--\n\n"
                                     "Set metrics bucket size in seconds from Python")
                .finish());

    reg.add("QELTMetricsRegistry",
            Class<QELTMetricsRegistry>("QELTMetricsRegistry",
                                       "QELTMetricsRegistry()\n--\n\nMetrics registry to manage multiple metrics")
                .init<&make_registry>()
                .method<&metric_count>("get_metric_count", "get_metric_count($self)\n--\n\nGet metric count from Python")
                .method<&metric_value>("get_metric_value",
                                       "get_metric_value($self, name)\n--\n\nGet a metric's current value by name from "
                                       "Python")
                .method<&metric_names>("get_all_metric_names",
                                       "get_all_metric_names($self)\n--\n\nGet all metric names from Python")
                .method<&export_prometheus>("export_prometheus",
                                            "export_prometheus($self)\n--\n\nExport metrics in Prometheus format from "
                                            "Python")
                .finish());

    reg.add("QELTTracer",
            Class<QELTTracer>("QELTTracer", "QELTTracer(sampling_rate)\n--\n\nDistributed tracer")
                .init<&make_tracer>()
                .method<&start_trace>("start_trace", "start_trace($self, name)\n--\n\nStart a new trace from Python")
                .method<&start_span>("start_span_from_context",
                                     "start_span_from_context($self, name, kind)\n--\n\n"
                                     "Start a new span from Python using current context")
                .method<&end_span>("end_span", "end_span($self, span_id, status)\n--\n\nEnd a span from Python")
                .method<&set_attribute>("span_set_attribute",
                                        "span_set_attribute($self, span_id, key, value)\n--\n\nSet span attribute from "
                                        "Python")
                .method<&add_event>("span_add_event",
                                    "span_add_event($self, span_id, name, attributes)\n--\n\nAdd span event from Python")
                .method<&export_traces>("export_traces", "export_traces($self)\n--\n\nExport traces from Python")
                .method<&trace_count>("active_trace_count",
                                      "active_trace_count($self)\n--\n\nGet active trace count from Python")
                .method<&span_count>("active_span_count",
                                     "active_span_count($self)\n--\n\nGet active span count from Python")
                .finish());

    reg.add("QELTMetricType", Enum<QELTMetricType>("QELTMetricType", "Metric types supported")
                                  .value("Counter", QELTMetricType::Counter)
                                  .value("Gauge", QELTMetricType::Gauge)
                                  .value("Histogram", QELTMetricType::Histogram)
                                  .value("Summary", QELTMetricType::Summary)
                                  .finish());
    reg.add("QELTMetricConfig", Class<QELTMetricConfig>("QELTMetricConfig", "Metric configuration").finish());
    reg.add("QELTMetricSample", Class<QELTMetricSample>("QELTMetricSample", "A single metric sample").finish());
    reg.add("QELTMetric", Class<QELTMetric>("QELTMetric", "A single metric with sliding window aggregation").finish());

    reg.add("QELTObservabilityData",
            Class<QELTObservabilityData>("QELTObservabilityData", kDataDoc)
                .init<&make_data>()
                .method<&data_metrics>("get_metrics", "get_metrics($self)\n--\n\nGet metrics data from Python")
                .method<&data_traces>("get_active_traces",
                                      "get_active_traces($self)\n--\n\nGet active traces count from Python")
                .method<&data_spans>("get_active_spans", "get_active_spans($self)\n--\n\nGet active spans count from Python")
                .finish());
}

}  // namespace

QELT_PY_AREA(observability, 60, define);

}  // namespace qelt::py
