// Benchmarks of anc-lab: one 60-second closed-loop run with its trace, a 20-second run in a
// probed room, the same 60-second run as anc-lab run gives it with all its files, and a sweep over
// every frequency in both directions at 20 seconds a point, on one worker and on every core.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "analysis/trace.h"
#include "common/constants.h"
#include "console/key_commands.h"
#include "lab/closed_loop.h"
#include "lab/commands.h"
#include "lab/sweep.h"

namespace anc::lab {
namespace {

// Every noise frequency the keys reach, lowest first.
std::vector<double> every_tone() {
    std::vector<double> freqs;
    for (double f = FREQ_MIN; f <= FREQ_MAX; f += FREQ_STEP) {
        freqs.push_back(f);
    }
    return freqs;
}

void Run60Seconds(benchmark::State& bench) {
    const room::RoomSetup room; // the default desk
    for (auto _ : bench) {
        LoopResult loop;
        run_closed_loop(room, 60 * SAMPLE_RATE / BLOCK_FRAMES, {}, ControlState{}, nullptr, loop);
        const Summary summary = summarize(loop_levels(loop, room.left), guard_total(loop));
        benchmark::DoNotOptimize(summary);
    }
}
BENCHMARK(Run60Seconds)->Unit(benchmark::kMillisecond);

// A 20-second run (an advise point) in a probed room: both paths dense responses of the 256
// taps anc-probe keeps (PipeWire's resampled loop is one), small taps around a main one.
void Run20SecondsProbedRoom(benchmark::State& bench) {
    room::RoomSetup room;
    std::mt19937 gen(4);
    std::uniform_real_distribution<double> u(-0.005, 0.005);
    for (room::PathResponse* path : {&room.left, &room.right}) {
        path->start = -32;
        path->taps.assign(256, 0.0);
        for (double& tap : path->taps) {
            tap = u(gen);
        }
        path->taps[32] = 0.7;
    }
    for (auto _ : bench) {
        LoopResult loop;
        run_closed_loop(room, 20 * SAMPLE_RATE / BLOCK_FRAMES, {}, ControlState{}, nullptr, loop);
        benchmark::DoNotOptimize(loop.mic.data());
    }
}
BENCHMARK(Run20SecondsProbedRoom)->Unit(benchmark::kMillisecond);

// anc-lab run --seconds 60: the run and its five files, written into a folder as anc-lab
// writes them (a private folder first, then moved into place).
void Run60SecondsWithFiles(benchmark::State& bench) {
    RunOptions options;
    options.blocks = 60 * SAMPLE_RATE / BLOCK_FRAMES;
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("anc-lab-bench-" + std::to_string(getpid()));
    for (auto _ : bench) {
        room::OutputFolder out;
        std::string error = out.begin(dir.string());
        std::string summary;
        if (error.empty()) {
            error = run_and_write(options, out, summary);
        }
        if (!error.empty()) {
            bench.SkipWithError(error.c_str());
            break;
        }
        benchmark::DoNotOptimize(summary);
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(Run60SecondsWithFiles)->Unit(benchmark::kMillisecond);

// Arg: worker threads (0: every core). Reports points per second of wall time.
void SweepFrequenciesAndDirections(benchmark::State& bench) {
    const int jobs = bench.range(0) != 0 ? static_cast<int>(bench.range(0))
                                         : static_cast<int>(std::thread::hardware_concurrency());
    SweepGrid grid;
    grid.freqs = every_tone();
    grid.step_keys = {2};
    grid.reverse = {false, true};
    grid.right_delays = {room::DEFAULT_PATHS.delay_right};
    const std::vector<SweepPoint> points = grid_points(grid);
    const room::RoomSetup room;
    std::vector<PointResult> results(points.size());
    std::vector<LoopResult> streams(static_cast<std::size_t>(jobs));
    std::vector<LevelReferences> kept(static_cast<std::size_t>(jobs));
    const std::vector<ControlState> settings = point_settings(points);
    for (auto _ : bench) {
        run_parallel(
            points.size(), jobs,
            [&](std::size_t i, int worker) {
                results[i] = run_point(room, points[i], settings[i], 20 * 40, {},
                                       streams[static_cast<std::size_t>(worker)],
                                       kept[static_cast<std::size_t>(worker)]);
            },
            [](std::size_t, std::size_t) {});
    }
    bench.counters["jobs"] = jobs;
    bench.counters["points_per_s"] = benchmark::Counter(
        static_cast<double>(points.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(SweepFrequenciesAndDirections)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// The settings of a step-key sweep's points: every frequency the keys reach by step counts
// -600 to 600 (94,879 points). Arg: worker threads (0: every core).
void StepKeySweepSettings(benchmark::State& bench) {
    const int jobs = bench.range(0) != 0 ? static_cast<int>(bench.range(0))
                                         : static_cast<int>(std::thread::hardware_concurrency());
    SweepGrid grid;
    grid.freqs = every_tone();
    for (int steps = -600; steps <= 600; ++steps) {
        grid.step_keys.push_back(steps);
    }
    grid.reverse = {false};
    grid.right_delays = {room::DEFAULT_PATHS.delay_right};
    const std::vector<SweepPoint> points = grid_points(grid);
    for (auto _ : bench) {
        benchmark::DoNotOptimize(point_settings(points, jobs));
    }
    bench.counters["points"] = static_cast<double>(points.size());
}
BENCHMARK(StepKeySweepSettings)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
} // namespace anc::lab
