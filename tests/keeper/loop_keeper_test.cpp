// The loop keeper on synthetic loops: the multisine probe, the response it measures against the
// loop's exact response at every tone, the verdicts on bad recordings, and the equalizer setting
// the loop to LOOP_GAIN at phase 0 (checked again through the running filter, as a device runs it).
#include "keeper/loop_keeper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace anc::keeper {
namespace {

constexpr double RMS = 1036.0; // -30 dBFS
constexpr long SETTLE_PERIODS = 25;
constexpr long MEASURE_PERIODS = 40;

// A synthetic loop: a gain, an integer delay, an FIR (a fraction of a sample, a reflection, a
// decaying tail) and a speaker's second-order high-pass, as difference equations.
struct Loop {
    const char* name;
    double gain;
    int delay;
    std::vector<double> fir; // after the delay
    double highpass_hz;      // 0: none
    double q;
};

struct Biquad {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
};

// The cookbook high-pass (R. Bristow-Johnson's audio EQ cookbook).
Biquad highpass(double f, double q) {
    const double w = 2.0 * std::numbers::pi * f / SAMPLE_RATE;
    const double alpha = std::sin(w) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    Biquad b;
    b.b0 = (1.0 + std::cos(w)) / 2.0 / a0;
    b.b1 = -(1.0 + std::cos(w)) / a0;
    b.b2 = b.b0;
    b.a1 = -2.0 * std::cos(w) / a0;
    b.a2 = (1.0 - alpha) / a0;
    return b;
}

std::complex<double> exact_response(const Loop& loop, double f) {
    const double w = 2.0 * std::numbers::pi * f / SAMPLE_RATE;
    const std::complex<double> z1 = std::polar(1.0, -w);
    std::complex<double> h = loop.gain * std::pow(z1, loop.delay);
    std::complex<double> fir = 0.0;
    for (std::size_t i = 0; i < loop.fir.size(); ++i) {
        fir += loop.fir[i] * std::pow(z1, static_cast<int>(i));
    }
    h *= fir;
    if (loop.highpass_hz > 0.0) {
        const Biquad b = highpass(loop.highpass_hz, loop.q);
        h *= (b.b0 + b.b1 * z1 + b.b2 * z1 * z1) / (1.0 + b.a1 * z1 + b.a2 * z1 * z1);
    }
    return h;
}

// The probe played for `periods` periods through the loop, recorded as 16-bit samples with
// white noise of RMS `noise` (seeded), and the recording from `skip` periods on.
std::vector<std::int16_t> record(const Loop& loop, const std::array<std::int16_t, PERIOD>& probe,
                                 long periods, long skip, double noise = 0.0, double scale = 1.0) {
    const long n = periods * PERIOD;
    std::vector<double> x(static_cast<std::size_t>(n));
    for (long i = 0; i < n; ++i) {
        x[static_cast<std::size_t>(i)] = probe[static_cast<std::size_t>(i % PERIOD)];
    }
    std::vector<double> y(x.size(), 0.0);
    for (long i = 0; i < n; ++i) {
        double s = 0.0;
        for (std::size_t k = 0; k < loop.fir.size(); ++k) {
            const long j = i - loop.delay - static_cast<long>(k);
            if (j >= 0) {
                s += loop.fir[k] * x[static_cast<std::size_t>(j)];
            }
        }
        y[static_cast<std::size_t>(i)] = loop.gain * s;
    }
    if (loop.highpass_hz > 0.0) {
        const Biquad b = highpass(loop.highpass_hz, loop.q);
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (double& v : y) {
            const double out = b.b0 * v + b.b1 * x1 + b.b2 * x2 - b.a1 * y1 - b.a2 * y2;
            x2 = x1;
            x1 = v;
            y2 = y1;
            y1 = out;
            v = out;
        }
    }
    std::mt19937 random(7);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<std::int16_t> out;
    for (long i = skip * PERIOD; i < n; ++i) {
        const double v =
            scale * y[static_cast<std::size_t>(i)] + (noise > 0.0 ? noise * gauss(random) : 0.0);
        out.push_back(static_cast<std::int16_t>(std::clamp(std::round(v), -32768.0, 32767.0)));
    }
    return out;
}

// A decaying tail of reflections: 0.3 s of seeded noise, -60 dB at its end.
std::vector<double> reverberant(int direct_at) {
    std::vector<double> h(static_cast<std::size_t>(direct_at + 2400), 0.0);
    h[static_cast<std::size_t>(direct_at)] = 1.0;
    std::mt19937 random(3);
    std::normal_distribution<double> gauss(0.0, 0.05);
    for (std::size_t i = static_cast<std::size_t>(direct_at) + 8; i < h.size(); ++i) {
        h[i] = gauss(random) * std::pow(10.0, -3.0 * static_cast<double>(i) / 2400.0);
    }
    return h;
}

const std::vector<Loop>& loops() {
    static const std::vector<Loop> table = {
        {"ideal", 0.5, 0, {1.0}, 0.0, 0.0},
        {"delayed 37 frames", 0.7071, 37, {1.0}, 0.0, 0.0},
        {"a fraction of a sample", 0.4, 3, {0.1, 0.8, 0.15, -0.05}, 0.0, 0.0},
        {"desk reflection", 0.3, 2, {1.0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.6}, 0.0, 0.0},
        {"small speaker 150 Hz, Q 2", 0.4, 1, {1.0}, 150.0, 2.0},
        {"small speaker 100 Hz, Q 0.7, reverberant", 0.2, 5, reverberant(3), 100.0, 0.7},
    };
    return table;
}

TEST(Multisine, EveryToneAtOneLevelWithALowCrestFactor) {
    const auto p = multisine_period(RMS);
    double power = 0.0;
    int peak = 0;
    for (std::int16_t s : p) {
        power += double(s) * s;
        peak = std::max(peak, std::abs(int(s)));
    }
    const double rms = std::sqrt(power / PERIOD);
    EXPECT_NEAR(rms, RMS, 2.0);
    EXPECT_LT(peak / rms, 2.0); // random phases give about 3, equal phases sqrt(2 * 79)
    // Each tone's amplitude a = RMS sqrt(2 / 79): its bin holds a * PERIOD / 2.
    const double a = RMS * std::sqrt(2.0 / TONE_COUNT);
    const std::vector<std::int16_t> one(p.begin(), p.end());
    const LoopResponse r = measure_loop(p, one.data(), 1); // one period: no verdict, no bins
    EXPECT_EQ(r.heard, Heard::TOO_SHORT);
    for (int k = 1; k <= TONE_COUNT; ++k) {
        double re = 0, im = 0;
        for (int n = 0; n < PERIOD; ++n) {
            re += p[n] * std::cos(2 * std::numbers::pi * k * n / PERIOD);
            im -= p[n] * std::sin(2 * std::numbers::pi * k * n / PERIOD);
        }
        EXPECT_NEAR(std::hypot(re, im), a * PERIOD / 2.0, 0.02 * a * PERIOD / 2.0) << "bin " << k;
    }
}

TEST(MeasureLoop, GivesEachLoopsResponseAtEveryTone) {
    const auto probe = multisine_period(RMS);
    for (const Loop& loop : loops()) {
        const auto rec = record(loop, probe, SETTLE_PERIODS + MEASURE_PERIODS, SETTLE_PERIODS);
        const LoopResponse r = measure_loop(probe, rec.data(), MEASURE_PERIODS);
        EXPECT_EQ(r.heard, Heard::YES) << loop.name;
        EXPECT_GE(r.snr_db, 40.0) << loop.name;
        for (int i = 0; i < TONE_COUNT; ++i) {
            const double f = FREQ_MIN + FREQ_STEP * i;
            const std::complex<double> want = exact_response(loop, f);
            // Rounding to whole steps: about 0.3 steps against a tone's ~165 x gain.
            EXPECT_LT(std::abs(r.loop[i] - want), 0.01 * std::abs(want) + 0.002)
                << loop.name << " at " << f << " Hz";
        }
    }
}

// A channel clipped at full scale and mixed down with a silent one: every loud sample held at
// half scale.
std::vector<std::int16_t> half_clipped(std::vector<std::int16_t> rec) {
    for (std::int16_t& s : rec) {
        s = static_cast<std::int16_t>(std::clamp<int>(s, -16384, 16384));
    }
    return rec;
}

TEST(MeasureLoop, SaysWhyARecordingIsNoLoop) {
    const auto probe = multisine_period(RMS);
    const Loop loop{"ideal", 0.5, 0, {1.0}, 0.0, 0.0};
    struct Case {
        const char* name;
        std::vector<std::int16_t> rec;
        long periods;
        Heard heard;
    };
    const std::vector<Case> cases = {
        {"silence", std::vector<std::int16_t>(PERIOD * 40, 0), 40, Heard::SILENT},
        {"drowned in noise", record(loop, probe, 65, 25, 3000.0), 40, Heard::NOISY},
        {"clipping", record(loop, probe, 65, 25, 0.0, 80.0), 40, Heard::CLIPPED},
        {"clipped at half scale", half_clipped(record(loop, probe, 65, 25, 0.0, 80.0)), 40,
         Heard::CLIPPED},
        {"loud but clean", record(loop, probe, 65, 25, 0.0, 30.0), 40, Heard::YES},
        {"one period", record(loop, probe, 26, 25), 1, Heard::TOO_SHORT},
        {"quiet but clean", record(loop, probe, 65, 25, 0.3, 0.02), 40, Heard::YES},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(measure_loop(probe, c.rec.data(), c.periods).heard, c.heard) << c.name;
        EXPECT_STRNE(why_not_heard(c.heard), c.heard == Heard::YES ? "x" : "") << c.name;
    }
}

TEST(DesignEqualizer, SetsEveryToneToTheLoopGainAtPhaseZeroOrBoundsIt) {
    const auto probe = multisine_period(RMS);
    for (const Loop& loop : loops()) {
        const auto rec = record(loop, probe, SETTLE_PERIODS + MEASURE_PERIODS, SETTLE_PERIODS);
        const LoopResponse r = measure_loop(probe, rec.data(), MEASURE_PERIODS);
        const Equalizer eq = design_equalizer(r);
        for (int i = 0; i < TONE_COUNT; ++i) {
            const std::complex<double> after = r.loop[i] * eq.response[i];
            const double f = FREQ_MIN + FREQ_STEP * i;
            EXPECT_NEAR(std::arg(after), 0.0, 1e-9) << loop.name << " at " << f << " Hz";
            if (eq.fix[i] == ToneFix::EQUALIZED) {
                EXPECT_NEAR(std::abs(after), LOOP_GAIN, 1e-9) << loop.name << " at " << f;
            } else {
                ASSERT_EQ(eq.fix[i], ToneFix::BOUNDED) << loop.name << " at " << f;
                EXPECT_NEAR(std::abs(eq.response[i]), MAX_GAIN, 1e-9);
                EXPECT_LT(std::abs(r.loop[i]), LOOP_GAIN / MAX_GAIN);
            }
        }
    }
}

TEST(DesignEqualizer, BoundsANotchAndLeavesAnUnheardToneAlone) {
    LoopResponse r;
    r.heard = Heard::YES;
    for (int i = 0; i < TONE_COUNT; ++i) {
        r.loop[i] = std::polar(0.5, -1.0);
        r.tone_snr_db[i] = 60.0;
    }
    r.loop[2] = std::polar(0.01, 2.0); // 150 Hz: a notch, still heard
    r.tone_snr_db[5] = 3.0;            // 300 Hz: lost in the noise
    const Equalizer eq = design_equalizer(r);
    EXPECT_EQ(eq.fix[2], ToneFix::BOUNDED);
    EXPECT_NEAR(std::abs(eq.response[2]), MAX_GAIN, 1e-9);
    EXPECT_NEAR(std::arg(eq.response[2]), -2.0, 1e-9);
    EXPECT_EQ(eq.fix[5], ToneFix::UNHEARD);
    EXPECT_NEAR(std::abs(eq.response[5] - 1.0), 0.0, 1e-9);
    EXPECT_EQ(eq.bounded, 1);
    EXPECT_EQ(eq.unheard, 1);
    const BandReport low = band_report(r, eq, 50.0, 200.0);
    EXPECT_EQ(low.bounded, 1);
    EXPECT_NEAR(low.gain_min, 0.01, 1e-12);
    EXPECT_NEAR(low.after_gain_min, 0.08, 1e-9); // 0.01 x MAX_GAIN
    EXPECT_NEAR(low.after_gain_max, LOOP_GAIN, 1e-9);
    const BandReport mid = band_report(r, eq, 250.0, 500.0);
    EXPECT_EQ(mid.unheard, 1);
    EXPECT_NEAR(mid.phase_min, -1.0 * 180.0 / std::numbers::pi, 1e-9);
}

// As a device runs it: the loop's recording through the running filter, in pieces of uneven
// size, is the ideal loop at every tone, up to the 16-bit rounding of the filter's output.
TEST(RunFilter, MakesTheRecordedLoopIdealAtEveryTone) {
    const auto probe = multisine_period(RMS);
    for (const Loop& loop : loops()) {
        const auto rec = record(loop, probe, SETTLE_PERIODS + MEASURE_PERIODS, SETTLE_PERIODS);
        const Equalizer eq = design_equalizer(measure_loop(probe, rec.data(), MEASURE_PERIODS));
        std::vector<std::int16_t> out(rec.size());
        FilterState state;
        std::size_t at = 0;
        for (std::size_t piece = 1; at < rec.size(); piece = piece * 3 % 401 + 1) {
            const std::size_t n = std::min(piece, rec.size() - at);
            run_filter(eq, state, rec.data() + at, out.data() + at, n);
            at += n;
        }
        EXPECT_EQ(state.clipped, 0u) << loop.name;
        // The filter's own settling: its first period.
        const LoopResponse after = measure_loop(probe, out.data() + PERIOD, MEASURE_PERIODS - 1);
        for (int i = 0; i < TONE_COUNT; ++i) {
            const double want =
                eq.fix[i] == ToneFix::EQUALIZED
                    ? LOOP_GAIN
                    : MAX_GAIN * std::abs(exact_response(loop, FREQ_MIN + FREQ_STEP * i));
            EXPECT_NEAR(std::abs(after.loop[i]), want, 0.01 + 0.02 * want)
                << loop.name << " tone " << i;
            EXPECT_NEAR(std::arg(after.loop[i]), 0.0, 0.06) << loop.name << " tone " << i;
        }
    }
}

TEST(RunFilter, HoldsTheOutputAtFullScaleAndCountsIt) {
    LoopResponse r;
    r.heard = Heard::YES;
    for (int i = 0; i < TONE_COUNT; ++i) {
        r.loop[i] = 0.01; // every tone weak: gain MAX_GAIN
        r.tone_snr_db[i] = 60.0;
    }
    const Equalizer eq = design_equalizer(r);
    const auto probe = multisine_period(8000.0);
    std::vector<std::int16_t> in;
    for (int p = 0; p < 4; ++p) {
        in.insert(in.end(), probe.begin(), probe.end());
    }
    std::vector<std::int16_t> out(in.size());
    FilterState state;
    run_filter(eq, state, in.data(), out.data(), in.size());
    EXPECT_GT(state.clipped, 0u);
    for (std::int16_t s : out) {
        EXPECT_GE(s, -32768);
        EXPECT_LE(s, 32767);
    }
}

} // namespace
} // namespace anc::keeper
