// ControlState: the operator settings. Changed only by the key commands, between blocks;
// only read by the signal path.
#pragma once

#include "common/constants.h"

namespace anc {

struct ControlState {
    int anc_off = 0;                        // 0: the anti-noise is sent out; 1: silenced
    int adapt_fixed = 0;                    // 0: the weights adapt; 1: frozen
    double step_size = STEP_SIZE_INITIAL;   // LMS step; its sign is the update direction
    double noise_freq = NOISE_FREQ_INITIAL; // noise tone frequency in hertz
};

} // namespace anc
