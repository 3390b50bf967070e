// The commands of anc-lab on checked options: run (one closed-loop run with its files), sweep
// (a grid of runs), plot (the trace and figure of a recording of anc-room), advise (the keys
// that converge fastest at each tone) and room (a room folder from physical parameters).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/plots.h"
#include "io/output_folder.h"
#include "lab/key_schedule.h"
#include "lab/sweep.h"
#include "room/room_generator.h"
#include "room/room_model.h"

namespace anc::lab {

inline constexpr long DEFAULT_BLOCKS = 800; // 20 seconds

struct RunOptions {
    room::RoomSetup room;
    Processing processing;
    long blocks = DEFAULT_BLOCKS;
    std::vector<KeyPress> keys; // sorted by block
};

// The axes a sweep's heat map can show.
enum class SweepAxis { freq, step_keys, direction, right_delay, algorithm, keeper };
inline constexpr SweepAxis SWEEP_AXES[] = {SweepAxis::freq,      SweepAxis::step_keys,
                                           SweepAxis::direction, SweepAxis::right_delay,
                                           SweepAxis::algorithm, SweepAxis::keeper};

struct SweepOptions {
    room::RoomSetup room;
    SweepGrid grid;
    room::EstimateChoice estimate; // of the filtered-x LMS points
    long blocks = DEFAULT_BLOCKS;
    int jobs = 1;
    SweepAxis x_axis = SweepAxis::freq;
    SweepAxis y_axis = SweepAxis::step_keys;
    // advise: the noise of a probed right path's taps over its largest tap (from right_snr_db),
    // which bounds its response at each tone (probe_errors); 0.0 for a room taken as exact, NaN
    // for a probed one whose noise is unknown.
    double probe_error = 0.0;
    // What makes two sweeps the same (their command line but for --jobs and --out): a sweep
    // resumes from the rows of an interrupted one only when this matches, and what its inputs
    // hold (the room's paths, the ambient sound, the estimate) is the same.
    std::string identity;
    // Part `shard` of `shards` (--shard K/N): only the points i with i % N == K - 1 run, and
    // their results go to part_file(K, N) instead of sweep.csv and sweep.png. 1 of 1: all.
    int shard = 1;
    int shards = 1;
    // The results read from the parts' files (--merge), known[i] for each point they hold:
    // all of them, so that the sweep runs none and writes its files from them.
    std::vector<bool> merged_known;
    std::vector<PointResult> merged;
};

// The file in which part K of N of a sweep leaves its points' results: "sweep-K-of-N.points".
std::string part_file(int shard, int shards);

// What a sweep's journal and its parts begin with: its command line (options.identity) and a
// digest of what its inputs hold (the room's paths, ambient sound, equalizer and estimate), so
// that results of other inputs read under the same names are never taken for its own.
std::string journal_key(const SweepOptions& options);

// Reads every part's file (part_file) in the folders, of the sweep `identity` (its journal_key)
// with point_count points, into known and results, sized point_count. Returns "" when they hold
// every point, or one line saying what is wrong: a folder that cannot be read, a part of
// another sweep or of another count of parts, or a part in none of the folders.
std::string read_parts(const std::vector<std::string>& dirs, const std::string& identity,
                       std::size_t point_count, std::vector<bool>& known,
                       std::vector<PointResult>& results);

// The file in a sweep's output folder that keeps its completed points while it runs; a sweep
// interrupted leaves it there, and the same sweep run again takes its points from it.
inline constexpr char SWEEP_JOURNAL[] = "sweep.partial";

struct PlotOptions {
    room::RoomSetup room; // the room the recording was made in (only its left path is used)
    std::string dir;
    std::vector<std::int16_t> playback; // the recording's playback.wav, frames of left, right
    std::vector<std::int16_t> mic;      // the recording's mic.wav
};

// Each writes its files into the folder (begun), all of them or none, and returns the exit
// status: 0, or 1 after one line on standard error when an output cannot be written.
int run_command(const RunOptions& options, room::OutputFolder& out);
int sweep_command(const SweepOptions& options, room::OutputFolder& out);
int plot_command(const PlotOptions& options, room::OutputFolder& out);
// The advice over the grid's tones and step presses, in both directions (the grid's right
// delay is the room's): advise.csv and advise.png, then the table on standard output.
int advise_command(const SweepOptions& options, room::OutputFolder& out);

// A generated room's folder: room.txt, left.wav and right.wav, then one line on standard
// output saying what was written.
int room_command(const room::GeneratedRoom& generated, room::OutputFolder& out);

// advise.png's panels from the grid's points and results: for each algorithm of the grid, one
// panel per direction (normal, then reverse), tone by step presses, each cell a point's final
// attenuation. The figure's caption counts every run it shows, of all its panels.
std::vector<HeatMap> advice_maps(const SweepOptions& options, const std::vector<SweepPoint>& points,
                                 const std::vector<PointResult>& results);

// run_command's run and files without its summary line, which goes to summary_text. Returns
// an empty string or the one line saying what could not be written.
std::string run_and_write(const RunOptions& options, room::OutputFolder& out,
                          std::string& summary_text);

// Whether a sweep's heat map draws one panel per algorithm: when the sweep runs more than one
// and neither of the map's axes is the algorithm.
bool panels_by_algorithm(const SweepOptions& options);

// The option name of an axis ("freq", "step-keys", "direction", "right-delay", "algorithm").
const char* axis_name(SweepAxis axis);

} // namespace anc::lab
