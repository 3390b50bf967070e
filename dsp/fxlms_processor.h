// FxLmsProcessor: the block processor's filtered-x LMS counterpart. The same tone on the left
// channel, the same 128-tap filter over it on the right, the same settings, keys and divergence
// guard; only the weight update differs: each weight moves with the reference as it reaches the
// microphone, the tone filtered through an estimate of the anti-noise path, instead of with the
// reference itself. That path, seen from the processor, is the whole loop: the anti-noise
// computed from capture sample n sounds a ring of playback later and reaches the microphone
// through the right speaker's path, so it is first heard in error sample n + 8000 + delay.
//
// One sample n, with e(n) the error, x(n) the tone, u(n) the estimate's input (the tone turned
// and scaled by the estimate's deliberate error, see PathEstimate), mu = step_size:
//   filtered  f(n) := 0.0;  f(n) := f(n) + h[j] * u(n - D - j)   j = 0, 1, ... in order
//   update    w[k] := w[k] - (mu * f(n - k)) * e(n)              k = 0..127, unless frozen
//   output    y := 0.0;  y := y + x(n - k) * w[k]                k = 0, 1, ..., 127 in order
//   guard     |trunc32(y)| > 0.99 (|y| >= 1.0): w := 0, y := 0.0
//   out(n)    := anc_off == 0 ? y : 0.0
// with u and x of samples before the first one 0.0.
//
// Normalised (set_normalised), the step is scaled by the filtered reference's power over the
// filter, as normalised filtered-x LMS does (S. M. Kuo and D. R. Morgan, "Active Noise Control
// Systems: Algorithms and DSP Implementations", Wiley 1996, sec. 3.4), so that a tone the
// anti-noise path carries strongly and one it carries weakly adapt at the same pace:
//   power     P(n) := 0.0;  P(n) := P(n) + f(n - k) * f(n - k)    k = 0, 1, ..., 127 in order
//   step      mu(n) := (mu * NORMALISED_POWER) / (NORMALISED_FLOOR + P(n))
//   update    w[k] := w[k] - f(n - k) * (mu(n) * e(n))          k = 0..127, unless frozen
// NORMALISED_POWER is that power in the default desk (a path of gain 0.4), where the step is
// then the plain one; NORMALISED_FLOOR keeps the step finite while no reference has arrived.
// The direction key negates mu, which is the
// same as negating the estimate: with r pressed, the update follows the path turned by 180°.
// Filtered-x LMS converges while the estimate's phase at the tone lies within about ±90° of the
// true path's, whatever that phase is; plain LMS needs the path itself near 0° (or 180° with r).
//
// The method: filtered-x LMS as J. C. Burgess, "Active adaptive sound control in a duct: a
// computer simulation", J. Acoust. Soc. Am. 70(3), 715-726 (1981), applied it to sound, and as
// B. Widrow and S. D. Stearns, "Adaptive Signal Processing", Prentice-Hall (1985), derive it;
// the ±90° condition on the estimate's phase as in S. M. Kuo and D. R. Morgan, "Active Noise
// Control Systems: Algorithms and DSP Implementations", Wiley (1996).
#pragma once

#include <cstdint>
#include <vector>

#include "common/constants.h"
#include "common/control_state.h"
#include "dsp/block_processor.h"
#include "dsp/lms_canceller.h"
#include "dsp/processor.h"

namespace anc {

// How far back an estimate may reach, its last tap included: the ring (the loop of a speaker
// path of no delay) and the longest speaker delay.
inline constexpr int ESTIMATE_REACH_MAX = 2 * RING_FRAMES;

// A model of the anti-noise path as the processor sees it: from the sample the anti-noise is
// computed from to the error samples that hear it, as a delay of whole samples followed by an
// impulse response, and a deliberate error to study how far wrong it may be.
struct PathEstimate {
    int delay = RING_FRAMES;  // samples before taps[0]: the ring and the speaker's delay
    std::vector<double> taps; // the impulse response after the delay, at least one tap
    // The deliberate error: the estimate's response turned by phase_error_deg degrees of extra
    // lag at every frequency and multiplied by scale. The reference is the synthesised tone, so
    // the turned estimate of the tone is the tone shifted by that angle: the estimate is fed
    // u(n) = sin(theta(n) - phase) * 0.8 * scale instead of x(n) = sin(theta(n)) * 0.8, theta(n)
    // being the tone's argument. With no error (0 degrees, scale 1) u is x, bit for bit.
    double phase_error_deg = 0.0;
    double scale = 1.0;
};

// The filtered reference's power over the 128 taps in the default desk: the tone's 0.8 through
// a path of gain 0.4, (0.8 * 0.4)^2 / 2 a sample.
inline constexpr double NORMALISED_POWER = TAP_COUNT * (0.32 * 0.32) / 2.0;
inline constexpr double NORMALISED_FLOOR = NORMALISED_POWER / 100.0;

// The exact estimate of a speaker path of gain `gain` and delay `delay` samples after the
// ring: one tap.
PathEstimate gain_delay_estimate(double gain, int delay);

// The processor contract of dsp/processor.h with the filtered-x update.
class FxLmsProcessor {
public:
    // Samples whose output sums run side by side.
    static constexpr int LANES = 4;

    // Sets the estimate and resets. An estimate needs at least one tap and a delay of 0 or
    // more, its last tap at most ESTIMATE_REACH_MAX back; taps beyond that are left out. Its
    // taps are copied here, once: nothing is allocated while blocks are processed.
    explicit FxLmsProcessor(const PathEstimate& estimate);
    // Keeps the estimate: clears the weights and the histories, sets phase_count to 0.
    void reset() noexcept;
    // Takes a new estimate, then resets.
    void set_estimate(const PathEstimate& estimate);
    // The plain update (false, as made) or the normalised one, then resets.
    void set_normalised(bool normalised);
    bool normalised() const { return normalised_; }
    // capture: BLOCK_FRAMES samples; playback: BLOCK_FRAMES frames of left, right.
    void process_block(const std::int16_t* capture, std::int16_t* playback,
                       const ControlState& state) noexcept;

    const double* weights() const noexcept { return weights_; }
    int phase_count() const noexcept { return phase_count_; }
    std::uint64_t guard_firings() const noexcept { return guard_firings_; } // since reset
    const PathEstimate& estimate() const { return estimate_; }
    bool wide_lanes() const { return wide_lanes_; }
    void use_portable_lanes() { wide_lanes_ = false; }

private:
    // Samples of u kept: the longest reach and the block, to a power of two.
    static constexpr int U_HISTORY = 32768;
    static_assert(ESTIMATE_REACH_MAX + BLOCK_FRAMES <= U_HISTORY);
    // A line: the 128 previous samples then the block's, oldest first, and zero padding for the
    // lanes past the block's end.
    static constexpr int LINE = TAP_COUNT + BLOCK_FRAMES + LANES;

    PathEstimate estimate_;
    bool normalised_ = false;
    // true: the lanes run four doubles wide (AVX2), where the processor has it; the same bits
    // either way.
    bool wide_lanes_;
    double phase_shift_; // the estimate's turn in radians
    int phase_count_;    // the tone's sample counter, 0..7999
    std::int64_t count_; // samples processed since reset
    std::uint64_t guard_firings_;
    double weights_[TAP_COUNT];

    // The tone and the estimate's input over one period at the frequency tone_freq_.
    double tone_[PHASE_PERIOD];
    double input_[PHASE_PERIOD];
    double tone_freq_ = 0.0;
    bool tone_ready_ = false;
    std::int64_t tone_since_ = 0; // the first sample of u from input_ (the tone's start, or 0)

    // The filtered references of the tone once it is all u reaches back to: the estimate's input
    // repeats every PHASE_PERIOD samples, so f(n) is then period_filt_[(n - D) mod PHASE_PERIOD],
    // the same sums of the same inputs. Kept while the tone and the estimate's taps, phase error
    // and scale stay (through reset() too); an entry is filled as the sample is first filtered.
    double period_filt_[PHASE_PERIOD];
    bool period_known_[PHASE_PERIOD];
    int period_filled_ = 0; // entries known; PHASE_PERIOD: the block's f are read from the table
    double period_freq_ = 0.0;
    bool taps_finite_ = false; // every tap a finite number: then h[j] * 0.0 is a zero

    double u_hist_[U_HISTORY]; // u(n) in slot n mod U_HISTORY
    // The block's filtered references read: the estimate's taps - 1 samples before the block's
    // first, then the block's, oldest first.
    double u_line_[ESTIMATE_REACH_MAX + BLOCK_FRAMES];
    double ref_line_[LINE];  // x
    double filt_line_[LINE]; // f
    // mu * f, each product formed once for the block, newest first: the update reads it tap by
    // tap. Normalised, f itself.
    double step_filt_rev_[LINE];
    // e; normalised, mu(n) * e(n).
    double err_line_[BLOCK_FRAMES + LANES];
    double out_line_[BLOCK_FRAMES]; // the anti-noise as sent out

    void fill_tone(double noise_freq) noexcept;
    void forget_period() noexcept;
    // The block's filtered references into filt_line_ + TAP_COUNT.
    void filter_references() noexcept;
};

static_assert(BlockProcessing<FxLmsProcessor>);

} // namespace anc
