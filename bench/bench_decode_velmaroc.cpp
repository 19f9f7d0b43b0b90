// x-velmaroc decoding of a default work unit's 8 MiB of raw data, next to a
// plain copy of the same text, both per byte of encoded text.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "encodings.h"

namespace {

constexpr std::size_t PAYLOAD_BYTES = 8u << 20;

const std::string& velmaroc_text() {
    static const std::string text = [] {
        std::vector<unsigned char> raw(PAYLOAD_BYTES);
        std::uint64_t s = 0x9E3779B97F4A7C15ull;
        for (auto& b : raw) {
            s ^= s << 13;
            s ^= s >> 7;
            s ^= s << 17;
            b = static_cast<unsigned char>(s);
        }
        return xml_encode(raw.data(), raw.size(), x_velmaroc);
    }();
    return text;
}

void decode_velmaroc(benchmark::State& state) {
    const std::string& text = velmaroc_text();
    for (auto _ : state) {
        std::vector<unsigned char> out = xml_decode(text.c_str(), text.size(), "x-velmaroc");
        benchmark::DoNotOptimize(out.data());
        if (out.size() != PAYLOAD_BYTES + 1) state.SkipWithError("decoded size");  // one pad byte
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(decode_velmaroc)->Unit(benchmark::kMillisecond);

void memcpy_velmaroc_text(benchmark::State& state) {
    const std::string& text = velmaroc_text();
    for (auto _ : state) {
        // A fresh buffer each time, as the decoder allocates its output.
        std::vector<char> out(text.size());
        std::memcpy(out.data(), text.data(), text.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(memcpy_velmaroc_text)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
