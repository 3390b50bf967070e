// The loop probe: the maximum-length sequence, the probe built from it, and the estimation of a
// path from a recording of the probe.
//
// With a periodic sequence x of period N (values +-1, autocorrelation N at 0 and -1 elsewhere)
// and a path h shorter than N, one period of the steady recording y correlated with x gives
// c[k] = A ((N + 1) h[k] - S), S the sum of the taps; summing y over the period gives
// A S times the sequence's own sum s (+-1). So h[k] = (c[k] + s sum(y)) / (A (N + 1)), exactly.
// (D. D. Rife and J. Vanderkooy 1989, see loop_probe.h.) The feedback taps of orders 3 to 16 are
// the table of P. Alfke, "Efficient Shift Registers, LFSR Counters, and Long Pseudo-Random
// Sequence Generators", Xilinx application note XAPP052 (1996); order 2 is x^2 + x + 1.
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

std::complex<double> response_at(const PathEstimate& path, double freq, long origin) {
    const double w = 2.0 * std::numbers::pi * freq / SAMPLE_RATE;
    std::complex<double> sum = 0.0;
    for (std::size_t i = 0; i < path.ir.size(); ++i) {
        const double k = static_cast<double>(path.first_lag + static_cast<long>(i) - origin);
        sum += path.ir[i] * std::polar(1.0, -w * k);
    }
    return sum;
}

double fraction_of(const PathEstimate& path) {
    double num = 0.0;
    double den = 0.0;
    for (double f = FREQ_MIN; f <= FRACTION_TOP_HZ; f += FREQ_STEP) {
        const double w = 2.0 * std::numbers::pi * f / SAMPLE_RATE;
        const std::complex<double> h =
            response_at(path, f, path.lag) * (path.gain < 0.0 ? -1.0 : 1.0);
        if (std::abs(h) == 0.0) {
            continue;
        }
        num += w * -std::arg(h);
        den += w * w;
    }
    return den > 0.0 ? std::clamp(num / den, -0.5, 0.5) : 0.0;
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

PathEstimate estimate_path(const ProbeSignal& probe, const std::int16_t* heard, long count,
                           long max_lag, int before, int after) {
    PathEstimate path;
    const long n = period_frames(probe);
    const long length = probe_frames(probe);
    if (!valid(probe) || heard == nullptr || before < 0 || after < 0 || before + after + 1 > n) {
        return path;
    }
    const std::vector<std::int8_t> mls = maximum_length_sequence(probe.order);

    // The lag of the largest tap: the whole probe against the recording, at every lag whose
    // whole probe the recording holds. Integer sums, exact.
    const long last_lag = std::min(max_lag, count - length);
    if (last_lag < 0) {
        return path;
    }
    std::vector<int> sequence(static_cast<std::size_t>(length));
    for (long i = 0; i < length; ++i) {
        sequence[static_cast<std::size_t>(i)] = mls[static_cast<std::size_t>(i % n)];
    }
    long long best = -1;
    for (long k = 0; k <= last_lag; ++k) {
        long long c = 0;
        const std::int16_t* y = heard + k;
        for (long i = 0; i < length; ++i) {
            c += sequence[static_cast<std::size_t>(i)] * y[i];
        }
        if (std::llabs(c) > best) {
            best = std::llabs(c);
            path.lag = k;
        }
    }

    // The response from one steady period: recording indices t0 .. t0 + n - 1, where every
    // lag of the window sees the periodic probe.
    const long t0 = path.lag + after;
    if (t0 + n > count) {
        return path;
    }
    long long sequence_sum = 0;
    for (std::int8_t v : mls) {
        sequence_sum += v;
    }
    long long heard_sum = 0;
    for (long t = t0; t < t0 + n; ++t) {
        heard_sum += heard[t];
    }
    const double scale = static_cast<double>(probe.amplitude) * static_cast<double>(n + 1);
    path.first_lag = path.lag - before;
    path.ir.resize(static_cast<std::size_t>(before + after + 1));
    for (std::size_t i = 0; i < path.ir.size(); ++i) {
        const long k = path.first_lag + static_cast<long>(i);
        // x[(t - k) mod n] for t = t0 .. t0 + n - 1 is sequence[j .. j + n - 1], j in 0..n-1.
        const long j = ((t0 - k) % n + n) % n;
        long long c = 0;
        for (long t = 0; t < n; ++t) {
            c += sequence[static_cast<std::size_t>(j + t)] * heard[t0 + t];
        }
        path.ir[i] = static_cast<double>(c + sequence_sum * heard_sum) / scale;
    }
    path.gain = path.ir[static_cast<std::size_t>(before)];
    path.level = std::fabs(path.gain) * probe.amplitude;

    // What the response leaves unexplained over that period.
    double residual = 0.0;
    for (long t = t0; t < t0 + n; ++t) {
        double predicted = 0.0;
        for (std::size_t i = 0; i < path.ir.size(); ++i) {
            const long k = path.first_lag + static_cast<long>(i);
            predicted += path.ir[i] * sequence[static_cast<std::size_t>(((t - k) % n + n) % n)];
        }
        const double r = heard[t] - predicted * probe.amplitude;
        residual += r * r;
    }
    path.noise_rms = std::sqrt(residual / static_cast<double>(n));
    if (path.level > 0.0) {
        const double tap_noise = path.noise_rms / std::sqrt(static_cast<double>(n + 1));
        path.snr_db = tap_noise > 0.0
                          ? std::min(SNR_CEILING_DB, 20.0 * std::log10(path.level / tap_noise))
                          : SNR_CEILING_DB;
    }
    path.delay = static_cast<double>(path.lag) + fraction_of(path);
    path.heard = path.level >= HEARD_MIN_LEVEL && path.snr_db >= HEARD_MIN_SNR_DB;
    return path;
}

ToneResponse tone_response(const PathEstimate& path, double freq) {
    const std::complex<double> h = response_at(path, freq, 0);
    return ToneResponse{freq, std::abs(h), wrapped_phase_deg(std::arg(h))};
}

double passband_gain(const PathEstimate& path) {
    double sum = 0.0;
    int count = 0;
    for (double f = FREQ_MIN; f <= FRACTION_TOP_HZ; f += FREQ_STEP) {
        sum += std::abs(response_at(path, f, 0));
        ++count;
    }
    return (path.gain < 0.0 ? -sum : sum) / count;
}

std::vector<ToneResponse> tone_responses(const PathEstimate& path) {
    std::vector<ToneResponse> tones;
    tones.reserve(TONE_COUNT);
    for (int i = 0; i < TONE_COUNT; ++i) {
        tones.push_back(tone_response(path, FREQ_MIN + i * double{FREQ_STEP}));
    }
    return tones;
}

} // namespace anc::probe
