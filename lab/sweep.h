// A sweep: the same closed-loop run over a grid of settings, spread over worker threads.
// Each point's keys are given before block 0, so a point is exactly the single run
// `anc-lab run --key 0:KEYS` with the same room.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "analysis/trace.h"
#include "common/control_state.h"
#include "lab/closed_loop.h"
#include "lab/key_schedule.h"
#include "room/processor_choice.h"
#include "room/room_model.h"

namespace anc::lab {

struct SweepPoint {
    double freq;     // noise_freq reached with x or z from the initial 200 Hz
    int step_keys;   // presses of n (negative: presses of m)
    bool reverse;    // r pressed once
    int right_delay; // the main delay of the room's right path, in samples (the path moved whole)
    room::Algorithm algorithm = room::Algorithm::lms;
    bool keeper = false; // the loop keeper run on the point's room
};

struct SweepGrid {
    std::vector<double> freqs;
    std::vector<int> step_keys;
    std::vector<bool> reverse;
    std::vector<int> right_delays;
    std::vector<room::Algorithm> algorithms = {room::Algorithm::lms};
    std::vector<bool> keepers = {false};
};

// Every point of the grid, frequencies outermost, then step keys, directions, right delays,
// algorithms, the keeper off and on.
std::vector<SweepPoint> grid_points(const SweepGrid& grid);

// The keys that bring the initial settings to the point: x or z to the frequency, then n or m,
// then r.
std::string point_keys(const SweepPoint& point);

struct PointResult {
    double step_size;
    Summary summary;
};

// The settings each point's keys give from the initial ones, through KeyCommands::handle_key
// (with no console: their texts are not wanted). KeyCommands keeps no state, so the keys that
// points have in common at the start are pressed once: a frequency's x or z presses serve all
// its points, and its n (m) presses are made one at a time up to its largest (smallest)
// count, serving each count on the way. The frequencies are shared out over `jobs` threads.
std::vector<ControlState> point_settings(const std::vector<SweepPoint>& points, int jobs = 1);

// The left path's sums at the microphone of a worker's run, kept for its next points: the left
// channel is the tone alone after the primed silence, the same for every point of a tone.
struct KeptLeftSums {
    room::PathResponse left;           // the path they were summed through
    int fft_taps = 0;                  // and the room's choice of FFT sums for it
    double freq = 0.0;                 // the tone the run played
    std::vector<std::int16_t> channel; // the left channel it sounded, frame by frame
    std::vector<double> sums;          // per microphone sample from stream index 0
};

// The longest run whose left sums a worker keeps (a minute: advise's longest runs): those of
// longer runs would take more memory than the streams themselves.
inline constexpr long LEFT_SUMS_BLOCKS_MAX = 2400;

// Runs one point from the settings its keys gave, with the room's right path moved whole to
// the point's delay, the room kept where the point has the keeper, and the point's algorithm
// (filtered-x LMS with the estimate of the point's room or the probed one, as `estimate` chooses).
// The streams are computed in `streams`, whose storage a worker keeps from point to point, as it
// keeps the left path's references of its levels in `kept` (measured again only for a new tone),
// and, where given, the left path's sums in `left_sums` for runs of up to LEFT_SUMS_BLOCKS_MAX
// blocks (summed again only for a new tone or a longer run; a run whose left channel is not the
// one they were summed from is run again).
PointResult run_point(const room::RoomSetup& room, const SweepPoint& point,
                      const ControlState& settings, long block_count,
                      const room::EstimateChoice& estimate, LoopResult& streams,
                      LevelReferences& kept, KeptLeftSums* left_sums = nullptr);

// The memory a worker keeps for the streams of a point of block_count blocks (the streams,
// the per-block records and levels, the kept references and left sums, the room and the
// processor).
std::uint64_t point_memory(long block_count);

// The memory a sweep may take: the least of the process's address-space and data limits and
// half the machine's physical memory.
std::uint64_t memory_available();

// Runs every point from its keys' settings on `jobs` threads, each worker keeping its streams'
// storage from point to point; the filtered-x LMS points' estimates as `estimate` chooses.
// With show_progress, a progress bar on standard error: the points done and the time left.
std::vector<PointResult> run_points(const room::RoomSetup& room,
                                    const std::vector<SweepPoint>& points, long block_count,
                                    int jobs, const room::EstimateChoice& estimate,
                                    bool show_progress);

// The same for the points not yet known (known[i] false), into results; each(i, result), when
// given, is called on the worker's thread as soon as a point's result is there.
void run_remaining_points(const room::RoomSetup& room, const std::vector<SweepPoint>& points,
                          long block_count, int jobs, const room::EstimateChoice& estimate,
                          bool show_progress, const std::vector<bool>& known,
                          std::vector<PointResult>& results,
                          const std::function<void(std::size_t, const PointResult&)>& each);

// Runs task(i, worker) for i from 0 to count - 1 on `jobs` threads (worker 0 to jobs - 1, no
// more than count), each taking the next index as it becomes free. progress(done, count) is
// called on the calling thread whenever a task ends and at least every tenth of a second. A
// task that throws (out of memory, say), or a thread that cannot be started, stops the tasks
// not yet taken; the exception is thrown again here once every thread has ended.
void run_parallel(std::size_t count, int jobs, const std::function<void(std::size_t, int)>& task,
                  const std::function<void(std::size_t, std::size_t)>& progress);

} // namespace anc::lab
