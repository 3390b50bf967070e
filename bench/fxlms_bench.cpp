// Benchmark of one block of the filtered-x LMS processor, next to BM_process_block (the
// program's LMS block path): the same initial settings, adaptation and anti-noise on, the
// estimate of the default desk's right path (one tap after the one-second loop), time per
// sample in the per_sample column.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>

#include "dsp/fxlms_processor.h"

namespace anc {
namespace {

void BM_fxlms_block(benchmark::State& bench) {
    auto fx = std::make_unique<FxLmsProcessor>(gain_delay_estimate(0.4, 1));
    ControlState state;
    std::int16_t capture[BLOCK_FRAMES];
    std::int16_t playback[BLOCK_FRAMES][2];
    std::mt19937 gen(1);
    std::uniform_int_distribution<int> u(-8000, 8000);
    for (std::int16_t& s : capture) {
        s = static_cast<std::int16_t>(u(gen));
    }
    // Past the loop's first second, so that the filtered reference is the tone, not silence.
    for (int b = 0; b < BLOCK_COUNT + 1; ++b) {
        fx->process_block(capture, &playback[0][0], state);
    }
    for (auto _ : bench) {
        fx->process_block(capture, &playback[0][0], state);
        benchmark::DoNotOptimize(playback);
        benchmark::ClobberMemory();
    }
    bench.counters["per_sample"] =
        benchmark::Counter(static_cast<double>(bench.iterations()) * BLOCK_FRAMES,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_fxlms_block);

} // namespace
} // namespace anc
