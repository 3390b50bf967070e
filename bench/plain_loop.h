// The plain strict double loop: the LMS canceller as one would first write it, frame by frame
// over a linear history (each reference stored twice, so the 128 taps read one straight run),
// with the same arithmetic in the same order, so its results are exact. Compiled on its own
// with -O3 -march=native, it shows what the compiler makes of the straightforward code.
#pragma once

#include <cstdint>

#include "common/control_state.h"
#include "dsp/lms_canceller.h"

namespace anc::bench {

struct PlainLoop {
    double weights[TAP_COUNT];
    double history[2 * TAP_COUNT]; // history[newest + k]: the reference k samples old
    int newest;
    int phase_count;

    void reset();
    void process_block(const std::int16_t* capture, std::int16_t* playback,
                       const ControlState& state);
};

} // namespace anc::bench
