// Benchmarks of anc-lab: one 60-second closed-loop run with its trace, and a sweep over every
// frequency in both directions at 20 seconds a point, on one worker and on every core.
#include <benchmark/benchmark.h>

#include <thread>

#include "common/constants.h"
#include "lab/closed_loop.h"
#include "lab/console_capture.h"
#include "lab/sweep.h"
#include "lab/trace.h"

namespace anc::lab {
namespace {

void Run60Seconds(benchmark::State& bench) {
    const room::RoomSetup room; // the default desk
    for (auto _ : bench) {
        LoopResult loop;
        run_closed_loop(room, 60 * SAMPLE_RATE / BLOCK_FRAMES, {}, ControlState{}, loop);
        const Summary summary = summarize(loop_levels(loop, room.paths), guard_total(loop));
        benchmark::DoNotOptimize(summary);
    }
}
BENCHMARK(Run60Seconds)->Unit(benchmark::kMillisecond);

// Arg: worker threads (0: every core). Reports points per second of wall time.
void SweepFrequenciesAndDirections(benchmark::State& bench) {
    const int jobs = bench.range(0) != 0 ? static_cast<int>(bench.range(0))
                                         : static_cast<int>(std::thread::hardware_concurrency());
    SweepGrid grid;
    for (double f = 50; f <= 3950; f += 50)
        grid.freqs.push_back(f);
    grid.step_keys = {2};
    grid.reverse = {false, true};
    grid.right_delays = {room::DEFAULT_PATHS.delay_right};
    const std::vector<SweepPoint> points = grid_points(grid);
    const room::RoomSetup room;
    std::vector<PointResult> results(points.size());
    std::vector<LoopResult> streams(static_cast<std::size_t>(jobs));
    StdoutCapture console; // the keys' console texts
    console.begin(false);
    const std::vector<ControlState> settings = point_settings(points);
    console.end();
    for (auto _ : bench)
        run_parallel(
            points.size(), jobs,
            [&](std::size_t i, int worker) {
                results[i] = run_point(room, points[i], settings[i], 20 * 40,
                                       streams[static_cast<std::size_t>(worker)]);
            },
            [](std::size_t, std::size_t) {});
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

} // namespace
} // namespace anc::lab
