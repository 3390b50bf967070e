// The plain strict double loop (see plain_loop.h).
#include "bench/plain_loop.h"

#include <algorithm>
#include <iterator>

#include "dsp/block_processor.h"

namespace anc::bench {

void PlainLoop::reset() {
    std::fill(std::begin(weights), std::end(weights), 0.0);
    std::fill(std::begin(history), std::end(history), 0.0);
    newest = 0;
    phase_count = 0;
}

void PlainLoop::process_block(const std::int16_t* capture, std::int16_t* playback,
                              const ControlState& state) {
    for (int i = 0; i < BLOCK_FRAMES; ++i) {
        const double e = capture[i] / FULL_SCALE;
        const double x = tone_sample(state.noise_freq, phase_count);
        newest = (newest + TAP_COUNT - 1) % TAP_COUNT;
        history[newest] = x;
        history[newest + TAP_COUNT] = x;
        const double* h = history + newest;
        if (state.adapt_fixed == 0) {
            for (int k = 0; k < TAP_COUNT; ++k) {
                weights[k] = weights[k] - (state.step_size * h[k]) * e;
            }
        }
        double y = 0.0;
        for (int k = 0; k < TAP_COUNT; ++k) {
            y = y + h[k] * weights[k];
        }
        if (guard_fires(y)) {
            std::fill(std::begin(weights), std::end(weights), 0.0);
            y = 0.0;
        }
        const double a = state.anc_off == 0 ? y : 0.0;
        playback[2 * i] = to_pcm16(x);
        playback[2 * i + 1] = to_pcm16(a);
        phase_count = (phase_count + 1) % PHASE_PERIOD;
    }
}

} // namespace anc::bench
