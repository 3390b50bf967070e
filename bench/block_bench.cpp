// Benchmarks of one block of the signal path, adaptation and anti-noise on: the block
// processor against the straightforward per-sample loop, each reporting time per sample.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "bench/per_sample_block.h"
#include "dsp/block_processor.h"

namespace anc {
namespace {

using BlockFn = void (*)(BlockProcessor&, const std::int16_t*, std::int16_t*, const ControlState&);

void block_processor(BlockProcessor& bp, const std::int16_t* capture, std::int16_t* playback,
                     const ControlState& state) {
    bp.process_block(capture, playback, state);
}

void run_blocks(benchmark::State& bench, BlockFn fn) {
    static BlockProcessor bp; // kept off the stack: the processor is a large record
    bp.reset();
    ControlState state; // the initial settings: 200 Hz, step 0.00001, adapting, anti-noise on
    std::int16_t capture[BLOCK_FRAMES];
    std::int16_t playback[BLOCK_FRAMES][2];
    std::mt19937 gen(1);
    std::uniform_int_distribution<int> u(-8000, 8000);
    for (std::int16_t& s : capture) {
        s = static_cast<std::int16_t>(u(gen));
    }
    for (auto _ : bench) {
        fn(bp, capture, &playback[0][0], state);
        benchmark::DoNotOptimize(playback);
        benchmark::ClobberMemory();
    }
    bench.counters["per_sample"] =
        benchmark::Counter(static_cast<double>(bench.iterations()) * BLOCK_FRAMES,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_per_sample_baseline(benchmark::State& bench) {
    run_blocks(bench, process_block_per_sample);
}
void BM_process_block(benchmark::State& bench) {
    run_blocks(bench, block_processor);
}

BENCHMARK(BM_per_sample_baseline);
BENCHMARK(BM_process_block);

} // namespace
} // namespace anc
