// The loop keeper's decisions: how a loop's response is measured at every tone the program can
// play, and the equalizer that makes that loop, as the program sees it, the same at every tone
// (phase 0, loop gain LOOP_GAIN). Pure computation over samples; a device plays the probe,
// records what comes back, hands the recording in, and applies the filter it is given.
//
// Every tone is a multiple of 50 Hz, so all of them are bins of one PERIOD-frame period (160
// frames at 8000 Hz): a periodic multisine of that period, once the loop has settled, comes back
// periodic, and the mean of its periods gives the loop's steady-state response at every tone at
// once. A filter of PERIOD taps, run on periodic signals, is a circular convolution: its response
// at those bins can be set exactly, any gain and phase at each.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>

#include "common/constants.h"

namespace anc::keeper {

// Frames in which every tone has whole periods: one period of the tone step.
inline constexpr int PERIOD = static_cast<int>(SAMPLE_RATE / FREQ_STEP);
static_assert(PERIOD * FREQ_STEP == SAMPLE_RATE, "the tone step divides the sample rate");
// The tones are bins 1..TONE_COUNT of the period (50 Hz to 3950 Hz).
static_assert(TONE_COUNT == PERIOD / 2 - 1, "the tones are the period's bins but DC and 4 kHz");

// The loop gain the equalizer sets at every tone: one at which the program's initial step
// converges without keys, and eight presses of n still do (a second's loop delay).
inline constexpr double LOOP_GAIN = 0.35;
// The equalizer's largest gain at a tone (+18 dB): a weaker tone (a notch) gets this, with its
// phase corrected, and is reported as bounded.
inline constexpr double MAX_GAIN = 8.0;
// The whole probe must stand this far above the noise of the mean period for the equalizer to
// be used, and a tone this far for its phase to be trusted (a tone below gets gain 1: as if no
// keeper were there).
inline constexpr double HEARD_MIN_SNR_DB = 30.0;
inline constexpr double TONE_MIN_SNR_DB = 10.0;

// The probe: one period of a multisine with every tone at the same amplitude, RMS `rms` in
// 16-bit steps, with Schroeder's phases for a low crest factor (M. R. Schroeder, "Synthesis of
// low-peak-factor signals and binary sequences with low autocorrelation", IEEE Trans. Inf.
// Theory 16(1), 1970: phi_k = -pi k (k - 1) / K), rounded to whole steps.
std::array<std::int16_t, PERIOD> multisine_period(double rms);

// What the recording of a settled probe says about the loop.
enum class Heard {
    YES,       // the response at every tone, SNR at least HEARD_MIN_SNR_DB
    SILENT,    // nothing came back (a muted or disconnected capture)
    NOISY,     // what came back stands less than HEARD_MIN_SNR_DB above the noise
    CLIPPED,   // the capture clipped (full scale, or a flat top): its response is not the loop's
    TOO_SHORT, // fewer than two periods were recorded
};

struct LoopResponse {
    Heard heard = Heard::TOO_SHORT;
    long periods = 0;       // periods averaged
    double snr_db = 0.0;    // the mean period's power over its noise, at most SNR_CEILING_DB
    double noise_rms = 0.0; // per sample, 16-bit steps: what the mean period does not explain
    int peak = 0;           // the largest magnitude recorded, 16-bit steps
    std::array<std::complex<double>, TONE_COUNT> loop{}; // at each tone, 50 Hz first
    std::array<double, TONE_COUNT> tone_snr_db{};
};

// Measures the loop from `periods` whole periods of the recording, whose sample 0 is heard
// (through the loop's integer offset) where probe sample 0 was played: the response is relative
// to that offset. `probe` is the period that was played.
LoopResponse measure_loop(const std::array<std::int16_t, PERIOD>& probe,
                          const std::int16_t* recording, long periods);

// What the equalizer does at a tone.
enum class ToneFix {
    EQUALIZED, // to LOOP_GAIN at phase 0
    BOUNDED,   // phase 0, gain MAX_GAIN: the loop is weaker there than LOOP_GAIN / MAX_GAIN
    UNHEARD,   // the tone stood less than TONE_MIN_SNR_DB above the noise: gain 1, phase as is
};

// The equalizer: a filter of PERIOD taps for the capture, with its response at each tone.
struct Equalizer {
    std::array<double, PERIOD> taps{};
    std::array<std::complex<double>, TONE_COUNT> response{}; // the taps' own, at each tone
    std::array<ToneFix, TONE_COUNT> fix{};
    int bounded = 0;
    int unheard = 0;
};

// The equalizer for a heard loop.
Equalizer design_equalizer(const LoopResponse& loop);

// The running filter: the last PERIOD input samples, twice over, so that a sum reads one
// contiguous span. Zero at first: as if silence came before.
struct FilterState {
    std::array<double, 2 * PERIOD> history{};
    int pos = 0;                    // where the next sample goes
    unsigned long long clipped = 0; // output samples that reached full scale and were held there
};

// Filters `count` samples into `out` (which may be `in`): each output the sum over the taps, in
// order, rounded to the nearest step and held within the 16-bit range.
void run_filter(const Equalizer& eq, FilterState& state, const std::int16_t* in, std::int16_t* out,
                std::size_t count);

// A band of tones as the report gives it: the loop's gain and phase before, and after the
// equalizer, over the tones in [lo_hz, hi_hz].
struct BandReport {
    double lo_hz = 0.0, hi_hz = 0.0;
    double gain_min = 0.0, gain_max = 0.0;   // before
    double phase_min = 0.0, phase_max = 0.0; // before, degrees in (-180, 180]
    double after_gain_min = 0.0, after_gain_max = 0.0;
    double after_phase_min = 0.0, after_phase_max = 0.0;
    int bounded = 0, unheard = 0;
};
BandReport band_report(const LoopResponse& loop, const Equalizer& eq, double lo_hz, double hi_hz);

// The report's bands, in hertz: low tones (where a small speaker rolls off) to the top.
inline constexpr int BAND_COUNT = 5;
inline constexpr double BAND_EDGES[BAND_COUNT][2] = {
    {50.0, 200.0}, {250.0, 500.0}, {550.0, 1000.0}, {1050.0, 2000.0}, {2050.0, 3950.0}};

// One line (no line feed) saying why a loop that was not heard gets no equalizer; empty when heard.
const char* why_not_heard(Heard heard);

} // namespace anc::keeper
