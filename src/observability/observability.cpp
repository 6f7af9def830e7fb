#include "observability/observability.hpp"

#include <charconv>
#include <cmath>

namespace qelt {

std::string debug_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[400];
    if (value != 0.0 && std::fabs(value) < 1e-4) {
        // to_chars writes "5e-05"; the wanted form drops the exponent's padding.
        auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
        std::string text(buf, res.ptr);
        const auto e = text.find('e');
        std::string mantissa = text.substr(0, e);
        const int exponent = std::stoi(text.substr(e + 1));
        return mantissa + "e" + std::to_string(exponent);
    }
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    std::string text(buf, res.ptr);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

QELTObservabilityModule::QELTObservabilityModule(QELTObservabilityConfig c, std::shared_ptr<QELTTracer> t)
    : config(std::move(c)), tracer(std::move(t)), metrics_registry(std::make_shared<QELTMetricsRegistry>(config)) {}

QELTStatus QELTObservabilityConfig::set_tracing_sampling_rate(double rate) {
    if (!(rate >= 0.0 && rate <= 1.0)) return QELTError::invalid_input(kSamplingRateRangeText);
    tracing_sampling_rate = rate;
    return {};
}

std::string QELTObservabilityConfig::debug() const {
    std::string out = "QELTObservabilityConfig { tracing_enabled: ";
    out += tracing_enabled ? "true" : "false";
    out += ", metrics_enabled: ";
    out += metrics_enabled ? "true" : "false";
    out += ", tracing_sampling_rate: ";
    out += debug_float(tracing_sampling_rate);
    out += ", tracing_sampling_strategy: ";
    out += debug_quote(tracing_sampling_strategy);
    out += ", metrics_window_size_secs: ";
    out += std::to_string(metrics_window_size_secs);
    out += ", metrics_bucket_size_secs: ";
    out += std::to_string(metrics_bucket_size_secs);
    out += " }";
    return out;
}

}  // namespace qelt
