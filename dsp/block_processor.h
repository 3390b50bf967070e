// BlockProcessor: turns one captured block (200 mono samples, the error signal) into one
// playback block (200 stereo frames: the noise tone left, the anti-noise right).
#pragma once

#include <cmath>
#include <cstdint>

#include "common/constants.h"
#include "common/control_state.h"
#include "dsp/lms_canceller.h"
#include "dsp/processor.h"

namespace anc {

inline constexpr double TWO_PI = 6.283185307179586;
inline constexpr int PHASE_PERIOD = SAMPLE_RATE; // one second: a whole-hertz tone repeats
inline constexpr double NOISE_AMPLITUDE = 0.8;

// Samples whose filter outputs are summed side by side in the block path: two quads, whose
// error samples stay in registers over all 128 taps.
inline constexpr int BLOCK_LANES = 8;

// The processor contract of dsp/processor.h over LmsCanceller's state, a block at a time.
class BlockProcessor {
public:
    // A processor as reset leaves it: the canceller cleared, phase_count 0.
    BlockProcessor();
    // A processor that goes on from the given canceller and tone count (0..7999).
    BlockProcessor(const LmsCanceller& canceller, int phase_count);

    // Clears the canceller and sets phase_count to 0.
    void reset() noexcept;
    // capture: BLOCK_FRAMES samples; playback: BLOCK_FRAMES frames of left, right.
    void process_block(const std::int16_t* capture, std::int16_t* playback,
                       const ControlState& state) noexcept;

    // The canceller's state as the blocks so far leave it, bit for bit that of LmsCanceller
    // run sample by sample.
    const LmsState& lms() const noexcept { return lms_; }
    std::uint64_t guard_firings() const noexcept { return lms_.guard_firings; }
    int phase_count() const noexcept { return phase_count_; }

    // true: the block path's lanes run four doubles wide (AVX2), chosen where the processor
    // has it; false: as wide as the baseline instruction set allows. The results are the
    // same bits either way.
    bool wide_lanes() const { return wide_lanes_; }
    void use_portable_lanes() { wide_lanes_ = false; }

private:
    int phase_count_; // the tone's sample counter, 0..7999
    LmsState lms_;
    bool wide_lanes_;

    // The block path's fixed working storage; its contents never outlive one block, except
    // the tone table, which holds the tone over one period for the frequency tone_freq_.
    double tone_[PHASE_PERIOD];
    double tone_freq_ = 0.0;
    bool tone_ready_ = false;
    // The lines start on cache lines, as the weights do. The 128 previous references then
    // the block's 200, oldest first, and zero padding for the lanes past the block's end.
    alignas(64) double ref_line_[TAP_COUNT + BLOCK_FRAMES + BLOCK_LANES];
    // step_size × ref_line_, newest first: the weight update reads it tap by tap.
    alignas(64) double step_ref_rev_[TAP_COUNT + BLOCK_FRAMES + BLOCK_LANES];
    alignas(64) double err_line_[BLOCK_FRAMES + BLOCK_LANES];
    // The filter outputs y of the block, before the anti-noise switch.
    alignas(64) double out_line_[BLOCK_FRAMES + BLOCK_LANES];

    void fill_tone(double noise_freq) noexcept;
    void fill_lines(const std::int16_t* capture, const ControlState& state) noexcept;
};

static_assert(BlockProcessing<BlockProcessor>);

// The noise tone's argument at sample count phase_count: ((f × 2π) ÷ 8000) × count, evaluated
// left to right.
inline double tone_argument(double noise_freq, int phase_count) noexcept {
    return ((noise_freq * TWO_PI) / static_cast<double>(SAMPLE_RATE)) *
           static_cast<double>(phase_count);
}

// The noise tone at sample count phase_count: sin(argument) × 0.8.
inline double tone_sample(double noise_freq, int phase_count) noexcept {
    return std::sin(tone_argument(noise_freq, phase_count)) * NOISE_AMPLITUDE;
}

// A real sample in (-1, 1) as a 16-bit sample: × FULL_SCALE, truncated toward zero.
inline std::int16_t to_pcm16(double v) noexcept {
    return static_cast<std::int16_t>(v * FULL_SCALE);
}

} // namespace anc
