// BlockProcessor: one capture block in, one playback block out, frame by frame through the
// LmsCanceller's per-sample operations.
#include "dsp/block_processor.h"

namespace anc {

void BlockProcessor::reset() {
    canceller.clear();
    phase_count = 0;
}

void BlockProcessor::process_block(const std::int16_t* capture, std::int16_t* playback,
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
