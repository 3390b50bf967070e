// The harness of the block benchmarks: one implementation of the signal path runs block after
// block on the same capture block at the initial settings (200 Hz, step 0.00001, adapting,
// anti-noise on), reporting time per sample and whether its first second of playback is bit
// for bit that of the per-sample operations.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>

#include "dsp/block_processor.h"
#include "dsp/per_sample_block.h"

namespace anc::bench {

// The capture block every benchmark processes: a seeded sequence of moderate samples.
inline const std::int16_t* bench_capture() {
    static std::int16_t capture[BLOCK_FRAMES];
    static const bool filled = [] {
        std::mt19937 gen(1);
        std::uniform_int_distribution<int> u(-8000, 8000);
        for (std::int16_t& s : capture) {
            s = static_cast<std::int16_t>(u(gen));
        }
        return true;
    }();
    (void)filled;
    return capture;
}

// 1 when `Impl`, from its reset state, writes the same BLOCK_COUNT playback blocks as the
// per-sample operations from theirs; 0 at the first difference.
template <typename Impl> double matches_per_sample() {
    auto impl = std::make_unique<Impl>();
    impl->reset();
    auto per_sample = std::make_unique<PerSampleProcessor>();
    const ControlState state;
    std::int16_t got[BLOCK_FRAMES][2];
    std::int16_t want[BLOCK_FRAMES][2];
    for (int b = 0; b < BLOCK_COUNT; ++b) {
        impl->process_block(bench_capture(), &got[0][0], state);
        per_sample->process_block(bench_capture(), &want[0][0], state);
        if (std::memcmp(got, want, sizeof got) != 0) {
            return 0.0;
        }
    }
    return 1.0;
}

// Impl: reset() and process_block(capture, playback, state), as the processor contract
// (dsp/processor.h) has them.
template <typename Impl> void run_blocks(benchmark::State& bench) {
    auto impl = std::make_unique<Impl>(); // off the stack: some are large records
    impl->reset();
    const ControlState state;
    std::int16_t playback[BLOCK_FRAMES][2];
    for (auto _ : bench) {
        impl->process_block(bench_capture(), &playback[0][0], state);
        benchmark::DoNotOptimize(playback);
        benchmark::ClobberMemory();
    }
    bench.counters["per_sample"] =
        benchmark::Counter(static_cast<double>(bench.iterations()) * BLOCK_FRAMES,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    bench.counters["exact"] = matches_per_sample<Impl>();
}

} // namespace anc::bench
