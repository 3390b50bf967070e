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

// Samples whose filter outputs are summed side by side in the block path.
inline constexpr int BLOCK_LANES = 16;

struct BlockProcessor {
    int phase_count; // the tone's sample counter, 0..7999
    LmsCanceller canceller;

    // The block path's fixed working storage; its contents never outlive one block, except
    // the tone table, which holds the tone over one period for the frequency tone_freq.
    double tone[PHASE_PERIOD];
    double tone_freq;
    bool tone_ready = false;
    // true: the block path's lanes run four doubles wide (AVX2); false: as wide as the
    // baseline instruction set allows. reset sets it where the processor has AVX2; the
    // results are the same bits either way.
    bool wide_lanes = false;
    // The 128 previous references then the block's 200, oldest first, and zero padding for
    // the lanes past the block's end.
    double ref_line[TAP_COUNT + BLOCK_FRAMES + BLOCK_LANES];
    // step_size × ref_line, newest first: the weight update reads it tap by tap.
    double step_ref_rev[TAP_COUNT + BLOCK_FRAMES + BLOCK_LANES];
    double err_line[BLOCK_FRAMES + BLOCK_LANES];
    double out_line[BLOCK_FRAMES];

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
