// The straightforward block loop: for every frame, the four per-sample operations of
// LmsCanceller (one % 128 slot per tap), the tone computed afresh and the 16-bit conversions.
// The benchmark's baseline and the reference the block path is tested against.
#pragma once

#include <cstdint>

#include "dsp/block_processor.h"

namespace anc {

inline void process_block_per_sample(BlockProcessor& bp, const std::int16_t* capture,
                                     std::int16_t* playback, const ControlState& state) {
    for (int i = 0; i < BLOCK_FRAMES; ++i) {
        bp.canceller.store_error(capture[i] / FULL_SCALE);
        const double x = tone_sample(state.noise_freq, bp.phase_count);
        bp.canceller.store_reference(x);
        const double a = bp.canceller.process_sample(state);
        playback[2 * i] = to_pcm16(x);
        playback[2 * i + 1] = to_pcm16(a);
        bp.canceller.advance();
        bp.phase_count = (bp.phase_count + 1) % PHASE_PERIOD;
    }
}

} // namespace anc
