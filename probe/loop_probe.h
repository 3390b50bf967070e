// The loop probe: a quiet maximum-length sequence played into a sound path, and what the
// recording of it says about the path: the delay (with its fraction of a sample), the gain, the
// impulse response over a window around the delay, and the response at each tone the program
// can play. Pure computation on sample arrays; the callers play and record.
//
// How it is used: play `probe_samples(probe)` from some stream position p; record from capture
// position r; hand the recording to `measure_path`. Probe sample n then comes back at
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
// recording and stands this far above the noise of a tap's estimate (the noise where no probe
// sounds, spread over the periods' correlation: noise_rms / sqrt(periods (period + 1)) steps).
inline constexpr double HEARD_MIN_LEVEL = 2.0;
inline constexpr double HEARD_MIN_SNR_DB = 20.0;
// The noise is measured over at least this many samples where no probe sounds (before the
// window's first lag, else after its last one); with fewer, from what the response does not
// explain.
inline constexpr long QUIET_MIN_FRAMES = 256;
// A delay is confirmed only when no other lag of the correlation, outside the first `core` lags
// of the window (see PathMeasurement) and the RIVAL_MIN_SPAN lags after the main one, and their
// copies a period away, comes within RIVAL_MAX_RATIO of the peak while standing RIVAL_ALONE
// times above the RMS of the TAIL_BLOCK values each side of it (a second arrival of the
// sequence, not one of a reverberant tail's many), and when each period of the probe,
// correlated alone at the lag, gives the whole probe's tap within PERIOD_MAX_SPREAD.
inline constexpr long RIVAL_MIN_SPAN = 256; // 32 ms: a digital filter's echoes come earlier
inline constexpr int TAIL_BLOCK = 32;       // taps: the blocks a response's tail is looked at in
inline constexpr double RIVAL_MAX_RATIO = 0.25;
inline constexpr double RIVAL_ALONE = 5.0;
inline constexpr double PERIOD_MAX_SPREAD = 0.5;
// A capture clipped when it reached full scale, or when a loud one (FLAT_TOP_MIN steps or more)
// holds its peak magnitude in FLAT_TOP_PER_PERIOD samples a period or more, where the response
// fitted to it goes beyond that peak in as many (a flat top).
inline constexpr int FULL_SCALE = 32767;
inline constexpr int FLAT_TOP_MIN = 4096;
inline constexpr long FLAT_TOP_PER_PERIOD = 4;
// The fraction of a sample is kept only where the phase over the tones up to 1000 Hz is a line
// (a band-limited delay) within this many degrees RMS.
inline constexpr double FRACTION_MAX_RMS_DEG = 5.0;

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

// Why a path was not heard.
enum class Doubt {
    NONE,    // heard
    SHORT,   // the recording does not hold the probe and a steady period at any lag searched
    FAINT,   // the largest tap is below HEARD_MIN_LEVEL or HEARD_MIN_SNR_DB
    CLIPPED, // the capture clipped: full scale, or a flat top
    PERIODS, // the probe's periods, each alone, disagree at the lag
    RIVAL,   // another lag correlates nearly as well: a foreign copy of the sequence
};

// What the recording says about the path. The response is estimated from the mean of the whole
// periods of the recording in the steady part of the periodic probe; the lag of its largest tap
// from the correlation of the whole recording with the whole probe.
//
// A period's correlation holds, at every lag, the taps' sum S as well as the tap: c[k] =
// A ((N + 1) h[k] - S). The sequence has almost nothing at 0 Hz, so S taken from the
// recording's own sum would bring that sum's noise (and any hum) onto every tap alike; it is
// taken instead from the first CORE taps of the window, where the response has its weight:
// their correlations sum to A (N + 1 - CORE) S. Exact for a response within those taps.
struct PathMeasurement {
    bool heard = false; // doubt == NONE
    Doubt doubt = Doubt::SHORT;
    long lag = 0;                 // recording index minus probe index of the largest tap
    double delay = 0.0;           // lag plus its fraction, where it has one (fraction_known)
    bool fraction_known = false;  // the phase up to 1000 Hz is a delay's line
    double gain = 0.0;            // the largest tap, with its sign
    double level = 0.0;           // |gain| times the amplitude: the tap in 16-bit steps
    double noise_rms = 0.0;       // the noise, 16-bit steps RMS (see QUIET_MIN_FRAMES)
    bool quiet_noise = false;     // noise_rms measured where no probe sounds
    double unexplained_rms = 0.0; // what the response does not explain in the mean period
    double tap_noise = 0.0; // the noise of a tap, as a gain: noise_rms / (A sqrt(periods (N + 1)))
    double snr_db = 0.0;    // the largest tap over a tap's noise, in dB, at most SNR_CEILING_DB
    long periods = 0;       // whole steady periods averaged
    int core = 0;           // the window's first taps the sum of the taps is taken from
    long rival_lag = -1;    // a second arrival standing alone (-1: none)
    double rival_ratio = 0.0;       // its correlation over the peak's
    double period_spread = 0.0;     // the largest |period's tap - whole probe's| over the latter
    std::vector<double> tone_noise; // a tap's noise power at each tone (TONE_COUNT), as a gain
    int peak = 0;           // the largest magnitude recorded in the probe's span, 16-bit steps
    long first_lag = 0;     // lag of ir[0]
    std::vector<double> ir; // the impulse response, taps first_lag, first_lag + 1, ...
};

// The window's taps the sum of the taps is taken from: all of a window up to (N + 1) / 16,
// so that the noise of that sum stays far below a tap's.
int core_taps(const ProbeSignal& probe, int window);

// Estimates the path from `count` recorded samples, searching lags 0..max_lag, and keeps the
// response over the lags lag - before .. lag + after (before + after + 1 at most one period).
// Lags whose whole probe the recording does not hold are not searched; when none can be, or
// the steady period around the best lag is not in the recording, nothing is heard (heard
// false, the figures that could be measured kept).
PathMeasurement measure_path(const ProbeSignal& probe, const std::int16_t* heard, long count,
                             long max_lag, int before, int after);

// How much of the response a room needs: its window's first taps up to the last block of
// TAIL_BLOCK taps whose RMS stands TAIL_NOISE_FACTOR times above the noise of a tap (at least
// the capture's rounding), and at least the `core` taps. When that is the window's last block
// and it is still within TAIL_CUT_RATIO of the largest tap (60 dB, as a reverberation time
// counts), the window cut the room's tail, whose level there is given.
inline constexpr double TAIL_NOISE_FACTOR = 2.0;
inline constexpr double TAIL_CUT_RATIO = 1e-3;
struct TailCut {
    int taps = 0;        // the taps to keep, from ir[0]
    bool cut = false;    // the response still stood above the noise where the window ends
    double end_db = 0.0; // the last block's RMS over the largest tap, in dB
};
TailCut response_tail(const PathMeasurement& path, const ProbeSignal& probe);

// The path's response at one frequency: its gain and its phase lag in degrees, 0 to 360
// (a pure delay of d samples lags 360 f d / 8000 degrees, modulo 360).
struct ToneResponse {
    double freq = 0.0;
    double gain = 0.0;
    double phase_deg = 0.0;
};
ToneResponse tone_response(const PathMeasurement& path, double freq);

// The path's gain as a gain-and-delay room would give it: the magnitude of the response of its
// first `core` taps (the main arrival, without the room's tail; through loud noise fewer, see
// GAIN_NOISE_SHARE) over the tones up to 1000 Hz (where a band-limited delay passes every tone
// alike), from the median of its power there less the power the taps' noise adds to it, with
// the sign of the largest tap. The largest tap itself is smaller when the delay has a fraction
// (a resampling sound server spreads it over its neighbours). 0 for a path not measured.
inline constexpr double GAIN_NOISE_SHARE = 0.05;
double passband_gain(const PathMeasurement& path);

// The response at each of the TONE_COUNT tones, FREQ_MIN first.
std::vector<ToneResponse> tone_responses(const PathMeasurement& path);

} // namespace anc::probe
