// The block loop written frame by frame: for every frame, the four per-sample operations of
// LmsCanceller (one % 128 slot per tap), the tone computed afresh and the 16-bit conversions.
// BlockProcessor::process_block gives bit for bit the same results; the tests hold it to
// this loop and the benchmarks measure it against it.
#pragma once

#include <cstdint>

#include "dsp/block_processor.h"

namespace anc {

// One block through `canceller` with the tone count `phase_count` (0..7999), both moved on
// as BlockProcessor::process_block moves its own.
inline void process_block_per_sample(LmsCanceller& canceller, int& phase_count,
                                     const std::int16_t* capture, std::int16_t* playback,
                                     const ControlState& state) {
    for (int i = 0; i < BLOCK_FRAMES; ++i) {
        canceller.store_error(capture[i] / FULL_SCALE);
        const double x = tone_sample(state.noise_freq, phase_count);
        canceller.store_reference(x);
        const double a = canceller.process_sample(state);
        playback[2 * i] = to_pcm16(x);
        playback[2 * i + 1] = to_pcm16(a);
        canceller.advance();
        phase_count = (phase_count + 1) % PHASE_PERIOD;
    }
}

} // namespace anc
