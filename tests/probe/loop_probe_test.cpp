// Loop probe tests: the sequence is maximal for every order; a path estimated from a synthetic
// recording of the probe (pure delays, fractional delays, several taps, noise, too little
// recorded) gives back its delay, gain, response and phase at each tone.
#include "probe/loop_probe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <set>
#include <vector>

namespace anc::probe {
namespace {

// Every cyclic window of `order` values is a different non-zero state: the period is maximal.
TEST(MaximumLengthSequence, EveryOrderRunsThroughEveryNonZeroState) {
    for (int order = MIN_ORDER; order <= MAX_ORDER; ++order) {
        SCOPED_TRACE("order " + std::to_string(order));
        const std::vector<std::int8_t> mls = maximum_length_sequence(order);
        const std::size_t n = (std::size_t{1} << order) - 1;
        ASSERT_EQ(mls.size(), n);
        std::vector<bool> seen(n + 1, false);
        long sum = 0;
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_TRUE(mls[i] == 1 || mls[i] == -1);
            sum += mls[i];
            std::size_t state = 0;
            for (int b = 0; b < order; ++b) {
                state = (state << 1) | (mls[(i + b) % n] < 0 ? 1u : 0u);
            }
            ASSERT_NE(state, 0u);
            ASSERT_FALSE(seen[state]) << "state repeats at " << i;
            seen[state] = true;
        }
        EXPECT_EQ(sum, -1); // one more -1 than +1
    }
    EXPECT_TRUE(maximum_length_sequence(MIN_ORDER - 1).empty());
    EXPECT_TRUE(maximum_length_sequence(MAX_ORDER + 1).empty());
}

TEST(MaximumLengthSequence, PeriodicAutocorrelationIsTwoValued) {
    const std::vector<std::int8_t> mls = maximum_length_sequence(9);
    const std::size_t n = mls.size();
    for (std::size_t shift = 0; shift < n; ++shift) {
        long c = 0;
        for (std::size_t i = 0; i < n; ++i) {
            c += mls[i] * mls[(i + shift) % n];
        }
        ASSERT_EQ(c, shift == 0 ? static_cast<long>(n) : -1) << "shift " << shift;
    }
}

TEST(ProbeSamples, PeriodsOfTheSequenceAtTheAmplitude) {
    const ProbeSignal probe{8, 3, 700};
    const std::vector<std::int16_t> samples = probe_samples(probe);
    const std::vector<std::int8_t> mls = maximum_length_sequence(8);
    ASSERT_EQ(period_frames(probe), 255);
    ASSERT_EQ(probe_frames(probe), 765);
    ASSERT_EQ(samples.size(), 765u);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        ASSERT_EQ(samples[i], mls[i % 255] * 700) << i;
    }
    for (const ProbeSignal bad :
         {ProbeSignal{1, 2, 700}, ProbeSignal{17, 2, 700}, ProbeSignal{8, 1, 700},
          ProbeSignal{8, 2, 0}, ProbeSignal{8, 2, 32768}}) {
        EXPECT_FALSE(valid(bad));
        EXPECT_TRUE(probe_samples(bad).empty());
    }
}

// A recording of the probe through a path given as taps (lag, gain), in 16-bit steps rounded
// as a microphone does, with `lead` samples recorded before lag 0 cut off, plus noise.
struct Recording {
    ProbeSignal probe;
    std::vector<std::int16_t> samples;
};

std::int16_t to16(double v) {
    return static_cast<std::int16_t>(std::clamp(std::floor(v + 0.5), -32768.0, 32767.0));
}

Recording record(const ProbeSignal& probe, const std::vector<std::pair<double, double>>& taps,
                 long count, double noise_rms = 0.0, unsigned seed = 1) {
    const std::vector<std::int16_t> x = probe_samples(probe);
    std::mt19937 random(seed);
    // A normal distribution needs a spread above zero; without noise it is never drawn from.
    std::normal_distribution<double> noise(0.0, noise_rms > 0.0 ? noise_rms : 1.0);
    Recording r{probe, std::vector<std::int16_t>(static_cast<std::size_t>(count))};
    for (long t = 0; t < count; ++t) {
        double v = noise_rms > 0.0 ? noise(random) : 0.0;
        for (const auto& [lag, gain] : taps) {
            const double at = static_cast<double>(t) - lag;
            if (at == std::floor(at)) {
                const long i = static_cast<long>(at);
                if (i >= 0 && i < static_cast<long>(x.size())) {
                    v += gain * x[static_cast<std::size_t>(i)];
                }
                continue;
            }
            // A fractional lag: windowed-sinc interpolation over 64 samples each side.
            for (long i = static_cast<long>(at) - 64; i <= static_cast<long>(at) + 64; ++i) {
                if (i < 0 || i >= static_cast<long>(x.size())) {
                    continue;
                }
                const double u = at - static_cast<double>(i);
                const double sinc = std::sin(std::numbers::pi * u) / (std::numbers::pi * u);
                const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * u / 65.0);
                v += gain * x[static_cast<std::size_t>(i)] * sinc * window;
            }
        }
        r.samples[static_cast<std::size_t>(t)] = to16(v);
    }
    return r;
}

PathEstimate estimate(const Recording& r, long max_lag, int before = 16, int after = 111) {
    return estimate_path(r.probe, r.samples.data(), static_cast<long>(r.samples.size()), max_lag,
                         before, after);
}

TEST(EstimatePath, PureDelaysComeBackExactly) {
    struct Case {
        long lag;
        double gain;
        int amplitude;
    };
    for (const Case c : {Case{0, 1.0, 1000}, Case{37, 0.5, 1000}, Case{1500, 0.7071, 1000},
                         Case{250, -0.3, 2000}, Case{3999, 0.25, 800}}) {
        SCOPED_TRACE("lag " + std::to_string(c.lag) + " gain " + std::to_string(c.gain));
        const ProbeSignal probe{10, 2, c.amplitude};
        const Recording r = record(probe, {{static_cast<double>(c.lag), c.gain}}, 8000);
        const PathEstimate path = estimate(r, 4000);
        ASSERT_TRUE(path.heard);
        EXPECT_EQ(path.lag, c.lag);
        EXPECT_NEAR(path.delay, static_cast<double>(c.lag), 0.001);
        // The microphone's rounding is all that is left: under half a step.
        EXPECT_NEAR(path.gain, c.gain, 0.5 / c.amplitude);
        EXPECT_NEAR(path.level, std::fabs(c.gain) * c.amplitude, 0.5);
        EXPECT_LT(path.noise_rms, 0.5);
        EXPECT_GT(path.snr_db, 70.0);
        EXPECT_EQ(path.first_lag, c.lag - 16);
        ASSERT_EQ(path.ir.size(), 128u);
        for (std::size_t i = 0; i < path.ir.size(); ++i) {
            if (static_cast<long>(i) != 16) {
                ASSERT_NEAR(path.ir[i], 0.0, 0.5 / c.amplitude) << "tap " << i;
            }
        }
    }
}

TEST(EstimatePath, AnExactGainLeavesNothingUnexplained) {
    const Recording r = record(ProbeSignal{9, 2, 1000}, {{123.0, 0.5}}, 3000);
    const PathEstimate path = estimate(r, 2000);
    ASSERT_TRUE(path.heard);
    EXPECT_EQ(path.gain, 0.5);
    EXPECT_EQ(path.noise_rms, 0.0);
    EXPECT_EQ(path.snr_db, SNR_CEILING_DB);
}

TEST(EstimatePath, FractionalDelaysGiveTheirFraction) {
    for (const double delay : {200.25, 200.5, 731.8, 64.1}) {
        SCOPED_TRACE("delay " + std::to_string(delay));
        const Recording r = record(ProbeSignal{10, 2, 2000}, {{delay, 0.6}}, 4000);
        const PathEstimate path = estimate(r, 2000, 40, 40);
        ASSERT_TRUE(path.heard);
        EXPECT_NEAR(path.delay, delay, 0.02);
        EXPECT_LE(std::fabs(static_cast<double>(path.lag) - delay), 1.0);
        // The phase lag at a tone is that of the delay.
        for (const double f : {200.0, 1000.0}) {
            const ToneResponse t = tone_response(path, f);
            const double expected = std::fmod(360.0 * f * delay / SAMPLE_RATE, 360.0);
            double diff = std::fabs(t.phase_deg - expected);
            diff = std::fmin(diff, 360.0 - diff);
            EXPECT_LT(diff, 1.0) << f << " Hz";
            EXPECT_NEAR(t.gain, 0.6, 0.01) << f << " Hz";
        }
    }
}

TEST(EstimatePath, AResponseOfSeveralTapsComesBackTapByTap) {
    const std::vector<std::pair<double, double>> taps = {{40.0, 0.5}, {47.0, -0.2}, {90.0, 0.05}};
    const Recording r = record(ProbeSignal{10, 2, 4000}, taps, 4000);
    const PathEstimate path = estimate(r, 2000);
    ASSERT_TRUE(path.heard);
    EXPECT_EQ(path.lag, 40);
    for (std::size_t i = 0; i < path.ir.size(); ++i) {
        const long k = path.first_lag + static_cast<long>(i);
        double expected = 0.0;
        for (const auto& [lag, gain] : taps) {
            if (lag == static_cast<double>(k)) {
                expected = gain;
            }
        }
        ASSERT_NEAR(path.ir[i], expected, 0.5 / 4000) << "lag " << k;
    }
}

TEST(EstimatePath, NoiseSetsTheFiguresAndCanHideThePath) {
    // Heard through noise: the noise figure is the noise's own.
    const Recording noisy = record(ProbeSignal{10, 2, 1000}, {{300.0, 0.5}}, 4000, 10.0);
    const PathEstimate heard = estimate(noisy, 2000);
    ASSERT_TRUE(heard.heard);
    EXPECT_EQ(heard.lag, 300);
    EXPECT_NEAR(heard.gain, 0.5, 0.01);
    EXPECT_NEAR(heard.noise_rms, 10.0, 1.5);
    EXPECT_NEAR(heard.snr_db, 20.0 * std::log10(500.0 * 32.0 / 10.0), 1.5);

    // A path far below the noise, and silence: nothing heard.
    const Recording buried = record(ProbeSignal{10, 2, 1000}, {{300.0, 0.002}}, 4000, 300.0);
    EXPECT_FALSE(estimate(buried, 2000).heard);
    const Recording silence = record(ProbeSignal{10, 2, 1000}, {}, 4000);
    const PathEstimate none = estimate(silence, 2000);
    EXPECT_FALSE(none.heard);
    EXPECT_EQ(none.level, 0.0);
}

TEST(EstimatePath, ARecordingTooShortHearsNothing) {
    const ProbeSignal probe{10, 2, 1000};
    const Recording r = record(probe, {{500.0, 0.5}}, 4000);
    const long n = period_frames(probe);
    // Shorter than the probe: no lag can be searched.
    EXPECT_FALSE(estimate_path(probe, r.samples.data(), 2000, 2000, 16, 111).heard);
    // The whole probe at the lag, but not the steady period behind the window.
    EXPECT_FALSE(estimate_path(probe, r.samples.data(), 500 + 111 + n - 1, 2000, 16, 111).heard);
    EXPECT_TRUE(estimate_path(probe, r.samples.data(), 500 + 2 * n, 2000, 16, 111).heard);
    // The window wider than a period, or no recording at all.
    EXPECT_FALSE(estimate_path(probe, r.samples.data(), 4000, 2000, 600, 600).heard);
    EXPECT_FALSE(estimate_path(probe, nullptr, 4000, 2000, 16, 111).heard);
    // The lag beyond the search: not found there.
    EXPECT_NE(estimate_path(probe, r.samples.data(), 4000, 400, 16, 111).lag, 500);
}

// The program's own loop: a second's ring and a server's latency. Each tone lags by the
// delay's phase, and a delay of a whole number of 160 samples leaves every tone at 0 degrees.
TEST(ToneResponses, ThePhaseOfADelayAtEveryTone) {
    for (const long delay : {8171L, 8160L, 7947L}) {
        SCOPED_TRACE("delay " + std::to_string(delay));
        const Recording r =
            record(ProbeSignal{10, 2, 1000}, {{static_cast<double>(delay), 0.7071}}, delay + 2200);
        const PathEstimate path = estimate(r, 9000);
        ASSERT_TRUE(path.heard);
        ASSERT_EQ(path.lag, delay);
        const std::vector<ToneResponse> tones = tone_responses(path);
        ASSERT_EQ(tones.size(), static_cast<std::size_t>(TONE_COUNT));
        for (int i = 0; i < TONE_COUNT; ++i) {
            const double f = FREQ_MIN + i * double{FREQ_STEP};
            EXPECT_EQ(tones[i].freq, f);
            EXPECT_NEAR(tones[i].gain, 0.7071, 0.001);
            const double expected = std::fmod(360.0 * f * static_cast<double>(delay) / 8000, 360.0);
            double diff = std::fabs(tones[i].phase_deg - expected);
            EXPECT_LT(std::fmin(diff, 360.0 - diff), 0.05) << f << " Hz";
            EXPECT_GE(tones[i].phase_deg, 0.0);
            EXPECT_LT(tones[i].phase_deg, 360.0);
        }
    }
    // 200 Hz through the loops the sound servers gave: 7947 lags 243 degrees, 8171 99.
    const Recording r = record(ProbeSignal{10, 2, 1000}, {{7947.0, 0.5}}, 10000);
    EXPECT_NEAR(tone_response(estimate(r, 9000), 200.0).phase_deg, 243.0, 0.5);
}

} // namespace
} // namespace anc::probe
