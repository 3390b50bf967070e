// The loop probe: a quiet maximum-length sequence played into a sound path, and what the
// recording of it says about the path: the delay (with its fraction of a sample), the gain, the
// impulse response over a window around the delay, and the response at each tone the program
// can play. Pure computation on sample arrays; the callers play and record.
//
// How it is used: play `probe_samples(probe)` from some stream position p; record from capture
// position r; hand the recording to `estimate_path`. Probe sample n then comes back at
// recording index n + lag, that is at capture position p + n + (r - p) + lag: the caller
// converts the lag into its own stream positions.
//
// The method: transfer-function measurement with a maximum-length sequence as in D. D. Rife and
// J. Vanderkooy, "Transfer-Function Measurement with Maximum-Length Sequences", J. Audio Eng.
// Soc. 37(6), 419-444 (1989); the sequences' properties (period 2^n - 1, two-valued
// autocorrelation) as in S. W. Golomb, "Shift Register Sequences", Holden-Day (1967).
#pragma once

#include <cstdint>
#include <vector>

#include "common/constants.h"

namespace anc::probe {

inline constexpr int MIN_ORDER = 2;
inline constexpr int MAX_ORDER = 16;
inline constexpr int MAX_AMPLITUDE = 32767; // the 16-bit samples' largest

// A response counts as heard when its largest tap reaches this many 16-bit steps in the
// recording and stands this far above the noise of a tap's estimate (what the response does
// not explain, spread over a period's correlation: noise_rms / sqrt(period + 1) steps).
inline constexpr double HEARD_MIN_LEVEL = 2.0;
inline constexpr double HEARD_MIN_SNR_DB = 20.0;

struct ProbeSignal {
    int order = 10;       // one period is 2^order - 1 samples (MIN_ORDER..MAX_ORDER)
    int periods = 2;      // periods played back to back (at least 2)
    int amplitude = 1000; // in 16-bit steps (1..MAX_AMPLITUDE)
};

// Whether the probe's fields are in range.
bool valid(const ProbeSignal& probe);

// Samples in one period, and in the whole probe.
long period_frames(const ProbeSignal& probe);
long probe_frames(const ProbeSignal& probe);

// One period of the maximum-length sequence of `order` as values +1 and -1 (2^order - 1 of
// them; from a Fibonacci shift register over a primitive polynomial, starting from all ones).
std::vector<std::int8_t> maximum_length_sequence(int order);

// The whole probe in 16-bit steps: the sequence times the amplitude, `periods` times.
std::vector<std::int16_t> probe_samples(const ProbeSignal& probe);

// What the recording says about the path. The response is estimated from one period of the
// recording in the steady part of the periodic probe (exact for a response shorter than a
// period, whatever its shape); the lag of its largest tap from the correlation of the whole
// recording with the whole probe.
struct PathEstimate {
    bool heard = false;     // level >= HEARD_MIN_LEVEL and snr_db >= HEARD_MIN_SNR_DB
    long lag = 0;           // recording index minus probe index of the largest tap
    double delay = 0.0;     // lag plus its fraction (from the phase over 50..1000 Hz)
    double gain = 0.0;      // the largest tap, with its sign
    double level = 0.0;     // |gain| times the amplitude: the tap in 16-bit steps
    double noise_rms = 0.0; // what the response does not explain, 16-bit steps RMS
    double snr_db = 0.0;    // the largest tap over a tap's noise, in dB, at most SNR_CEILING_DB
    long first_lag = 0;     // lag of ir[0]
    std::vector<double> ir; // the impulse response, taps first_lag, first_lag + 1, ...
};

// Estimates the path from `count` recorded samples, searching lags 0..max_lag, and keeps the
// response over the lags lag - before .. lag + after (before + after + 1 at most one period).
// Lags whose whole probe the recording does not hold are not searched; when none can be, or
// the steady period around the best lag is not in the recording, nothing is heard (heard
// false, the figures that could be measured kept).
PathEstimate estimate_path(const ProbeSignal& probe, const std::int16_t* heard, long count,
                           long max_lag, int before, int after);

// The path's response at one frequency: its gain and its phase lag in degrees, 0 to 360
// (a pure delay of d samples lags 360 f d / 8000 degrees, modulo 360).
struct ToneResponse {
    double freq = 0.0;
    double gain = 0.0;
    double phase_deg = 0.0;
};
ToneResponse tone_response(const PathEstimate& path, double freq);

// The path's gain as a gain-and-delay room would give it: the mean magnitude of its response
// over the tones up to 1000 Hz (where a band-limited delay passes every tone alike), with the
// sign of the largest tap. The largest tap itself is smaller when the delay has a fraction
// (a resampling sound server spreads it over its neighbours). 0 for a path not estimated.
double passband_gain(const PathEstimate& path);

// The response at each of the TONE_COUNT tones, FREQ_MIN first.
std::vector<ToneResponse> tone_responses(const PathEstimate& path);

} // namespace anc::probe
