// The option texts of the processor choice and the estimate of a room's right path.
#include "room/processor_choice.h"

#include <vector>

#include "room/room_options.h"

namespace anc::room {

// parse_algorithm compares option texts with these names, so changing one changes what the option
// accepts.
const char* algorithm_name(Algorithm algorithm) {
    switch (algorithm) {
    case Algorithm::lms:
        return "lms";
    case Algorithm::fxlms:
        return "fxlms";
    case Algorithm::nfxlms:
        return "nfxlms";
    }
    return "";
}

std::string parse_algorithm(const std::string& text, Algorithm& algorithm) {
    // A new algorithm needs an entry in this list as well as a case in algorithm_name, or its name
    // is refused. The match is exact: "LMS" fails.
    for (const Algorithm a : {Algorithm::lms, Algorithm::fxlms, Algorithm::nfxlms}) {
        if (text == algorithm_name(a)) {
            algorithm = a;
            return "";
        }
    }
    return "--algorithm wants lms, fxlms or nfxlms, got '" + text + "'";
}

std::string parse_path_error(const std::string& text, PathError& error) {
    const std::vector<std::string> parts = split_list(text);
    if (parts.size() != 2) {
        return "--path-error wants DEG,SCALE (two values), got '" + text + "'";
    }
    // Filled apart from `error`, so a valid DEG followed by a bad SCALE changes nothing for the
    // caller.
    PathError parsed;
    if (!parse_real(parts[0], -180.0, 180.0, parsed.degrees)) {
        return "--path-error: DEG must be a number of degrees from -180 to 180, got '" + parts[0] +
               "'";
    }
    // The range includes its lower end, so zero needs its own test. The message spells the upper
    // limit out and must follow MAX_PATH_SCALE.
    if (!parse_real(parts[1], 0.0, MAX_PATH_SCALE, parsed.scale) || parsed.scale == 0.0) {
        return "--path-error: SCALE must be a number more than 0 and at most 10, got '" + parts[1] +
               "'";
    }
    error = parsed;
    return "";
}

PathEstimate room_estimate(const PathResponse& room_right, const EstimateChoice& choice) {
    const PathResponse& right = choice.probed ? choice.probed_right : room_right;
    PathEstimate estimate;
    // The estimate's delay counts RING_FRAMES on top of the path's own start: a start of 12 gives
    // RING_FRAMES + 12.
    estimate.delay = RING_FRAMES + right.start;
    estimate.taps = right.taps;
    // The error is only handed on beside the taps, which stay unrotated and unscaled here.
    estimate.phase_error_deg = choice.error.degrees;
    estimate.scale = choice.error.scale;
    return estimate;
}

} // namespace anc::room
