// BlockProcessor: turns one captured block (200 mono samples, the error signal) into one
// playback block (200 stereo frames: the noise tone left, the anti-noise right).
#pragma once

#include <cstdint>

#include "common/control_state.h"
#include "dsp/lms_canceller.h"

namespace anc {

inline constexpr double TWO_PI = 6.283185307179586;
inline constexpr int PHASE_PERIOD = 8000;
inline constexpr double NOISE_AMPLITUDE = 0.8;

struct BlockProcessor {
    int phase_count; // the tone's sample counter, 0..7999
    LmsCanceller canceller;

    void reset();
    // capture: BLOCK_FRAMES samples; playback: BLOCK_FRAMES frames of left, right.
    void process_block(const std::int16_t* capture, std::int16_t* playback,
                       const ControlState& state);
};

} // namespace anc
