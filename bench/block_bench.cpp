// Benchmarks of one block of the signal path, adaptation and anti-noise on: the block
// processor against the per-sample operations frame by frame, each reporting time per sample.
// Beside them the plain strict double loop, and liquid-dsp where it is installed.
#include <benchmark/benchmark.h>

#include "bench/block_harness.h"
#include "bench/plain_loop.h"

namespace anc::bench {
namespace {

void BM_per_sample_baseline(benchmark::State& bench) {
    run_blocks<PerSampleProcessor>(bench);
}
void BM_process_block(benchmark::State& bench) {
    run_blocks<BlockProcessor>(bench);
}

void BM_plain_double_loop(benchmark::State& bench) {
    run_blocks<PlainLoop>(bench);
}

BENCHMARK(BM_per_sample_baseline);
BENCHMARK(BM_process_block);
BENCHMARK(BM_plain_double_loop);

} // namespace
} // namespace anc::bench
