// Benchmarks of the room model: one microphone block heard through two responses of 64 to 4096
// taps each, summed directly (second argument 0) and by FFT (1), each reporting time per
// microphone sample. The room switches to the FFT at room::FFT_TAPS taps, where the FFT becomes
// the cheaper.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "common/constants.h"
#include "room/room_model.h"

namespace anc::bench {
namespace {

// A decaying response of `taps` taps weighing 1 in all.
room::PathResponse decaying(int taps, std::mt19937& gen) {
    std::uniform_real_distribution<double> real(-1.0, 1.0);
    room::PathResponse path{0, std::vector<double>(static_cast<std::size_t>(taps))};
    double weight = 0.0;
    for (std::size_t k = 0; k < path.taps.size(); ++k) {
        path.taps[k] = real(gen) * std::exp(-static_cast<double>(k) / (0.3 * taps));
        weight += std::fabs(path.taps[k]);
    }
    for (double& tap : path.taps) {
        tap /= weight;
    }
    return path;
}

// Arguments: the taps of each path, and 1 to sum them by FFT (0: directly).
void BM_room_listen(benchmark::State& bench) {
    const int taps = static_cast<int>(bench.range(0));
    const bool fft = bench.range(1) != 0;
    if (fft && (!room::PartitionedSums::available() || taps < room::PartitionedSums::MIN_TAPS)) {
        bench.SkipWithError("no FFT for this response");
        return;
    }
    std::mt19937 gen(1);
    auto model = std::make_unique<room::RoomModel>();
    model->setup.left = decaying(taps, gen);
    model->setup.right = decaying(taps, gen);
    model->fft_taps = fft ? 1 : room::MAX_TAPS + 1;
    model->reset();
    std::uniform_int_distribution<int> sample(-20000, 20000);
    std::vector<std::int16_t> frames(2 * BLOCK_FRAMES * 64);
    for (std::int16_t& s : frames) {
        s = static_cast<std::int16_t>(sample(gen));
    }
    std::int16_t mic[BLOCK_FRAMES];
    std::size_t block = 0;
    // The speakers one ring ahead of the microphone, as in the lab's loop.
    for (int b = 0; b < BLOCK_COUNT; ++b) {
        model->sound(&frames[2 * BLOCK_FRAMES * (block++ % 64)], BLOCK_FRAMES);
    }
    for (auto _ : bench) {
        model->listen(mic, BLOCK_FRAMES);
        model->sound(&frames[2 * BLOCK_FRAMES * (block++ % 64)], BLOCK_FRAMES);
        benchmark::DoNotOptimize(mic);
    }
    bench.counters["per_sample"] =
        benchmark::Counter(static_cast<double>(bench.iterations()) * BLOCK_FRAMES,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_room_listen)->ArgsProduct({{64, 256, 512, 1024, 4096}, {0, 1}});

} // namespace
} // namespace anc::bench
