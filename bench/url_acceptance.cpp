// Time of the URL check against the length of the input, for each part of
// the parser a long input can stress: the path, an ASCII host, a host that
// goes through IDNA in short labels, IDNA's worst case (labels of 1,000
// distinct code points), a dotted number, an IPv6 text and an opaque host.
// Each series reports its fitted complexity; a flat time per byte (the
// "bytes_per_second" column) across lengths shows linear time.
#include "validation/url_acceptance.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string utf8(char32_t c) {
    std::string s;
    if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
    } else {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    s += static_cast<char>(0x80 | (c & 0x3F));
    return s;
}

// Repeats `unit` until the text after `prefix` is about `n` bytes long.
std::string grow(const std::string& prefix, const std::string& unit, std::size_t n, const std::string& suffix = "") {
    std::string s = prefix;
    while (s.size() < prefix.size() + n) s += unit;
    return s + suffix;
}

void run(benchmark::State& state, const std::string& text) {
    for (auto _ : state) benchmark::DoNotOptimize(qelt::url_is_acceptable(text));
    state.SetComplexityN(static_cast<int64_t>(text.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_Path(benchmark::State& state) {
    run(state, grow("https://example.com/", "segment/", static_cast<std::size_t>(state.range(0))));
}
void BM_AsciiHost(benchmark::State& state) {
    run(state, grow("https://", "label.", static_cast<std::size_t>(state.range(0)), "com/"));
}
void BM_IdnaHost(benchmark::State& state) {
    run(state, grow("https://", "m" + utf8(0xFC) + "nchen.", static_cast<std::size_t>(state.range(0)), "de/"));
}
void BM_IdnaLongLabels(benchmark::State& state) {
    std::string label;
    for (char32_t c = 0x4E00; c < 0x4E00 + 1000; ++c) label += utf8(c);
    run(state, grow("https://", label + ".", static_cast<std::size_t>(state.range(0)), "cn/"));
}
void BM_DottedNumber(benchmark::State& state) {
    run(state, grow("http://", "0x7f.", static_cast<std::size_t>(state.range(0)), "1/"));
}
void BM_Ipv6(benchmark::State& state) {
    run(state, grow("http://[", "ffff:", static_cast<std::size_t>(state.range(0)), "1]/"));
}
void BM_OpaqueHost(benchmark::State& state) {
    run(state, grow("sc://user@", "a%41" + utf8(0xE9), static_cast<std::size_t>(state.range(0)), ":1/"));
}

#define QELT_URL_SERIES(fn) \
    BENCHMARK(fn)->RangeMultiplier(8)->Range(64, 1 << 21)->Complexity()->Unit(benchmark::kMicrosecond)

QELT_URL_SERIES(BM_Path);
QELT_URL_SERIES(BM_AsciiHost);
QELT_URL_SERIES(BM_IdnaHost);
QELT_URL_SERIES(BM_IdnaLongLabels);
QELT_URL_SERIES(BM_DottedNumber);
QELT_URL_SERIES(BM_Ipv6);
QELT_URL_SERIES(BM_OpaqueHost);

}  // namespace

BENCHMARK_MAIN();
