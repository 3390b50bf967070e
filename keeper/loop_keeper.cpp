// The loop keeper's measurement and equalizer: the multisine probe, the loop's response from the
// mean of its settled periods, and the capture filter that sets the loop at every tone.
//
// Method: periodic multisine identification (R. Pintelon and J. Schoukens, "System
// Identification: A Frequency Domain Approach", 2nd ed., Wiley-IEEE 2012, ch. 2 and 5): with a
// periodic excitation and a loop in its steady state, the mean of P periods keeps the loop's
// response and divides the noise's power by P; the spread of the periods about their mean is
// the noise, so each tone's SNR is measured, not assumed. Phases after Schroeder (1970).
#include "keeper/loop_keeper.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace anc::keeper {

namespace {

// exp(-j 2 pi k n / PERIOD), from a table of the period's angles.
struct Twiddles {
    std::array<double, PERIOD> cos{};
    std::array<double, PERIOD> sin{};
    Twiddles() {
        for (int n = 0; n < PERIOD; ++n) {
            const double w = 2.0 * std::numbers::pi * n / PERIOD;
            cos[static_cast<std::size_t>(n)] = std::cos(w);
            sin[static_cast<std::size_t>(n)] = std::sin(w);
        }
    }
};

const Twiddles& twiddles() {
    static const Twiddles table;
    return table;
}

// Bin k (1..TONE_COUNT) of one period: sum of x[n] exp(-j 2 pi k n / PERIOD).
template <class Sample> std::complex<double> bin(const Sample* x, int k) {
    const Twiddles& t = twiddles();
    double re = 0.0;
    double im = 0.0;
    for (int n = 0; n < PERIOD; ++n) {
        const auto i = static_cast<std::size_t>((k * n) % PERIOD);
        re += static_cast<double>(x[n]) * t.cos[i];
        im -= static_cast<double>(x[n]) * t.sin[i];
    }
    return {re, im};
}

constexpr int FLAT_TOP_MIN = 4096;
constexpr long FLAT_TOP_PER_PERIOD = 4;

double db(double ratio) {
    return ratio > 0.0 ? 10.0 * std::log10(ratio) : -SNR_CEILING_DB;
}

double degrees(std::complex<double> z) {
    const double d = std::arg(z) * 180.0 / std::numbers::pi;
    return d <= -180.0 ? 180.0 : d + 0.0; // never -0, and -180 given as 180
}

} // namespace

std::array<std::int16_t, PERIOD> multisine_period(double rms) {
    // Equal tones of amplitude a each have power a^2 / 2: TONE_COUNT of them give rms^2.
    const double a = rms * std::sqrt(2.0 / TONE_COUNT);
    std::array<std::int16_t, PERIOD> out{};
    for (int n = 0; n < PERIOD; ++n) {
        double sum = 0.0;
        for (int k = 1; k <= TONE_COUNT; ++k) {
            const double phase = -std::numbers::pi * k * (k - 1) / TONE_COUNT;
            sum += a * std::cos(2.0 * std::numbers::pi * k * n / PERIOD + phase);
        }
        out[static_cast<std::size_t>(n)] =
            static_cast<std::int16_t>(std::clamp(std::lround(sum), -32768L, 32767L));
    }
    return out;
}

LoopResponse measure_loop(const std::array<std::int16_t, PERIOD>& probe,
                          const std::int16_t* recording, long periods) {
    LoopResponse r;
    r.periods = periods;
    if (periods < 2) {
        return r;
    }
    std::array<double, PERIOD> mean{};
    for (long p = 0; p < periods; ++p) {
        for (int n = 0; n < PERIOD; ++n) {
            const int s = recording[p * PERIOD + n];
            r.peak = std::max(r.peak, std::abs(s));
            mean[static_cast<std::size_t>(n)] += s;
        }
    }
    double power = 0.0;
    for (double& m : mean) {
        m /= static_cast<double>(periods);
        power += m * m;
    }
    power /= PERIOD;
    double spread = 0.0;
    for (long p = 0; p < periods; ++p) {
        for (int n = 0; n < PERIOD; ++n) {
            const double d = recording[p * PERIOD + n] - mean[static_cast<std::size_t>(n)];
            spread += d * d;
        }
    }
    // Each of the period's samples has periods - 1 degrees of freedom about its mean.
    const double noise_var = spread / (static_cast<double>(PERIOD) * (periods - 1));
    r.noise_rms = std::sqrt(noise_var);
    const double mean_noise_var = noise_var / static_cast<double>(periods);
    r.snr_db = mean_noise_var > 0.0 ? std::min(db(power / mean_noise_var), SNR_CEILING_DB)
                                    : (power > 0.0 ? SNR_CEILING_DB : 0.0);
    // A bin of the mean period holds PERIOD samples' noise: PERIOD times the variance.
    const double bin_noise = PERIOD * mean_noise_var;
    for (int k = 1; k <= TONE_COUNT; ++k) {
        const std::complex<double> y = bin(mean.data(), k);
        const std::complex<double> s = bin(probe.data(), k);
        const auto i = static_cast<std::size_t>(k - 1);
        r.loop[i] = y / s;
        r.tone_snr_db[i] = bin_noise > 0.0 ? std::min(db(std::norm(y) / bin_noise), SNR_CEILING_DB)
                                           : (std::norm(y) > 0.0 ? SNR_CEILING_DB : 0.0);
    }
    // Clipped: at full scale, or held at one magnitude in many samples of a loud recording (a
    // clipped channel mixed down, a limiter). A periodic signal's own peak comes once or twice
    // a period.
    long at_peak = 0;
    for (long i = 0; i < periods * PERIOD; ++i) {
        at_peak += std::abs(static_cast<int>(recording[i])) == r.peak;
    }
    if (r.peak >= 32767 || (r.peak >= FLAT_TOP_MIN && at_peak >= FLAT_TOP_PER_PERIOD * periods)) {
        r.heard = Heard::CLIPPED;
    } else if (power == 0.0) {
        r.heard = Heard::SILENT;
    } else if (r.snr_db < HEARD_MIN_SNR_DB) {
        r.heard = Heard::NOISY;
    } else {
        r.heard = Heard::YES;
    }
    return r;
}

Equalizer design_equalizer(const LoopResponse& loop) {
    Equalizer eq;
    std::array<std::complex<double>, TONE_COUNT> want{};
    for (int i = 0; i < TONE_COUNT; ++i) {
        const auto u = static_cast<std::size_t>(i);
        const std::complex<double> h = loop.loop[u];
        const double mag = std::abs(h);
        if (loop.tone_snr_db[u] < TONE_MIN_SNR_DB || mag == 0.0) {
            want[u] = 1.0;
            eq.fix[u] = ToneFix::UNHEARD;
            ++eq.unheard;
            continue;
        }
        double gain = LOOP_GAIN / mag;
        eq.fix[u] = ToneFix::EQUALIZED;
        if (gain > MAX_GAIN) {
            gain = MAX_GAIN;
            eq.fix[u] = ToneFix::BOUNDED;
            ++eq.bounded;
        }
        want[u] = gain * std::conj(h) / mag;
    }
    // The real filter with those bins (and nothing at DC or 4 kHz): the inverse transform,
    // each tone's pair of bins added as twice its real part.
    const Twiddles& t = twiddles();
    for (int n = 0; n < PERIOD; ++n) {
        double sum = 0.0;
        for (int k = 1; k <= TONE_COUNT; ++k) {
            const auto i = static_cast<std::size_t>((k * n) % PERIOD);
            const std::complex<double> c = want[static_cast<std::size_t>(k - 1)];
            sum += 2.0 * (c.real() * t.cos[i] - c.imag() * t.sin[i]);
        }
        eq.taps[static_cast<std::size_t>(n)] = sum / PERIOD;
    }
    for (int k = 1; k <= TONE_COUNT; ++k) {
        eq.response[static_cast<std::size_t>(k - 1)] = bin(eq.taps.data(), k);
    }
    return eq;
}

void run_filter(const Equalizer& eq, FilterState& state, const std::int16_t* in, std::int16_t* out,
                std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const double x = in[i];
        state.history[static_cast<std::size_t>(state.pos)] = x;
        state.history[static_cast<std::size_t>(state.pos + PERIOD)] = x;
        // history[pos + PERIOD - n] is the input n samples back.
        double sum = 0.0;
        const double* newest = state.history.data() + state.pos + PERIOD;
        for (int n = 0; n < PERIOD; ++n) {
            sum += eq.taps[static_cast<std::size_t>(n)] * newest[-n];
        }
        state.pos = state.pos + 1 == PERIOD ? 0 : state.pos + 1;
        const double rounded = std::nearbyint(sum);
        if (rounded >= 32767.0 || rounded <= -32768.0) {
            ++state.clipped;
        }
        out[i] = static_cast<std::int16_t>(std::clamp(rounded, -32768.0, 32767.0));
    }
}

BandReport band_report(const LoopResponse& loop, const Equalizer& eq, double lo_hz, double hi_hz) {
    BandReport b;
    b.lo_hz = lo_hz;
    b.hi_hz = hi_hz;
    bool first = true;
    for (int i = 0; i < TONE_COUNT; ++i) {
        const double f = FREQ_MIN + FREQ_STEP * i;
        if (f < lo_hz || f > hi_hz) {
            continue;
        }
        const auto u = static_cast<std::size_t>(i);
        const std::complex<double> before = loop.loop[u];
        const std::complex<double> after = before * eq.response[u];
        const double g = std::abs(before), p = degrees(before);
        const double ga = std::abs(after), pa = degrees(after);
        if (first) {
            b.gain_min = b.gain_max = g;
            b.phase_min = b.phase_max = p;
            b.after_gain_min = b.after_gain_max = ga;
            b.after_phase_min = b.after_phase_max = pa;
            first = false;
        }
        b.gain_min = std::min(b.gain_min, g);
        b.gain_max = std::max(b.gain_max, g);
        b.phase_min = std::min(b.phase_min, p);
        b.phase_max = std::max(b.phase_max, p);
        b.after_gain_min = std::min(b.after_gain_min, ga);
        b.after_gain_max = std::max(b.after_gain_max, ga);
        b.after_phase_min = std::min(b.after_phase_min, pa);
        b.after_phase_max = std::max(b.after_phase_max, pa);
        b.bounded += eq.fix[u] == ToneFix::BOUNDED;
        b.unheard += eq.fix[u] == ToneFix::UNHEARD;
    }
    return b;
}

const char* why_not_heard(Heard heard) {
    switch (heard) {
    case Heard::YES:
        return "";
    case Heard::SILENT:
        return "nothing came back (a muted or disconnected capture?)";
    case Heard::NOISY:
        return "the probe was drowned in noise";
    case Heard::CLIPPED:
        return "the capture clipped (a flat top, or full scale)";
    case Heard::TOO_SHORT:
        return "too little of the probe was recorded";
    }
    return "";
}

} // namespace anc::keeper
