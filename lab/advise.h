// The advice of anc-lab advise: for every tone, the keys to press from the start that bring
// the tone at the microphone at or below -40 dB soonest, to the end of the run, chosen from sweep
// runs over the step presses in both directions. The grid's runs also draw the stability map;
// around each direction's fastest point of the grid the presses between its neighbours are run too,
// so the advice is exact to one press.
#pragma once

#include <string>
#include <vector>

#include "lab/sweep.h"

namespace anc::lab {

// The level a setting must reach, and end at, to count as converging.
inline constexpr double CONVERGED_DB = -40.0;
// The most presses tried on each side of a direction's fastest grid point.
inline constexpr int REFINE_PRESSES = 3;

struct ToneAdvice {
    double freq;
    bool converges;     // some setting stays at or below -40 dB from some time to the end
    SweepPoint point;   // the fastest such setting (with the fewest presses among equals)
    PointResult result; // its run
};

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

// The keys of a point from the start, each run of one key counted: "x*3 m*9 r"; "" for none.
std::string counted_keys(const SweepPoint& point);

} // namespace anc::lab
