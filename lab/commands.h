// The three commands of anc-lab on checked options: run (one closed-loop run with its files),
// sweep (a grid of runs) and plot (the trace and figure of a recording of anc-room).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lab/key_schedule.h"
#include "lab/sweep.h"
#include "room/room_model.h"

namespace anc::lab {

inline constexpr long DEFAULT_BLOCKS = 800; // 20 seconds

struct RunOptions {
    room::RoomSetup room;
    long blocks = DEFAULT_BLOCKS;
    std::vector<KeyPress> keys; // sorted by block
    std::string out_dir = ".";
};

// The axes a sweep's heat map can show.
enum class SweepAxis { freq, step_keys, direction, right_delay };
inline constexpr SweepAxis SWEEP_AXES[] = {SweepAxis::freq, SweepAxis::step_keys,
                                           SweepAxis::direction, SweepAxis::right_delay};

struct SweepOptions {
    room::RoomSetup room;
    SweepGrid grid;
    long blocks = DEFAULT_BLOCKS;
    int jobs = 1;
    SweepAxis x_axis = SweepAxis::freq;
    SweepAxis y_axis = SweepAxis::step_keys;
    std::string out_dir = ".";
};

struct PlotOptions {
    room::RoomPaths paths = room::DEFAULT_PATHS;
    std::string dir;
    std::vector<std::int16_t> playback; // the recording's playback.wav, frames of left, right
    std::vector<std::int16_t> mic;      // the recording's mic.wav
};

// Each returns the exit status: 0, or 1 after one line on standard error when an output
// cannot be written.
int run_command(const RunOptions& options);
int sweep_command(const SweepOptions& options);
int plot_command(const PlotOptions& options);

// The option name of an axis ("freq", "step-keys", "direction", "right-delay").
const char* axis_name(SweepAxis axis);

} // namespace anc::lab
