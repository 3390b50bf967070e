// FxLmsProcessor: one capture block in, one playback block out, bit for bit the equations of
// the header run sample by sample. A block's references are all known before it is processed
// (the tone depends only on the count and the frequency), so the block's filtered references
// are formed first (fir_sums); then the updates and outputs run over lines of the 128 previous
// samples followed by the block's, LANES samples' output sums side by side (lms_lanes).
#include "dsp/fxlms_processor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>

#include "dsp/cpu_features.h"
#include "dsp/fir_lanes.h"

namespace anc {

namespace {

constexpr double DEGREE = 3.141592653589793 / 180.0;

} // namespace

PathEstimate gain_delay_estimate(double gain, int delay) {
    PathEstimate estimate;
    estimate.delay = RING_FRAMES + delay;
    estimate.taps = {gain};
    return estimate;
}

FxLmsProcessor::FxLmsProcessor(const PathEstimate& estimate) : wide_lanes_(cpu_has_avx2()) {
    set_estimate(estimate);
}

void FxLmsProcessor::set_estimate(const PathEstimate& estimate) {
    estimate_ = estimate;
    estimate_.delay = std::clamp(estimate_.delay, 0, ESTIMATE_REACH_MAX);
    estimate_.taps.resize(std::clamp<std::size_t>(
        estimate_.taps.size(), 1,
        static_cast<std::size_t>(ESTIMATE_REACH_MAX - estimate_.delay + 1)));
    phase_shift_ = estimate_.phase_error_deg * DEGREE;
    tone_ready_ = false;
    reset();
}

void FxLmsProcessor::set_normalised(bool normalised) {
    normalised_ = normalised;
    reset();
}

void FxLmsProcessor::reset() noexcept {
    phase_count_ = 0;
    count_ = 0;
    guard_firings_ = 0;
    std::fill(std::begin(weights_), std::end(weights_), 0.0);
    std::fill(std::begin(u_hist_), std::end(u_hist_), 0.0);
    std::fill(std::begin(ref_line_), std::end(ref_line_), 0.0);
    std::fill(std::begin(filt_line_), std::end(filt_line_), 0.0);
}

void FxLmsProcessor::fill_tone(double noise_freq) noexcept {
    for (int p = 0; p < PHASE_PERIOD; ++p) {
        tone_[p] = tone_sample(noise_freq, p);
        // The tone's argument turned back by the estimate's phase error.
        input_[p] = std::sin(tone_argument(noise_freq, p) - phase_shift_) * NOISE_AMPLITUDE *
                    estimate_.scale;
    }
    tone_freq_ = noise_freq;
    tone_ready_ = true;
}

void FxLmsProcessor::process_block(const std::int16_t* capture, std::int16_t* playback,
                                   const ControlState& state) noexcept {
    // Compared bit for bit: the tables hold exactly the values of this frequency.
    if (!tone_ready_ || std::bit_cast<std::uint64_t>(tone_freq_) !=
                            std::bit_cast<std::uint64_t>(state.noise_freq)) {
        fill_tone(state.noise_freq);
    }

    // The block's tone and estimate input, then its filtered references: the delay may be
    // shorter than a block, so every u of the block is in place before any f is formed.
    constexpr std::int64_t MASK = U_HISTORY - 1;
    for (int i = 0; i < BLOCK_FRAMES; ++i) {
        const int p = (phase_count_ + i) % PHASE_PERIOD;
        ref_line_[TAP_COUNT + i] = tone_[p];
        u_hist_[(count_ + i) & MASK] = input_[p];
    }
    // The inputs those read, in a line: u(n - D - j) for the block's n and every tap j, 0.0
    // before the first sample. A product of 0.0 leaves a sum that began at 0.0 as it was, so
    // these sums are those of the taps that reach a sample alone.
    const int taps = static_cast<int>(estimate_.taps.size());
    const int inputs = taps - 1 + BLOCK_FRAMES;
    const std::int64_t oldest = count_ - estimate_.delay - (taps - 1);
    int j = static_cast<int>(std::clamp<std::int64_t>(-oldest, 0, inputs));
    std::fill(u_line_, u_line_ + j, 0.0);
    while (j < inputs) { // the history's slots in runs up to its end
        const std::int64_t slot = (oldest + j) & MASK;
        const int run = static_cast<int>(std::min<std::int64_t>(inputs - j, U_HISTORY - slot));
        std::copy(u_hist_ + slot, u_hist_ + slot + run, u_line_ + j);
        j += run;
    }
    fir_sums(estimate_.taps.data(), taps, u_line_, BLOCK_FRAMES, filt_line_ + TAP_COUNT,
             SumStart::zero, wide_lanes_);
    if (normalised_) {
        // f unscaled; each sample's step, from the power of the 128 f its update reads, goes
        // into its error.
        for (int j = 0; j < LINE; ++j) {
            step_filt_rev_[LINE - 1 - j] = filt_line_[j];
        }
        for (int i = 0; i < BLOCK_FRAMES; ++i) {
            double power = 0.0;
            for (int k = 0; k < TAP_COUNT; ++k) {
                const double f = filt_line_[TAP_COUNT + i - k];
                power = power + f * f;
            }
            const double step = (state.step_size * NORMALISED_POWER) / (NORMALISED_FLOOR + power);
            err_line_[i] = step * (capture[i] / FULL_SCALE);
        }
    } else {
        for (int j = 0; j < LINE; ++j) {
            step_filt_rev_[LINE - 1 - j] = state.step_size * filt_line_[j];
        }
        for (int i = 0; i < BLOCK_FRAMES; ++i) {
            err_line_[i] = capture[i] / FULL_SCALE;
        }
    }

    // Groups of samples, each cut short at a firing guard.
    const bool adapt = state.adapt_fixed == 0;
    int s = 0;
    while (s < BLOCK_FRAMES) {
        const int count = std::min(LANES, BLOCK_FRAMES - s);
        double y[LANES];
        const LmsGroup g = {weights_, ref_line_ + TAP_COUNT + s,
                            step_filt_rev_ + (LINE - 1 - TAP_COUNT - s), err_line_ + s, y};
        lms_lanes<LANES>(g, count, adapt, wide_lanes_);
        int done = count;
        for (int l = 0; l < count; ++l) {
            if (guard_fires(y[l])) {
                std::fill(std::begin(weights_), std::end(weights_), 0.0);
                y[l] = 0.0;
                ++guard_firings_;
                done = l + 1;
                break;
            }
        }
        for (int l = 0; l < done; ++l) {
            out_line_[s + l] = state.anc_off == 0 ? y[l] : 0.0;
        }
        s += done;
    }
    for (int i = 0; i < BLOCK_FRAMES; ++i) {
        playback[2 * i] = to_pcm16(ref_line_[TAP_COUNT + i]);
        playback[2 * i + 1] = to_pcm16(out_line_[i]);
    }

    // The block's last 128 samples become the next block's history.
    std::copy(ref_line_ + BLOCK_FRAMES, ref_line_ + BLOCK_FRAMES + TAP_COUNT, ref_line_);
    std::copy(filt_line_ + BLOCK_FRAMES, filt_line_ + BLOCK_FRAMES + TAP_COUNT, filt_line_);
    count_ += BLOCK_FRAMES;
    phase_count_ = (phase_count_ + BLOCK_FRAMES) % PHASE_PERIOD;
}

} // namespace anc
