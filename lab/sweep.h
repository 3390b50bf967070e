// A sweep: the same closed-loop run over a grid of settings, spread over worker threads.
// Each point's keys are given before block 0, so a point is exactly the single run
// `anc-lab run --key 0:KEYS` with the same room.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/control_state.h"
#include "lab/closed_loop.h"
#include "lab/key_schedule.h"
#include "lab/trace.h"
#include "room/room_model.h"

namespace anc::lab {

struct SweepPoint {
    double freq;     // noise_freq reached with x or z from the initial 200 Hz
    int step_keys;   // presses of n (negative: presses of m)
    bool reverse;    // r pressed once
    int right_delay; // the room's right path delay in samples
};

struct SweepGrid {
    std::vector<double> freqs;
    std::vector<int> step_keys;
    std::vector<bool> reverse;
    std::vector<int> right_delays;
};

// Every point of the grid, frequencies outermost, then step keys, directions, right delays.
std::vector<SweepPoint> grid_points(const SweepGrid& grid);

// The keys that bring the initial settings to the point: x or z to the frequency, then n or m,
// then r.
std::string point_keys(const SweepPoint& point);

struct PointResult {
    double step_size;
    Summary summary;
};

// The settings each point's keys give from the initial ones, through KeyCommands::handle_key
// (whose console texts go to standard output). KeyCommands keeps no state, so the keys that
// points have in common at the start are pressed once: a frequency's x or z presses, and its
// n or m presses, serve every point with that frequency, or that frequency and step count.
std::vector<ControlState> point_settings(const std::vector<SweepPoint>& points);

// Runs one point from the settings its keys gave, with the room's right delay the point's.
// The streams are computed in `streams`, whose storage a worker keeps from point to point.
PointResult run_point(const room::RoomSetup& room, const SweepPoint& point,
                      const ControlState& settings, long block_count, LoopResult& streams);

// Runs task(i, worker) for i from 0 to count - 1 on `jobs` threads (worker 0 to jobs - 1),
// each taking the next index as it becomes free. progress(done, count) is called on the calling
// thread whenever a task ends and at least every tenth of a second.
void run_parallel(std::size_t count, int jobs, const std::function<void(std::size_t, int)>& task,
                  const std::function<void(std::size_t, std::size_t)>& progress);

} // namespace anc::lab
