#include "observability/metrics_registry.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/numeric.hpp"
#include "core/text.hpp"
#include "observability/observability.hpp"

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

// Statistics order: ascending, NaN behind every number; a stable sort with it
// keeps equal values (0 and -0 among them) in arrival order.
bool before(double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); }
bool same_place(double a, double b) { return !before(a, b) && !before(b, a); }

std::uint64_t secs_to_ms(std::uint64_t secs) { return secs > UINT64_MAX / 1000 ? UINT64_MAX : secs * 1000; }

double value_of(const QELTMetricSample& sample) { return sample.value; }
double value_of(double value) { return value; }

void sort_samples(std::vector<QELTMetricSample>& samples) {
    if (samples.size() < 2) return;  // nothing to do, and no scratch room to take
    std::stable_sort(samples.begin(), samples.end(),
                     [](const QELTMetricSample& a, const QELTMetricSample& b) { return before(a.value, b.value); });
}

// The first index of [from, end) whose value leaves `stays` (which holds for
// a prefix of the range): a galloping search, cheap when the answer is near.
template <class Stays>
std::size_t gallop(const double* values, std::size_t from, std::size_t end, Stays stays) {
    std::size_t lo = from;
    std::size_t hi = from;
    std::size_t step = 1;
    while (hi < end && stays(values[hi])) {
        lo = hi + 1;
        hi = lo + step;
        step *= 2;
    }
    return static_cast<std::size_t>(std::partition_point(values + lo, values + std::min(hi, end), stays) - values);
}

// The same over [0, end), searched from the back.
template <class Stays>
std::size_t gallop_back(const double* values, std::size_t end, Stays stays) {
    std::size_t hi = end;  // every value of [hi, end) leaves `stays`
    std::size_t step = 1;
    while (hi > 0) {
        const std::size_t probe = hi > step ? hi - step : 0;
        if (stays(values[probe]))
            return static_cast<std::size_t>(std::partition_point(values + probe + 1, values + hi, stays) - values);
        hi = probe;
        step *= 2;
    }
    return 0;
}

// The first index from `from` on whose value `x` goes before (equal values of `values` go first).
std::size_t first_after(const double* values, std::size_t from, std::size_t end, double x) {
    return gallop(values, from, end, [x](double v) { return !before(x, v); });
}

// The first index from `from` on whose value does not go before `x`.
std::size_t first_not_before(const double* values, std::size_t from, std::size_t end, double x) {
    return gallop(values, from, end, [x](double v) { return before(v, x); });
}

// `into` and `more` in statistics order, `more` the newer: on return `into`
// holds both. Merged from the back in place, whole runs of `into` moved at once.
template <class Values>
void merge_into(std::vector<double>& into, const Values& more) {
    std::size_t j = more.size();
    if (j == 0) return;
    std::size_t i = into.size();
    into.resize(i + j);
    double* const d = into.data();
    std::size_t out = i + j;
    while (j > 0) {
        const double x = value_of(more[--j]);
        // Equal values: the newer one goes behind.
        const std::size_t p = gallop_back(d, i, [x](double v) { return !before(x, v); });
        std::move_backward(d + p, d + i, d + out);
        out -= i - p;
        i = p;
        d[--out] = x;
    }
}

// Takes `gone` (in statistics order, the oldest samples of `values`) out of
// `values`: among equal values the oldest stand first, so they are the ones to go.
template <class Values>
void remove_oldest(std::vector<double>& values, const Values& gone) {
    double* const d = values.data();
    const std::size_t n = values.size();
    std::size_t keep = 0;  // d[0, keep) stays
    std::size_t pos = 0;   // d[pos, n) not looked at yet
    for (const auto& g : gone) {
        const double x = value_of(g);
        const std::size_t at = first_not_before(d, pos, n, x);
        std::move(d + pos, d + at, d + keep);
        keep += at - pos;
        pos = at;
        if (at < n && same_place(d[at], x)) ++pos;  // absent: nothing to take
    }
    std::move(d + pos, d + n, d + keep);
    values.resize(keep + (n - pos));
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

QELTWindowStats merged_window_stats(const std::vector<double>& earlier, const std::vector<double>& later) {
    QELTWindowStats s;
    const std::size_t n = earlier.size() + later.size();
    if (n == 0) return s;
    // The ranks each statistic reads: the minimum, both neighbours of each
    // percentile's rank, the maximum (for small n not in ascending order).
    constexpr double kPs[] = {0.5, 0.9, 0.95, 0.99};
    std::size_t want[10];
    double rank_f[4];
    want[0] = 0;
    for (int i = 0; i < 4; ++i) {
        const double rank = static_cast<double>(n - 1) * kPs[i];
        want[1 + 2 * i] = static_cast<std::size_t>(std::floor(rank));
        want[2 + 2 * i] = static_cast<std::size_t>(std::ceil(rank));
        rank_f[i] = rank - std::floor(rank);
    }
    want[9] = n - 1;
    std::size_t order[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::sort(std::begin(order), std::end(order), [&](std::size_t a, std::size_t b) { return want[a] < want[b]; });
    double got[10];
    std::size_t w = 0;  // next of `order` to fill
    std::size_t k = 0;  // rank of the next value in the merged order
    double sum = -0.0;
    // Takes a run of values that stand next to each other in the merged
    // order: no comparison per value, only the additions, in ascending order.
    auto take = [&](const double* run, std::size_t len) {
        for (; w < 10 && want[order[w]] < k + len; ++w) got[order[w]] = run[want[order[w]] - k];
        double acc = sum;
        for (const double* v = run; v != run + len; ++v) acc += *v;
        sum = acc;
        k += len;
    };
    // Alternate runs from the two sides, each found by a galloping search, so
    // a side that is empty or holds a few values costs next to nothing.
    const double* const a = earlier.data();
    const double* const b = later.data();
    const std::size_t a_end = earlier.size();
    const std::size_t b_end = later.size();
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a_end && j < b_end) {
        const std::size_t a_run = first_after(a, i, a_end, b[j]);  // equal values: the older first
        take(a + i, a_run - i);
        i = a_run;
        if (i == a_end) break;
        const std::size_t b_run = first_not_before(b, j, b_end, a[i]);
        take(b + j, b_run - j);
        j = b_run;
    }
    take(a + i, a_end - i);
    take(b + j, b_end - j);
    s.count = n;
    s.sum = sum;
    s.mean = sum / static_cast<double>(n);
    s.min = got[0];
    s.max = got[9];
    double* const ps[] = {&s.p50, &s.p90, &s.p95, &s.p99};
    for (int p = 0; p < 4; ++p) {
        const double lo = got[1 + 2 * p];
        const double hi = got[2 + 2 * p];
        const double f = rank_f[p];
        *ps[p] = want[1 + 2 * p] == want[2 + 2 * p] ? lo : (1.0 - f) * lo + f * hi;
    }
    return s;
}

QELTWindowTiming QELTWindowTiming::from_secs(std::uint64_t window_secs, std::uint64_t bucket_secs) {
    window_secs = std::max<std::uint64_t>(window_secs, 1);
    bucket_secs = std::clamp<std::uint64_t>(bucket_secs, 1, window_secs);
    return {secs_to_ms(window_secs), secs_to_ms(bucket_secs)};
}

bool QELTSlidingWindow::due(std::uint64_t now_ms, const QELTWindowTiming& timing) const {
    if (!current.empty() && now_ms >= add_saturating(current_start, timing.bucket_ms)) return true;
    return !bucket_starts.empty() && now_ms >= add_saturating(bucket_starts.front(), timing.window_ms);
}

void QELTSlidingWindow::roll(std::uint64_t now_ms, const QELTWindowTiming& timing) {
    if (!current.empty() && now_ms >= add_saturating(current_start, timing.bucket_ms)) {
        sort_samples(current);
        merge_into(closed_values, current);
        buckets.push_back(std::move(current));
        bucket_starts.push_back(current_start);
        current = {};
        ++closes;
    }
    std::size_t leaving = 0;
    while (leaving < buckets.size() && leaving < bucket_starts.size() &&
           now_ms >= add_saturating(bucket_starts[leaving], timing.window_ms))
        ++leaving;
    if (leaving == 0) return;
    if (leaving == buckets.size()) {
        closed_values = {};
    } else if (leaving == 1) {
        remove_oldest(closed_values, buckets.front());  // a closed bucket is in statistics order
    } else {
        std::vector<double> gone;
        for (std::size_t b = 0; b < leaving; ++b) merge_into(gone, buckets[b]);
        remove_oldest(closed_values, gone);
    }
    buckets.erase(buckets.begin(), buckets.begin() + static_cast<std::ptrdiff_t>(leaving));
    bucket_starts.erase(bucket_starts.begin(), bucket_starts.begin() + static_cast<std::ptrdiff_t>(leaving));
    if (closed_values.capacity() > 2 * closed_values.size()) closed_values.shrink_to_fit();
}

void QELTSlidingWindow::add(QELTMetricSample sample, std::uint64_t now_ms, const QELTWindowTiming& timing) {
    roll(now_ms, timing);
    if (current.empty()) current_start = now_ms - now_ms % timing.bucket_ms;
    current.push_back(std::move(sample));
}

bool QELTSlidingWindow::in_step() const {
    return buckets.size() == bucket_starts.size() && (!buckets.empty() || closed_values.empty());
}

std::size_t QELTSlidingWindow::sample_count() const {
    std::size_t n = current.size();
    for (const auto& bucket : buckets) n += bucket.size();
    return n;
}

std::uint64_t QELTMetric::now_ms() const {
    return since_epoch_clamped<std::chrono::milliseconds>(monotonic_now(clock_));
}

QELTStatus QELTMetric::record(QELTMetricSample sample) {
    const std::uint64_t now = now_ms();
    {
        auto w = window.write_safe("sliding window record");
        if (!w) return QELTError::from_lock(w.error());
        (*w)->add(std::move(sample), now, timing_);
    }
    auto count = total_count.write_safe("total count record");
    if (!count) return QELTError::from_lock(count.error());
    auto& c = **count;
    if (c != UINT64_MAX) ++c;
    return {};
}

QELTWindowStats QELTMetric::window_stats() {
    const std::uint64_t now = now_ms();
    {
        auto w = window.read_safe("sliding window stats");
        if (!w) return {};
        if (!(*w)->due(now, timing_)) return stats_of(**w);
    }
    {
        auto w = window.write_safe("sliding window roll");
        if (!w) return {};
        (*w)->roll(now, timing_);
    }
    auto w = window.read_safe("sliding window stats");
    if (!w) return {};
    return stats_of(**w);
}

// Called under the window's shared lock, so the window and its change count hold still.
QELTWindowStats QELTMetric::stats_of(const QELTSlidingWindow& w) {
    const std::uint64_t changes = window.changes();
    std::lock_guard lk(stats_mutex_);
    auto& c = cache_;
    if (c.changes == changes) return c.stats;
    c.changes = changes;
    if (!w.in_step()) {
        // Buckets changed behind the window's back: sort everything.
        std::vector<double> values;
        for (const auto& bucket : w.buckets)
            for (const auto& sample : bucket) values.push_back(sample.value);
        for (const auto& sample : w.current) values.push_back(sample.value);
        c.current_sorted = {};
        c.fresh = {};
        c.seen = 0;
        c.closes = w.closes - 1;  // forces a fresh start next time
        return c.stats = compute_window_stats(values);
    }
    if (c.closes != w.closes || c.seen > w.current.size()) {
        c.closes = w.closes;
        c.seen = 0;
        c.current_sorted.clear();
        if (c.current_sorted.capacity() > 2 * w.current.size()) c.current_sorted.shrink_to_fit();
    }
    if (c.seen < w.current.size()) {
        c.fresh.clear();
        for (std::size_t i = c.seen; i < w.current.size(); ++i) c.fresh.push_back(w.current[i].value);
        if (c.fresh.size() > 1) std::stable_sort(c.fresh.begin(), c.fresh.end(), before);
        merge_into(c.current_sorted, c.fresh);
        if (c.fresh.capacity() > 64) c.fresh = {};  // a burst's room is not kept
        c.seen = w.current.size();
    }
    return c.stats = merged_window_stats(w.closed_values, c.current_sorted);
}

QELTMetricsRegistry::QELTMetricsRegistry() : QELTMetricsRegistry(QELTObservabilityConfig{}) {}

QELTMetricsRegistry::QELTMetricsRegistry(const QELTObservabilityConfig& config, MonotonicClock clock)
    : metrics_(std::make_shared<RwLock<Map>>()),
      timing_(QELTWindowTiming::from_secs(config.metrics_window_size_secs, config.metrics_bucket_size_secs)),
      clock_(std::move(clock)) {}

QELTResult<std::shared_ptr<QELTMetric>> QELTMetricsRegistry::register_metric(QELTMetricConfig config) {
    auto map = metrics_->write_safe("metrics registry for register");
    if (!map) return QELTError::from_lock(map.error());
    auto it = (*map)->find(config.name);
    if (it != (*map)->end()) return it->second;
    std::string name = config.name;
    auto metric = std::make_shared<QELTMetric>(std::move(config), timing_, clock_);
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
