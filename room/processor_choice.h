// The choice of processor for the programs that run a room, and the anti-noise path estimate
// that filtered-x LMS works with: the option texts --algorithm and --path-error (the probe
// folder of --estimate-dir is read by io/path_files.h), and the estimate of a right path as the
// processor's loop sees it.
#pragma once

#include <string>

#include "dsp/fxlms_processor.h"
#include "room/room_model.h"

namespace anc::room {

// lms: the program's own processor (BlockProcessor); fxlms: FxLmsProcessor; nfxlms: the same
// with its step normalised by the filtered reference's power.
enum class Algorithm { lms, fxlms, nfxlms };

// Whether the algorithm filters the reference through an estimate of the right path.
inline bool filtered_x(Algorithm algorithm) {
    return algorithm != Algorithm::lms;
}

inline constexpr double MAX_PATH_SCALE = 10.0;

// A deliberate error of the estimate: its response turned by `degrees` of extra lag at every
// frequency and multiplied by `scale`.
struct PathError {
    double degrees = 0.0;
    double scale = 1.0;
};

// "lms", "fxlms" or "nfxlms".
const char* algorithm_name(Algorithm algorithm);
// Returns an empty string when the text names an algorithm, else one line.
std::string parse_algorithm(const std::string& text, Algorithm& algorithm);
// "DEG,SCALE": DEG from -180 to 180, SCALE more than 0 and at most 10. Returns an empty string
// (and fills the record) or one line.
std::string parse_path_error(const std::string& text, PathError& error);

// What filtered-x LMS takes as its estimate of the right path: the room's own, or one that
// anc-probe measured (the right path of its folder), either exact but for the deliberate error.
struct EstimateChoice {
    PathError error;
    bool probed = false;
    PathResponse probed_right; // when probed
};

// The estimate of the chosen right path (the room's own, `room_right`, unless a probed one was
// chosen): the ring, then the path's impulse response from its first tap's delay on (for a
// gain-and-delay path, the delay and the gain), with the choice's deliberate error.
PathEstimate room_estimate(const PathResponse& room_right, const EstimateChoice& choice);

} // namespace anc::room
