// The peer: liquid-dsp's LMS equaliser eqlms_rrrf with 128 taps on the same blocks, one push,
// execute and step per sample (its reference the tone, its error the captured sample). It is
// single precision and normalised, so its output is not the canceller's; it shows what a
// general library's LMS costs for the same work. Built only where liquid-dsp is installed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <complex>

#include "bench/block_harness.h"

// liquid-dsp 1.5.0's header marks eqlms_rrrf_push deprecated by a misplaced macro.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <liquid/liquid.h>

namespace anc::bench {
namespace {

struct LiquidEqlms {
    eqlms_rrrf q = nullptr;
    int phase_count = 0;

    LiquidEqlms() = default;
    LiquidEqlms(const LiquidEqlms&) = delete;
    LiquidEqlms& operator=(const LiquidEqlms&) = delete;
    ~LiquidEqlms() {
        if (q != nullptr) {
            eqlms_rrrf_destroy(q);
        }
    }
    void reset() {
        if (q != nullptr) {
            eqlms_rrrf_destroy(q);
        }
        float zeros[TAP_COUNT] = {};
        q = eqlms_rrrf_create(zeros, TAP_COUNT);
        eqlms_rrrf_set_bw(q, static_cast<float>(STEP_SIZE_INITIAL));
        phase_count = 0;
    }
    void process_block(const std::int16_t* capture, std::int16_t* playback,
                       const ControlState& state) {
        for (int i = 0; i < BLOCK_FRAMES; ++i) {
            const float e = static_cast<float>(capture[i] / FULL_SCALE);
            const double x = tone_sample(state.noise_freq, phase_count);
            float y = 0.0f;
            eqlms_rrrf_push(q, static_cast<float>(x));
            eqlms_rrrf_execute(q, &y);
            eqlms_rrrf_step(q, y - e, y); // desired - actual = -e
            playback[2 * i] = to_pcm16(x);
            playback[2 * i + 1] = to_pcm16(std::clamp(static_cast<double>(y), -0.99, 0.99));
            phase_count = (phase_count + 1) % PHASE_PERIOD;
        }
    }
};

void BM_liquid_eqlms_rrrf(benchmark::State& bench) {
    run_blocks<LiquidEqlms>(bench);
}
BENCHMARK(BM_liquid_eqlms_rrrf);

} // namespace
} // namespace anc::bench
