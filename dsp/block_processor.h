// BlockProcessor: turns one captured block (200 mono samples, the error signal) into one
// playback block (200 stereo frames: the noise tone left, the anti-noise right).
#pragma once

#include <cmath>
#include <cstdint>

#include "common/constants.h"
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

// The noise tone at sample count phase_count: sin(((f × 2π) ÷ 8000) × count) × 0.8,
// evaluated left to right.
inline double tone_sample(double noise_freq, int phase_count) {
    const double theta = ((noise_freq * TWO_PI) / static_cast<double>(SAMPLE_RATE)) *
                         static_cast<double>(phase_count);
    return std::sin(theta) * NOISE_AMPLITUDE;
}

// A real sample in (-1, 1) as a 16-bit sample: × FULL_SCALE, truncated toward zero.
inline std::int16_t to_pcm16(double v) {
    return static_cast<std::int16_t>(v * FULL_SCALE);
}

} // namespace anc
