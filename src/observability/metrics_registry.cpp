#include "observability/metrics_registry.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/text.hpp"

namespace qelt {

namespace {

double percentile(const std::vector<double>& sorted, double p) {
    const double rank = static_cast<double>(sorted.size() - 1) * p;
    const double lo = std::floor(rank);
    const double hi = std::ceil(rank);
    const auto lo_i = static_cast<std::size_t>(lo);
    if (lo == hi) return sorted[lo_i];
    const double f = rank - lo;
    return (1.0 - f) * sorted[lo_i] + f * sorted[static_cast<std::size_t>(hi)];
}

void append_line(std::string& out, std::string_view name, std::string_view suffix, double value) {
    out.append(name);
    out.append(suffix);
    out += ' ';
    append_metric_number(out, value);
    out += '\n';
}

void append_count_line(std::string& out, std::string_view name, std::string_view suffix, std::uint64_t count) {
    out.append(name);
    out.append(suffix);
    out += ' ';
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, count).ptr);
    out += '\n';
}

}  // namespace

const char* metric_type_text(QELTMetricType type) {
    switch (type) {
        case QELTMetricType::Counter:
            return "Counter";
        case QELTMetricType::Gauge:
            return "Gauge";
        case QELTMetricType::Histogram:
            return "Histogram";
        case QELTMetricType::Summary:
            break;
    }
    return "Summary";
}

void append_metric_number(std::string& out, double value) { append_shortest_fixed(out, value); }

std::string format_metric_number(double value) {
    std::string out;
    append_metric_number(out, value);
    return out;
}

QELTWindowStats compute_window_stats(std::vector<double>& values) {
    QELTWindowStats s;
    if (values.empty()) return s;
    // `<` is no ordering once NaN is present, so NaNs move (in order) behind every
    // number first and only the numbers are sorted: a well-defined stable sort.
    const auto numbers_end =
        std::stable_partition(values.begin(), values.end(), [](double v) { return !std::isnan(v); });
    std::stable_sort(values.begin(), numbers_end);
    s.count = values.size();
    double sum = -0.0;
    for (double v : values) sum += v;
    s.sum = sum;
    s.mean = sum / static_cast<double>(values.size());
    s.min = values.front();
    s.max = values.back();
    s.p50 = percentile(values, 0.5);
    s.p90 = percentile(values, 0.9);
    s.p95 = percentile(values, 0.95);
    s.p99 = percentile(values, 0.99);
    return s;
}

QELTStatus QELTMetric::record(QELTMetricSample sample) {
    {
        auto w = window.write_safe("sliding window record");
        if (!w) return QELTError::from_lock(w.error());
        (*w)->current.push_back(std::move(sample));
    }
    auto count = total_count.write_safe("total count record");
    if (!count) return QELTError::from_lock(count.error());
    auto& c = **count;
    if (c != UINT64_MAX) ++c;
    return {};
}

QELTWindowStats QELTMetric::window_stats() const {
    auto w = window.read_safe("sliding window stats");
    if (!w) return {};
    // Unchanged while the shared lock is held.
    const std::uint64_t changes = window.changes();
    {
        std::lock_guard lk(stats_mutex_);
        if (stats_ && stats_->changes == changes) return stats_->stats;
    }
    std::vector<double> values;
    std::size_t n = (*w)->current.size();
    for (const auto& bucket : (*w)->buckets) n += bucket.size();
    values.reserve(n);
    for (const auto& bucket : (*w)->buckets)
        for (const auto& sample : bucket) values.push_back(sample.value);
    for (const auto& sample : (*w)->current) values.push_back(sample.value);
    const QELTWindowStats stats = compute_window_stats(values);
    std::lock_guard lk(stats_mutex_);
    stats_ = CachedStats{changes, stats};
    return stats;
}

QELTResult<std::shared_ptr<QELTMetric>> QELTMetricsRegistry::register_metric(QELTMetricConfig config) {
    auto map = metrics_->write_safe("metrics registry for register");
    if (!map) return QELTError::from_lock(map.error());
    auto it = (*map)->find(config.name);
    if (it != (*map)->end()) return it->second;
    std::string name = config.name;
    auto metric = std::make_shared<QELTMetric>(std::move(config));
    (*map)->emplace(std::move(name), metric);
    return metric;
}

std::uint64_t QELTMetricsRegistry::get_metric_count() const {
    auto map = metrics_->read_safe("metrics registry for count");
    return map ? (*map)->size() : 0;
}

std::optional<double> QELTMetricsRegistry::get_metric_value(std::string_view name) const {
    std::shared_ptr<QELTMetric> metric;
    {
        auto map = metrics_->read_safe("metrics registry");
        if (!map) return std::nullopt;
        auto it = (*map)->find(std::string(name));
        if (it == (*map)->end()) return std::nullopt;
        metric = it->second;
    }
    auto count = metric->total_count.read_safe("total count value");
    if (!count) return 0.0;
    return static_cast<double>(**count);
}

std::vector<std::string> QELTMetricsRegistry::get_all_metric_names() const {
    std::vector<std::string> names;
    auto map = metrics_->read_safe("metrics registry for names");
    if (!map) return names;
    names.reserve((*map)->size());
    for (const auto& entry : **map) names.push_back(entry.first);
    return names;
}

std::string QELTMetricsRegistry::export_prometheus() const {
    auto map = metrics_->read_safe("metrics registry for export");
    if (!map) return "# Error: Failed to acquire metrics registry lock";
    std::string out;
    for (const auto& [name, metric] : **map) {
        const auto& cfg = metric->config();
        out += "# HELP ";
        out += name;
        out += ' ';
        out += cfg.help;
        out += "\n# TYPE ";
        out += name;
        out += ' ';
        out += metric_type_text(cfg.metric_type);
        out += '\n';
        switch (cfg.metric_type) {
            case QELTMetricType::Counter: {
                std::uint64_t total = 0;
                if (auto count = metric->total_count.read_safe("total count")) total = **count;
                append_count_line(out, name, "", total);
                break;
            }
            case QELTMetricType::Gauge:
            case QELTMetricType::Summary:
                append_line(out, name, "", metric->window_stats().mean);
                break;
            case QELTMetricType::Histogram: {
                const QELTWindowStats s = metric->window_stats();
                append_count_line(out, name, "_count", s.count);
                append_line(out, name, "_sum", s.sum);
                append_line(out, name, "_min", s.min);
                append_line(out, name, "_max", s.max);
                append_line(out, name, "_avg", s.mean);
                append_line(out, name, "_p50", s.p50);
                append_line(out, name, "_p90", s.p90);
                append_line(out, name, "_p95", s.p95);
                append_line(out, name, "_p99", s.p99);
                break;
            }
        }
        out += '\n';
    }
    return out;
}

}  // namespace qelt
