// Benchmark of one block of the filtered-x LMS processor, next to BM_process_block (the
// program's LMS block path): the same initial settings, adaptation and anti-noise on, the
// estimate of the default desk's right path (one tap after the one-second loop), time per
// sample in the per_sample column. BM_fxlms_block_probed has a probed estimate instead: the 256
// taps that anc-probe keeps of a path (dense, as PipeWire's resampled loop is).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>

#include "dsp/fxlms_processor.h"

namespace anc {
namespace {

void run_fxlms_block(benchmark::State& bench, const PathEstimate& estimate) {
    auto fx = std::make_unique<FxLmsProcessor>(estimate);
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

void BM_fxlms_block(benchmark::State& bench) {
    run_fxlms_block(bench, gain_delay_estimate(0.4, 1));
}

void BM_fxlms_block_probed(benchmark::State& bench) {
    // A main tap 32 after the response's first, the others small and decaying.
    PathEstimate estimate = gain_delay_estimate(0.0, -32);
    estimate.taps.assign(256, 0.0);
    std::mt19937 gen(2);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (std::size_t k = 0; k < estimate.taps.size(); ++k) {
        estimate.taps[k] = 0.01 * u(gen) * std::exp(-0.02 * std::abs(static_cast<double>(k) - 32));
    }
    estimate.taps[32] = 0.7;
    run_fxlms_block(bench, estimate);
}

BENCHMARK(BM_fxlms_block);
BENCHMARK(BM_fxlms_block_probed);

} // namespace
} // namespace anc
