// The advice of anc-lab advise: for every tone, the keys to press from the start that bring
// the tone at the microphone at or below -40 dB soonest, to the end of the run, chosen from sweep
// runs over the step presses in both directions. The grid's runs also draw the stability map;
// around each direction's fastest point of the grid the presses between its neighbours are run too,
// so the advice is exact to one press.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "lab/sweep.h"
#include "room/room_model.h"

namespace anc::lab {

// The level a setting must reach, and end at, to count as converging.
inline constexpr double CONVERGED_DB = -40.0;
// The most presses tried on each side of a direction's fastest grid point.
inline constexpr int REFINE_PRESSES = 3;

// How much longer than the grid's runs the run is that a recommended setting must hold in.
inline constexpr int HOLD_RUNS = 3;
// The most settings of a tone tried, fastest first, for one with a margin.
inline constexpr int MARGIN_TRIES = 5;
// The least error of a probed right path's gain allowed for, whatever the probe's noise.
inline constexpr double PROBE_GAIN_ERROR_MIN = 0.05;

// What a tone's advice rests on.
enum class Margin {
    none,      // no converging setting of those tried has a margin: the fastest, uncertain
    held,      // a margin: one press fewer and one more converge too, it holds a run HOLD_RUNS
               // times as long, and in a probed room it converges with the right path's gain
               // at both ends of the probe's error
    unbounded, // the margin but for the probe's error, which the probed room's files do not give
};

struct ToneAdvice {
    double freq;
    bool converges;     // some setting stays at or below -40 dB from some time to the end
    SweepPoint point;   // the fastest such setting (with the fewest presses among equals)
    PointResult result; // its run
    Margin margin = Margin::none;
};

// "yes", "no" or "unbounded": a margin as advise.csv writes it.
const char* margin_name(Margin margin);

// The runs the margin's checks need: points of the grid's length (long_run false) or HOLD_RUNS
// times it, in the room as given (gain 1.0) or with its right path's gain multiplied by
// right_gain (the probe's error).
using CheckRuns = std::function<std::vector<PointResult>(const std::vector<SweepPoint>&,
                                                         bool long_run, double right_gain)>;

// The points one press of n fewer and one more than point (the same tone and direction).
std::array<SweepPoint, 2> step_neighbours(const SweepPoint& point);

// The advice of choose_advice with a margin: for each tone, of its converging points (one
// algorithm's) up to MARGIN_TRIES from the fastest, the first whose step neighbours converge,
// which holds a run HOLD_RUNS times as long and, when probe_error is above 0, converges with
// the right path's gain multiplied by 1 - probe_error and by 1 + probe_error; the fastest with
// Margin::none where none does. probe_error NaN: a probed room whose error is not known (the
// margin is then Margin::unbounded at best). Runs what it needs through `run`, all the tones'
// checks of a try together.
std::vector<ToneAdvice> choose_with_margin(const std::vector<double>& freqs,
                                           const std::vector<SweepPoint>& points,
                                           const std::vector<PointResult>& results,
                                           double probe_error, const CheckRuns& run);

// Whether a run counts as converging: from some block to the end of the run every level at or
// below -40 dB with no guard firing, and the last second's mean at or below it.
bool converged(const Summary& summary);

// The points to run besides the grid: for each tone and direction whose fastest grid point
// converges, the presses strictly between that point's neighbours in `step_keys` (sorted), at
// most REFINE_PRESSES on each side, in the grid's order.
std::vector<SweepPoint> refinement_points(const std::vector<SweepPoint>& points,
                                          const std::vector<PointResult>& results,
                                          const std::vector<int>& step_keys);

// The advice for each of freqs from every point run (grid and refinement alike): the
// converging point that holds -40 dB from the earliest time, and among equally fast ones the one
// with the fewest key presses (step presses, and r for reverse).
std::vector<ToneAdvice> choose_advice(const std::vector<double>& freqs,
                                      const std::vector<SweepPoint>& points,
                                      const std::vector<PointResult>& results);

// A right path's gain under this fraction of its passband gain (500 to 2000 Hz) is a notch.
inline constexpr double NOTCH_FRACTION = 0.1;

// The anti-noise a tone needs at the microphone, of full scale: the tone's amplitude times the
// left path's gain at it over the right path's (both as the microphone hears them).
double anti_noise_needed(const room::RoomSetup& room, double freq);

// Why no setting can cancel a tone in the room, or "" when one might: the anti-noise it needs
// beyond the guard's limit (which clears the weights as it gets there), saying whether the
// right path has a notch there or the left is simply too strong.
std::string infeasible_reason(const room::RoomSetup& room, double freq);

// The keys of a point from the start, each run of one key counted: "x*3 m*9 r"; "" for none.
std::string counted_keys(const SweepPoint& point);

} // namespace anc::lab
