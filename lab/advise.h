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
// The least error of a probed right path's response allowed for, whatever the probe's noise.
inline constexpr double PROBE_GAIN_ERROR_MIN = 0.05;
// A probed right path's error at a tone is taken as this many times the RMS of one component
// (in phase, in quadrature) of the noise its taps bring to its response there; a tone whose
// error is above PROBE_ERROR_MAX has no margin.
inline constexpr double PROBE_ERROR_SIGMAS = 3.0;
inline constexpr double PROBE_ERROR_MAX = 0.5;

// What a tone's advice rests on.
enum class Margin {
    none,      // no converging setting of those tried has a margin: the fastest, uncertain
    held,      // a margin: one press fewer and one more converge too, it holds a run HOLD_RUNS
               // times as long, and in a probed room it converges with the right path's gain
               // and phase at the tone at the ends of the probe's error there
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

// A loop off from the one given: its right path's gain multiplied by `gain`, its phase at every
// tone lagging `phase_deg` more (room::turned_path).
struct LoopError {
    double gain = 1.0;
    double phase_deg = 0.0;
};

// The runs the margin's checks need: points of the grid's length (long_run false) or HOLD_RUNS
// times it, in the room as given (no error) or with its right path off by `error`.
using CheckRuns = std::function<std::vector<PointResult>(const std::vector<SweepPoint>&,
                                                         bool long_run, const LoopError& error)>;

// The probed right path's error at each of freqs, as a fraction of its response there: its
// taps each carry noise of tap_error times its largest tap (the probe's right_snr_db), which
// adds up over the taps, PROBE_ERROR_SIGMAS times its RMS in one component over the response's
// gain; at least PROBE_GAIN_ERROR_MIN, rounded up to PROBE_GAIN_ERROR_MIN times a power of
// sqrt(2) (the tones of one step share their checks' runs). tap_error 0 (no probe) gives 0 and
// NaN (not known) NaN at every tone.
std::vector<double> probe_errors(const room::PathResponse& right, const std::vector<double>& freqs,
                                 double tap_error);

// The loops at the ends of a probe's error e at a tone: the gain 1 - e and 1 + e, each with
// the phase asin(e) either way.
std::array<LoopError, 4> error_corners(double error);

// The points one press of n fewer and one more than point (the same tone and direction).
std::array<SweepPoint, 2> step_neighbours(const SweepPoint& point);

// The advice of choose_advice with a margin: for each tone, of its converging points (one
// algorithm's) up to MARGIN_TRIES from the fastest, the first whose step neighbours converge,
// which holds a run HOLD_RUNS times as long and, when the tone's probe error (errors, one per
// tone, see probe_errors) is above 0, converges in the loops at its error_corners; the fastest
// with Margin::none where none does, or where the error is above PROBE_ERROR_MAX. An error NaN:
// a probed room whose error is not known (the margin is then Margin::unbounded at best). Runs
// what it needs through `run`, all the tones' checks of a try together.
std::vector<ToneAdvice> choose_with_margin(const std::vector<double>& freqs,
                                           const std::vector<SweepPoint>& points,
                                           const std::vector<PointResult>& results,
                                           const std::vector<double>& errors, const CheckRuns& run);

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
