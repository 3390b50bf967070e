// FxLmsProcessor: one capture block in, one playback block out, bit for bit the equations of
// the header run sample by sample. A block's references are all known before it is processed
// (the tone depends only on the count and the frequency), so the block's filtered references
// are formed first (fir_sums, or, once the tone has filled the estimate's reach, read from the
// sums of the period already formed); then the updates and outputs run over lines of the 128
// previous samples followed by the block's, LANES samples' output sums side by side (lms_lanes).
#include "dsp/fxlms_processor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <utility>
#include <vector>

#include "dsp/cpu_features.h"
#include "dsp/fir_lanes.h"

namespace anc {

namespace {

constexpr double DEGREE = 3.141592653589793 / 180.0;

// Whether two doubles, or two lists of them, hold the same bits.
bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](double x, double y) { return same_bits(x, y); });
}

} // namespace

PathEstimate gain_delay_estimate(double gain, int delay) {
    PathEstimate estimate;
    estimate.delay = RING_FRAMES + delay;
    estimate.taps = {gain};
    return estimate;
}

FxLmsProcessor::FxLmsProcessor(const PathEstimate& estimate) : wide_lanes_(cpu_has_avx2()) {
    forget_period();
    set_estimate(estimate);
}

void FxLmsProcessor::set_estimate(const PathEstimate& estimate) {
    PathEstimate next = estimate;
    next.delay = std::clamp(next.delay, 0, ESTIMATE_REACH_MAX);
    next.taps.resize(std::clamp<std::size_t>(
        next.taps.size(), 1, static_cast<std::size_t>(ESTIMATE_REACH_MAX - next.delay + 1)));
    // The period's sums are of these taps over this input: kept for the very same bits only.
    if (!same_bits(next.taps, estimate_.taps) ||
        !same_bits(next.phase_error_deg, estimate_.phase_error_deg) ||
        !same_bits(next.scale, estimate_.scale)) {
        forget_period();
    }
    estimate_ = std::move(next);
    taps_finite_ = std::all_of(estimate_.taps.begin(), estimate_.taps.end(),
                               [](double h) { return std::isfinite(h); });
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
    tone_since_ = 0;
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
    if (std::bit_cast<std::uint64_t>(period_freq_) != std::bit_cast<std::uint64_t>(noise_freq)) {
        forget_period();
        period_freq_ = noise_freq;
    }
    tone_freq_ = noise_freq;
    tone_ready_ = true;
    tone_since_ = count_;
}

void FxLmsProcessor::forget_period() noexcept {
    std::fill(std::begin(period_known_), std::end(period_known_), false);
    period_filled_ = 0;
}

void FxLmsProcessor::filter_references() noexcept {
    double* f = filt_line_ + TAP_COUNT;
    const int taps = static_cast<int>(estimate_.taps.size());
    // The oldest input the block's first sum reads, and the first sample whose sums read only
    // inputs of the tone: from there on a sample's f is the one of its place in the period.
    const std::int64_t oldest = count_ - estimate_.delay - (taps - 1);
    const std::int64_t periodic_from = tone_since_ - oldest; // the block's first such sample
    if (period_filled_ == PHASE_PERIOD && periodic_from <= 0) {
        const std::int64_t place = (count_ - estimate_.delay) % PHASE_PERIOD;
        for (int i = 0; i < BLOCK_FRAMES; ++i) {
            f[i] = period_filt_[(place + i) % PHASE_PERIOD];
        }
        return;
    }
    // The inputs those read, in a line: u(n - D - j) for the block's n and every tap j, 0.0
    // before the first sample. A product of 0.0 leaves a sum that began at 0.0 as it was, so
    // these sums are those of the taps that reach a sample alone; where every input is before
    // the first sample, each sum is 0.0.
    constexpr std::int64_t MASK = U_HISTORY - 1;
    const int inputs = taps - 1 + BLOCK_FRAMES;
    if (taps_finite_ && oldest + inputs <= 0) {
        std::fill(f, f + BLOCK_FRAMES, 0.0);
        return;
    }
    int j = static_cast<int>(std::clamp<std::int64_t>(-oldest, 0, inputs));
    std::fill(u_line_, u_line_ + j, 0.0);
    while (j < inputs) { // the history's slots in runs up to its end
        const std::int64_t slot = (oldest + j) & MASK;
        const int run = static_cast<int>(std::min<std::int64_t>(inputs - j, U_HISTORY - slot));
        std::copy(u_hist_ + slot, u_hist_ + slot + run, u_line_ + j);
        j += run;
    }
    fir_sums(estimate_.taps.data(), taps, u_line_, BLOCK_FRAMES, f, SumStart::zero, wide_lanes_);
    for (std::int64_t i = std::max<std::int64_t>(periodic_from, 0); i < BLOCK_FRAMES; ++i) {
        const std::int64_t place = (count_ + i - estimate_.delay) % PHASE_PERIOD;
        if (!period_known_[place]) {
            period_filt_[place] = f[i];
            period_known_[place] = true;
            ++period_filled_;
        }
    }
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
    filter_references();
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
