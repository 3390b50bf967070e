// The loop probe: the maximum-length sequence, the probe built from it, and the estimation of a
// path from a recording of the probe.
//
// With a periodic sequence x of period N (values +-1, autocorrelation N at 0 and -1 elsewhere)
// and a path h shorter than N, one period of the steady recording y correlated with x gives
// c[k] = A ((N + 1) h[k] - S), S the sum of the taps (D. D. Rife and J. Vanderkooy 1989, see
// loop_probe.h). The sequence's own sum is +-1: its spectrum is flat but for almost nothing at
// 0 Hz, so S is best found from the correlations themselves (see PathMeasurement). The noise is
// what the recording holds where no probe sounds; the periods' disagreement and a second peak
// of the correlation tell a false delay. The feedback taps of orders 3 to 16 are the table of
// P. Alfke, "Efficient Shift Registers, LFSR Counters, and Long Pseudo-Random Sequence
// Generators", Xilinx application note XAPP052 (1996); order 2 is x^2 + x + 1.
#include "probe/loop_probe.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace anc::probe {

namespace {

// The taps (stages, 1 = newest) of a primitive feedback polynomial for each order.
struct Taps {
    int count;
    int stage[4];
};
constexpr Taps TAPS[MAX_ORDER + 1] = {
    {0, {}},
    {0, {}},
    {2, {2, 1}},
    {2, {3, 2}},
    {2, {4, 3}},
    {2, {5, 3}},
    {2, {6, 5}},
    {2, {7, 6}},
    {4, {8, 6, 5, 4}},
    {2, {9, 5}},
    {2, {10, 7}},
    {2, {11, 9}},
    {4, {12, 6, 4, 1}},
    {4, {13, 4, 3, 1}},
    {4, {14, 5, 3, 1}},
    {2, {15, 14}},
    {4, {16, 15, 13, 4}},
};

// The fraction of a sample by which the response lags its largest tap: the least-squares slope
// of its phase over the tones up to 1000 Hz, where a band-limited delay's phase is a line.
constexpr double FRACTION_TOP_HZ = 1000.0;

double wrapped_phase_deg(double radians) {
    double deg = std::fmod(-radians * 180.0 / std::numbers::pi, 360.0);
    if (deg < 0.0) {
        deg += 360.0;
    }
    return deg >= 360.0 ? 0.0 : deg + 0.0; // never -0 or a full turn
}

std::complex<double> response_at(const PathMeasurement& path, double freq, long origin) {
    const double w = 2.0 * std::numbers::pi * freq / SAMPLE_RATE;
    std::complex<double> sum = 0.0;
    for (std::size_t i = 0; i < path.ir.size(); ++i) {
        const double k = static_cast<double>(path.first_lag + static_cast<long>(i) - origin);
        sum += path.ir[i] * std::polar(1.0, -w * k);
    }
    return sum;
}

// The least-squares slope of the phase over the tones up to 1000 Hz, and how far the phase
// strays from that line (degrees RMS).
struct Fraction {
    double value = 0.0;
    double rms_deg = 0.0;
};

Fraction fraction_of(const PathMeasurement& path) {
    Fraction fit;
    double num = 0.0;
    double den = 0.0;
    std::vector<std::pair<double, double>> points; // (w, -phase)
    for (double f = FREQ_MIN; f <= FRACTION_TOP_HZ; f += FREQ_STEP) {
        const double w = 2.0 * std::numbers::pi * f / SAMPLE_RATE;
        const std::complex<double> h =
            response_at(path, f, path.lag) * (path.gain < 0.0 ? -1.0 : 1.0);
        if (std::abs(h) == 0.0) {
            continue;
        }
        points.emplace_back(w, -std::arg(h));
        num += w * -std::arg(h);
        den += w * w;
    }
    if (den == 0.0) {
        return fit;
    }
    fit.value = num / den;
    double stray = 0.0;
    for (const auto& [w, phase] : points) {
        const double e = (phase - w * fit.value) * 180.0 / std::numbers::pi;
        stray += e * e;
    }
    fit.rms_deg = std::sqrt(stray / static_cast<double>(points.size()));
    return fit;
}

// The noise's power at each tone, per sample (white noise of variance v gives v at every
// tone): Welch's mean of Hann-windowed periodograms over half-overlapping blocks of
// QUIET_MIN_FRAMES (P. D. Welch, IEEE Trans. Audio Electroacoust. 15(2), 1967).
std::vector<double> quiet_spectrum(const std::int16_t* quiet, long count) {
    const long block = QUIET_MIN_FRAMES;
    std::vector<double> window(static_cast<std::size_t>(block));
    double window_power = 0.0;
    for (long i = 0; i < block; ++i) {
        const double w =
            0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / block);
        window[static_cast<std::size_t>(i)] = w;
        window_power += w * w;
    }
    std::vector<double> power(TONE_COUNT, 0.0);
    long blocks = 0;
    for (long from = 0; from + block <= count; from += block / 2, ++blocks) {
        for (int k = 0; k < TONE_COUNT; ++k) {
            const double w =
                2.0 * std::numbers::pi * (FREQ_MIN + k * double{FREQ_STEP}) / SAMPLE_RATE;
            std::complex<double> sum = 0.0;
            for (long i = 0; i < block; ++i) {
                sum += window[static_cast<std::size_t>(i)] * quiet[from + i] *
                       std::polar(1.0, -w * static_cast<double>(i));
            }
            power[static_cast<std::size_t>(k)] += std::norm(sum);
        }
    }
    for (double& p : power) {
        p /= static_cast<double>(blocks) * window_power;
    }
    return power;
}

// Whether v[i] stands RIVAL_ALONE times above the RMS of the TAIL_BLOCK values each side of it
// (a single arrival, not one of a reverberant tail's many).
template <class Value> bool stands_alone(const std::vector<Value>& v, std::size_t i) {
    const std::size_t from = i > TAIL_BLOCK ? i - TAIL_BLOCK : 0;
    const std::size_t to = std::min(v.size(), i + TAIL_BLOCK + 1);
    double around = 0.0;
    for (std::size_t j = from; j < to; ++j) {
        const auto x = static_cast<double>(v[j]);
        around += j != i ? x * x : 0.0;
    }
    const double rms = to - from > 1 ? std::sqrt(around / static_cast<double>(to - from - 1)) : 0.0;
    return std::fabs(static_cast<double>(v[i])) >= RIVAL_ALONE * rms;
}

double db20(double ratio) {
    return std::min(SNR_CEILING_DB, 20.0 * std::log10(ratio));
}

} // namespace

bool valid(const ProbeSignal& probe) {
    return probe.order >= MIN_ORDER && probe.order <= MAX_ORDER && probe.periods >= 2 &&
           probe.amplitude >= 1 && probe.amplitude <= MAX_AMPLITUDE;
}

long period_frames(const ProbeSignal& probe) {
    return (1L << probe.order) - 1;
}

long probe_frames(const ProbeSignal& probe) {
    return period_frames(probe) * probe.periods;
}

std::vector<std::int8_t> maximum_length_sequence(int order) {
    if (order < MIN_ORDER || order > MAX_ORDER) {
        return {};
    }
    const Taps& taps = TAPS[order];
    const std::uint32_t mask = (1u << order) - 1;
    std::uint32_t state = mask;
    std::vector<std::int8_t> values(mask);
    for (std::int8_t& v : values) {
        v = ((state >> (order - 1)) & 1u) != 0 ? -1 : 1;
        std::uint32_t feedback = 0;
        for (int t = 0; t < taps.count; ++t) {
            feedback ^= state >> (taps.stage[t] - 1);
        }
        state = ((state << 1) | (feedback & 1u)) & mask;
    }
    return values;
}

std::vector<std::int16_t> probe_samples(const ProbeSignal& probe) {
    if (!valid(probe)) {
        return {};
    }
    const std::vector<std::int8_t> mls = maximum_length_sequence(probe.order);
    std::vector<std::int16_t> samples;
    samples.reserve(static_cast<std::size_t>(probe_frames(probe)));
    for (int p = 0; p < probe.periods; ++p) {
        for (std::int8_t v : mls) {
            samples.push_back(static_cast<std::int16_t>(v * probe.amplitude));
        }
    }
    return samples;
}

int core_taps(const ProbeSignal& probe, int window) {
    return static_cast<int>(std::min<long>(window, (period_frames(probe) + 1) / 16));
}

namespace {

// The lag of the largest tap: the whole probe against the recording, at every lag from 0 to
// last_lag. Integer sums, exact; each lag's magnitude is kept in `correlation`.
void find_main_lag(PathMeasurement& path, const std::vector<int>& sequence,
                   const std::int16_t* heard, long last_lag, std::vector<long long>& correlation,
                   long long& best) {
    const long length = static_cast<long>(sequence.size());
    correlation.assign(static_cast<std::size_t>(last_lag + 1), 0);
    best = -1;
    for (long k = 0; k <= last_lag; ++k) {
        long long c = 0;
        const std::int16_t* y = heard + k;
        for (long i = 0; i < length; ++i) {
            c += sequence[static_cast<std::size_t>(i)] * y[i];
        }
        correlation[static_cast<std::size_t>(k)] = std::llabs(c);
        if (std::llabs(c) > best) {
            best = std::llabs(c);
            path.lag = k;
        }
    }
}

// The best lag elsewhere: outside the window's first `core` lags and the RIVAL_MIN_SPAN
// after the main one (a digital filter's echoes, the early reflections), and their copies
// whole periods away (where the probe's periods line up with all but some of theirs). A
// room's later taps are weaker, or, where its reverberation is as strong, many: one that
// stands alone is a second arrival of the sequence.
void find_rival(PathMeasurement& path, const std::vector<long long>& correlation, long long best,
                long n, int before) {
    const long near_end = std::max<long>(path.core - before, RIVAL_MIN_SPAN);
    for (long k = 0; k < static_cast<long>(correlation.size()); ++k) {
        long offset = ((k - path.lag) % n + n) % n; // to the main lag, wrapped to (-n/2, n/2]
        if (offset > n / 2) {
            offset -= n;
        }
        if (offset >= -before && offset < near_end) {
            continue;
        }
        const double ratio = static_cast<double>(correlation[static_cast<std::size_t>(k)]) /
                             static_cast<double>(best);
        if (ratio > std::max(path.rival_ratio, RIVAL_MAX_RATIO) &&
            stands_alone(correlation, static_cast<std::size_t>(k))) {
            path.rival_ratio = ratio;
            path.rival_lag = k;
        }
    }
}

// Each period alone at the lag: a path gives each the same share of the whole probe's tap.
void compare_periods(PathMeasurement& path, const std::vector<int>& sequence,
                     const std::int16_t* heard, int periods, long n) {
    std::vector<long long> period_taps(static_cast<std::size_t>(periods));
    long long whole = 0;
    for (int p = 0; p < periods; ++p) {
        long long c = 0;
        for (long i = p * n; i < (p + 1) * n; ++i) {
            c += sequence[static_cast<std::size_t>(i)] * heard[path.lag + i];
        }
        period_taps[static_cast<std::size_t>(p)] = c;
        whole += c;
    }
    if (whole != 0) {
        const double mean = static_cast<double>(whole) / periods;
        for (const long long c : period_taps) {
            path.period_spread = std::max(
                path.period_spread, std::fabs(static_cast<double>(c) - mean) / std::fabs(mean));
        }
    }
}

// The response over the window from `summed`, the sum of path.periods whole periods of the
// recording from t0 (where every lag of the window sees the periodic probe).
void fit_response(PathMeasurement& path, const std::vector<int>& sequence,
                  const std::vector<long long>& summed, long t0, long window, int before,
                  int amplitude) {
    const long n = static_cast<long>(summed.size());
    std::vector<long long> c(static_cast<std::size_t>(window));
    for (long i = 0; i < window; ++i) {
        const long k = path.first_lag + i;
        // x[(t - k) mod n] for t = t0 .. t0 + n - 1 is sequence[j .. j + n - 1], j in 0..n-1.
        const long j = ((t0 - k) % n + n) % n;
        long long sum = 0;
        for (long t = 0; t < n; ++t) {
            sum += sequence[static_cast<std::size_t>(j + t)] * summed[static_cast<std::size_t>(t)];
        }
        c[static_cast<std::size_t>(i)] = sum;
    }
    long long core_sum = 0;
    for (int i = 0; i < path.core; ++i) {
        core_sum += c[static_cast<std::size_t>(i)];
    }
    // A Q S over the window's taps: their correlations sum to A Q (N + 1 - core) S.
    const double taps_sum = static_cast<double>(core_sum) / static_cast<double>(n + 1 - path.core);
    const double scale = static_cast<double>(amplitude) * static_cast<double>(n + 1) *
                         static_cast<double>(path.periods);
    path.ir.resize(static_cast<std::size_t>(window));
    for (std::size_t i = 0; i < path.ir.size(); ++i) {
        path.ir[i] = (static_cast<double>(c[i]) + taps_sum) / scale;
    }
    path.gain = path.ir[static_cast<std::size_t>(before)];
    path.level = std::fabs(path.gain) * amplitude;
}

// What the response leaves unexplained in the mean period (path.unexplained_rms); returns the
// mean period as the response predicts it.
std::vector<double> explain_period(PathMeasurement& path, const std::vector<int>& sequence,
                                   const std::vector<long long>& summed, long t0, int amplitude) {
    const long n = static_cast<long>(summed.size());
    const double q = static_cast<double>(path.periods);
    double residual = 0.0;
    std::vector<double> predicted(static_cast<std::size_t>(n));
    for (long t = 0; t < n; ++t) {
        double sum = 0.0;
        for (std::size_t i = 0; i < path.ir.size(); ++i) {
            const long k = path.first_lag + static_cast<long>(i);
            sum += path.ir[i] * sequence[static_cast<std::size_t>(((t0 + t - k) % n + n) % n)];
        }
        predicted[static_cast<std::size_t>(t)] = sum * amplitude;
        const double r =
            static_cast<double>(summed[static_cast<std::size_t>(t)]) / q - sum * amplitude;
        residual += r * r;
    }
    path.unexplained_rms = std::sqrt(residual / static_cast<double>(n));
    return predicted;
}

// The noise: where no probe sounds, before the window's first lag or after the probe's last
// sample has passed its last one; else what the response does not explain. Then the taps'
// noise and the measurement's SNR.
void measure_noise(PathMeasurement& path, const ProbeSignal& probe, const std::int16_t* heard,
                   long count, int after) {
    const long n = period_frames(probe);
    const long length = probe_frames(probe);
    const double q = static_cast<double>(path.periods);
    long quiet_from = 0;
    long quiet_to = std::min(path.first_lag, count);
    if (quiet_to < QUIET_MIN_FRAMES) {
        quiet_from = path.lag + length + after + 1;
        quiet_to = count;
    }
    const double tap_scale = 1.0 / (static_cast<double>(probe.amplitude) * probe.amplitude * q *
                                    static_cast<double>(n + 1));
    if (quiet_to - quiet_from >= QUIET_MIN_FRAMES) {
        double power = 0.0;
        for (long t = quiet_from; t < quiet_to; ++t) {
            power += static_cast<double>(heard[t]) * heard[t];
        }
        path.noise_rms = std::sqrt(power / static_cast<double>(quiet_to - quiet_from));
        path.quiet_noise = true;
        path.tone_noise = quiet_spectrum(heard + quiet_from, quiet_to - quiet_from);
        for (double& v : path.tone_noise) {
            v *= tap_scale;
        }
    } else {
        path.noise_rms = path.unexplained_rms * std::sqrt(q);
        path.tone_noise.assign(TONE_COUNT, path.noise_rms * path.noise_rms * tap_scale);
    }
    path.tap_noise = path.noise_rms / (probe.amplitude * std::sqrt(q * static_cast<double>(n + 1)));
    if (path.level > 0.0) {
        path.snr_db =
            path.tap_noise > 0.0 ? db20(std::fabs(path.gain) / path.tap_noise) : SNR_CEILING_DB;
    }
}

// A flat top: the recording held at its peak in many samples where the response, fitted to it,
// would have gone beyond (a linear recording's peak is where its response peaks).
bool clipped_at_peak(const PathMeasurement& path, const std::int16_t* heard, long t0,
                     const std::vector<double>& predicted) {
    const long n = static_cast<long>(predicted.size());
    long at_peak = 0;
    for (long t = 0; t < path.periods * n; ++t) {
        at_peak += std::abs(static_cast<int>(heard[t0 + t])) == path.peak;
    }
    long beyond_peak = 0;
    const double margin = 1.0 + 3.0 * path.noise_rms / std::sqrt(static_cast<double>(path.periods));
    for (const double v : predicted) {
        beyond_peak += std::fabs(v) > path.peak + margin;
    }
    return path.peak >= FULL_SCALE ||
           (path.peak >= FLAT_TOP_MIN && at_peak >= FLAT_TOP_PER_PERIOD * path.periods &&
            beyond_peak >= FLAT_TOP_PER_PERIOD);
}

// The delay with its fraction of a sample where it means one, and why the path is not to be
// believed, if it is not.
void judge(PathMeasurement& path, bool clipped) {
    const Fraction fraction = fraction_of(path);
    // Half a sample is where the neighbour becomes as large as the main tap: a little beyond
    // it, the noise of a tap.
    path.fraction_known =
        std::fabs(fraction.value) <= 0.6 && fraction.rms_deg <= FRACTION_MAX_RMS_DEG;
    path.delay = static_cast<double>(path.lag) + (path.fraction_known ? fraction.value : 0.0);

    if (clipped) {
        path.doubt = Doubt::CLIPPED;
    } else if (path.level < HEARD_MIN_LEVEL || path.snr_db < HEARD_MIN_SNR_DB) {
        path.doubt = Doubt::FAINT;
    } else if (path.period_spread > PERIOD_MAX_SPREAD) {
        path.doubt = Doubt::PERIODS;
    } else if (path.rival_ratio > RIVAL_MAX_RATIO) {
        path.doubt = Doubt::RIVAL;
    } else {
        path.doubt = Doubt::NONE;
    }
    path.heard = path.doubt == Doubt::NONE;
}

} // namespace

PathMeasurement measure_path(const ProbeSignal& probe, const std::int16_t* heard, long count,
                             long max_lag, int before, int after) {
    PathMeasurement path;
    const long n = period_frames(probe);
    const long length = probe_frames(probe);
    if (!valid(probe) || heard == nullptr || before < 0 || after < 0 || before + after + 1 > n) {
        return path;
    }
    const std::vector<std::int8_t> mls = maximum_length_sequence(probe.order);
    const long window = before + after + 1;
    const long last_lag = std::min(max_lag, count - length);
    if (last_lag < 0) {
        return path;
    }
    std::vector<int> sequence(static_cast<std::size_t>(length));
    for (long i = 0; i < length; ++i) {
        sequence[static_cast<std::size_t>(i)] = mls[static_cast<std::size_t>(i % n)];
    }
    std::vector<long long> correlation;
    long long best = -1;
    find_main_lag(path, sequence, heard, last_lag, correlation, best);
    path.first_lag = path.lag - before;
    path.core = core_taps(probe, static_cast<int>(window));
    find_rival(path, correlation, best, n, before);
    compare_periods(path, sequence, heard, probe.periods, n);

    // The response from the mean of the whole periods in which every lag of the window sees the
    // periodic probe: recording indices t0 .. t0 + periods n - 1.
    const long t0 = path.lag + after;
    path.periods = std::min(path.first_lag + length - t0, count - t0) / n;
    if (path.periods < 1) {
        return path;
    }
    std::vector<long long> summed(static_cast<std::size_t>(n), 0);
    for (long q = 0; q < path.periods; ++q) {
        for (long t = 0; t < n; ++t) {
            summed[static_cast<std::size_t>(t)] += heard[t0 + q * n + t];
        }
    }
    fit_response(path, sequence, summed, t0, window, before, probe.amplitude);
    // What the response leaves unexplained, and the clipping checks over the probe's whole span.
    const std::vector<double> predicted =
        explain_period(path, sequence, summed, t0, probe.amplitude);
    const long span_end = std::min(count, path.lag + length + after + 1);
    for (long t = std::max(0L, path.first_lag); t < span_end; ++t) {
        path.peak = std::max(path.peak, std::abs(static_cast<int>(heard[t])));
    }
    measure_noise(path, probe, heard, count, after);
    judge(path, clipped_at_peak(path, heard, t0, predicted));
    return path;
}

TailCut response_tail(const PathMeasurement& path, const ProbeSignal& probe) {
    TailCut tail;
    const long window = static_cast<long>(path.ir.size());
    tail.taps = static_cast<int>(std::min<long>(window, path.core));
    if (window == 0 || path.gain == 0.0 || path.periods < 1) {
        return tail;
    }
    // Never below a 16-bit capture's own rounding (1/sqrt(12) steps), which a silent quiet
    // part does not show.
    const double tap_noise =
        std::max(path.noise_rms, 1.0 / std::sqrt(12.0)) /
        (probe.amplitude * std::sqrt(static_cast<double>(path.periods) *
                                     static_cast<double>(period_frames(probe) + 1)));
    double last_db = 0.0;
    for (long from = 0; from < window; from += TAIL_BLOCK) {
        // A last block shorter than a whole one joins the one before.
        const long to = window - (from + TAIL_BLOCK) < TAIL_BLOCK ? window : from + TAIL_BLOCK;
        double power = 0.0;
        for (long i = from; i < to; ++i) {
            power += path.ir[static_cast<std::size_t>(i)] * path.ir[static_cast<std::size_t>(i)];
        }
        const double rms = std::sqrt(power / static_cast<double>(to - from));
        last_db = 20.0 * std::log10(std::max(rms, 1e-12) / std::fabs(path.gain));
        if (rms > TAIL_NOISE_FACTOR * tap_noise) {
            tail.taps = static_cast<int>(std::max<long>(tail.taps, to));
            tail.cut = to == window && rms >= std::fabs(path.gain) * TAIL_CUT_RATIO;
        }
        if (to == window) {
            break;
        }
    }
    tail.end_db = last_db;
    return tail;
}

ToneResponse tone_response(const PathMeasurement& path, double freq) {
    const std::complex<double> h = response_at(path, freq, 0);
    return ToneResponse{freq, std::abs(h), wrapped_phase_deg(std::arg(h))};
}

double passband_gain(const PathMeasurement& path) {
    // Through loud noise, fewer taps around the main one: halved while their noise would hold
    // more than GAIN_NOISE_SHARE of the main tap's power, down to TAIL_BLOCK.
    double mean_noise = 0.0;
    int tones = 0;
    for (int k = 0; FREQ_MIN + k * double{FREQ_STEP} <= FRACTION_TOP_HZ &&
                    k < static_cast<int>(path.tone_noise.size());
         ++k, ++tones) {
        mean_noise += path.tone_noise[static_cast<std::size_t>(k)];
    }
    mean_noise = tones > 0 ? mean_noise / tones : 0.0;
    long taps = std::min<long>(static_cast<long>(path.ir.size()), std::max(path.core, 0));
    while (taps > TAIL_BLOCK &&
           static_cast<double>(taps) * mean_noise > GAIN_NOISE_SHARE * path.gain * path.gain) {
        taps /= 2;
    }
    const long main_at = path.lag - path.first_lag;
    const long from = main_at - std::min(main_at, taps / 8);
    PathMeasurement main = path;
    main.first_lag = path.first_lag + from;
    main.ir.assign(path.ir.begin() + from,
                   path.ir.begin() +
                       std::min<long>(from + taps, static_cast<long>(path.ir.size())));
    // Each tap's noise adds its power at the tone to the response's there; the median over the
    // tones leaves out one that a hum holds.
    std::vector<double> power;
    for (int k = 0; FREQ_MIN + k * double{FREQ_STEP} <= FRACTION_TOP_HZ; ++k) {
        const double noise =
            k < static_cast<int>(path.tone_noise.size())
                ? static_cast<double>(main.ir.size()) * path.tone_noise[static_cast<std::size_t>(k)]
                : 0.0;
        power.push_back(std::norm(response_at(main, FREQ_MIN + k * double{FREQ_STEP}, 0)) - noise);
    }
    std::sort(power.begin(), power.end());
    const std::size_t half = power.size() / 2;
    const double median =
        power.size() % 2 == 1 ? power[half] : (power[half - 1] + power[half]) / 2.0;
    const double gain = std::sqrt(std::max(0.0, median));
    return path.gain < 0.0 ? -gain : gain;
}

std::vector<ToneResponse> tone_responses(const PathMeasurement& path) {
    std::vector<ToneResponse> tones;
    tones.reserve(TONE_COUNT);
    for (int i = 0; i < TONE_COUNT; ++i) {
        tones.push_back(tone_response(path, FREQ_MIN + i * double{FREQ_STEP}));
    }
    return tones;
}

} // namespace anc::probe
