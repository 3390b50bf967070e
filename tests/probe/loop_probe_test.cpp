// Loop probe tests: the sequence is maximal for every order; a path estimated from a synthetic
// recording of the probe (pure delays, fractional delays, several taps, noise, too little
// recorded) gives back its delay, gain, response and phase at each tone; under noise and hum
// no tap carries an offset; a delay is confirmed or not heard (a foreign copy of the sequence, a
// burst of noise, a clipped capture); a reverberant tail is not noise, and the response is kept
// as long as the room needs.
#include "probe/loop_probe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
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

PathMeasurement measure(const Recording& r, long max_lag, int before = 16, int after = 111) {
    return measure_path(r.probe, r.samples.data(), static_cast<long>(r.samples.size()), max_lag,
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
        const PathMeasurement path = measure(r, 4000);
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
    const PathMeasurement path = measure(r, 2000);
    ASSERT_TRUE(path.heard);
    EXPECT_EQ(path.gain, 0.5);
    EXPECT_EQ(path.noise_rms, 0.0);
    EXPECT_EQ(path.snr_db, SNR_CEILING_DB);
}

TEST(EstimatePath, FractionalDelaysGiveTheirFraction) {
    for (const double delay : {200.25, 200.5, 731.8, 64.1}) {
        SCOPED_TRACE("delay " + std::to_string(delay));
        const Recording r = record(ProbeSignal{10, 2, 2000}, {{delay, 0.6}}, 4000);
        const PathMeasurement path = measure(r, 2000, 40, 40);
        ASSERT_TRUE(path.heard);
        EXPECT_TRUE(path.fraction_known);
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
    const PathMeasurement path = measure(r, 2000);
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
    const PathMeasurement heard = measure(noisy, 2000);
    ASSERT_TRUE(heard.heard);
    EXPECT_EQ(heard.lag, 300);
    EXPECT_NEAR(heard.gain, 0.5, 0.01);
    EXPECT_NEAR(heard.noise_rms, 10.0, 1.5);
    EXPECT_NEAR(heard.snr_db, 20.0 * std::log10(500.0 * 32.0 / 10.0), 1.5);

    // A path far below the noise, and silence: nothing heard.
    const Recording buried = record(ProbeSignal{10, 2, 1000}, {{300.0, 0.002}}, 4000, 300.0);
    EXPECT_FALSE(measure(buried, 2000).heard);
    const Recording silence = record(ProbeSignal{10, 2, 1000}, {}, 4000);
    const PathMeasurement none = measure(silence, 2000);
    EXPECT_FALSE(none.heard);
    EXPECT_EQ(none.level, 0.0);
}

TEST(EstimatePath, ARecordingTooShortHearsNothing) {
    const ProbeSignal probe{10, 2, 1000};
    const Recording r = record(probe, {{500.0, 0.5}}, 4000);
    const long n = period_frames(probe);
    // Shorter than the probe: no lag can be searched.
    EXPECT_FALSE(measure_path(probe, r.samples.data(), 2000, 2000, 16, 111).heard);
    // The whole probe at the lag, but not the steady period behind the window.
    EXPECT_FALSE(measure_path(probe, r.samples.data(), 500 + 111 + n - 1, 2000, 16, 111).heard);
    EXPECT_TRUE(measure_path(probe, r.samples.data(), 500 + 2 * n, 2000, 16, 111).heard);
    // The window wider than a period, or no recording at all.
    EXPECT_FALSE(measure_path(probe, r.samples.data(), 4000, 2000, 600, 600).heard);
    EXPECT_FALSE(measure_path(probe, nullptr, 4000, 2000, 16, 111).heard);
    // The lag beyond the search: not found there.
    EXPECT_NE(measure_path(probe, r.samples.data(), 4000, 400, 16, 111).lag, 500);
}

// A recording through a response of many taps (tap k at lag start + k) plus what else the
// microphone hears at each index, rounded and held within `clip` as a microphone does.
std::vector<std::int16_t> through(const ProbeSignal& probe, long start,
                                  const std::vector<double>& taps, long count,
                                  const std::function<double(long)>& extra = nullptr,
                                  double clip = 32767.0) {
    const std::vector<std::int16_t> x = probe_samples(probe);
    const long length = static_cast<long>(x.size());
    std::vector<std::int16_t> y(static_cast<std::size_t>(count));
    for (long t = 0; t < count; ++t) {
        double v = extra ? extra(t) : 0.0;
        for (long k = 0; k < static_cast<long>(taps.size()); ++k) {
            const long i = t - start - k;
            if (i >= 0 && i < length && taps[static_cast<std::size_t>(k)] != 0.0) {
                v += taps[static_cast<std::size_t>(k)] * x[static_cast<std::size_t>(i)];
            }
        }
        y[static_cast<std::size_t>(t)] =
            static_cast<std::int16_t>(std::clamp(std::floor(v + 0.5), -clip - 1.0, clip));
    }
    return y;
}

// A room's response: the direct sound `gain` at tap 0, then a diffuse tail of random taps
// decaying by 60 dB in rt60 seconds, carrying tail_energy times the direct sound's energy.
std::vector<double> reverberant(double gain, double rt60, double tail_energy, long length,
                                unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> tap(0.0, 1.0);
    std::vector<double> h(static_cast<std::size_t>(length), 0.0);
    double energy = 0.0;
    for (long k = 1; k < length; ++k) {
        h[static_cast<std::size_t>(k)] =
            tap(random) * std::pow(10.0, -3.0 * static_cast<double>(k) / (rt60 * SAMPLE_RATE));
        energy += h[static_cast<std::size_t>(k)] * h[static_cast<std::size_t>(k)];
    }
    const double scale = std::sqrt(tail_energy * gain * gain / energy);
    for (double& v : h) {
        v *= scale;
    }
    h[0] = gain;
    return h;
}

// White noise of `rms` and a hum of `hum` amplitude at hum_hz, from one seed.
std::function<double(long)> noise_and_hum(double rms, double hum, double hum_hz, unsigned seed) {
    auto random = std::make_shared<std::mt19937>(seed);
    return [=](long t) {
        std::normal_distribution<double> noise(0.0, rms > 0.0 ? rms : 1.0);
        return (rms > 0.0 ? noise(*random) : 0.0) +
               hum *
                   std::sin(2.0 * std::numbers::pi * hum_hz * static_cast<double>(t) / SAMPLE_RATE);
    };
}

// anc-probe's probe and window: four periods of 4095, 32 taps before the main one and 4000 after.
constexpr ProbeSignal LONG_PROBE{12, 4, 1000};
constexpr int LONG_BEFORE = 32;
constexpr int LONG_AFTER = 4000;
constexpr long LONG_LAG = 7807; // the default desk's left path, counted from the lowest delay
constexpr long LONG_COUNT = 15800 + 4 * 4095 + LONG_AFTER + 1;

PathMeasurement measure_long(const std::vector<std::int16_t>& y) {
    return measure_path(LONG_PROBE, y.data(), static_cast<long>(y.size()), 15800, LONG_BEFORE,
                        LONG_AFTER);
}

// Under white noise and hum the taps where the room has none are zero within their noise (no
// offset common to all of them), and the gain is the path's within 5 % (10 % with the noise as
// loud as the probe).
TEST(EstimatePath, NoiseAndHumLeaveNoCommonOffsetOnTheTaps) {
    struct Case {
        const char* name;
        double noise_rms;
        double hum;
        double hum_hz;
        double gain_error; // relative
    };
    const Case cases[] = {
        {"white noise 25 dB below the probe", 56.0, 0.0, 0.0, 0.05},
        {"white noise at the probe's level", 1000.0, 0.0, 0.0, 0.1},
        {"hum at 50 Hz", 0.0, 1000.0, 50.0, 0.05},
        {"hum at 60 Hz and noise", 30.0, 1000.0, 60.0, 0.05},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::int16_t> y = through(LONG_PROBE, LONG_LAG, {0.3}, LONG_COUNT,
                                                    noise_and_hum(c.noise_rms, c.hum, c.hum_hz, 7));
        const PathMeasurement path = measure_long(y);
        ASSERT_EQ(path.lag, LONG_LAG);
        // A tap's noise over three averaged periods, from all that is not the probe.
        const double interference = std::sqrt(c.noise_rms * c.noise_rms + c.hum * c.hum / 2.0);
        const double tap_noise = interference / (1000.0 * std::sqrt(3.0 * 4096.0));
        double far = 0.0;
        long taps = 0;
        for (std::size_t i = 300; i < path.ir.size(); ++i) {
            far += path.ir[i];
            ++taps;
        }
        EXPECT_LT(std::fabs(far / taps), 4.0 * tap_noise / std::sqrt(static_cast<double>(taps)))
            << "the taps' mean";
        EXPECT_NEAR(passband_gain(path), 0.3, c.gain_error * 0.3);
    }
}

// The delay is the path's, or nothing is heard: never a lag that something else put there.
TEST(EstimatePath, ADelayIsConfirmedOrNothingIsHeard) {
    struct Case {
        const char* name;
        double gain;      // the path's (0: the speaker silent)
        double foreign;   // a second copy of the probe, 0.3 s later, at this gain
        double burst_rms; // a burst of loud noise for half a second
        bool heard;
    };
    const Case cases[] = {
        {"the path alone", 0.3, 0.0, 0.0, true},
        {"a foreign probe as loud", 0.3, 0.3, 0.0, false},
        {"a foreign probe a little quieter", 0.3, 0.2, 0.0, false},
        {"a burst of noise, the speaker silent", 0.0, 0.0, 3000.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::int16_t> x = probe_samples(LONG_PROBE);
        auto background = noise_and_hum(20.0, 0.0, 0.0, 3);
        const auto extra = [&](long t) {
            double v = background(t);
            const long i = t - LONG_LAG - 2400;
            if (i >= 0 && i < static_cast<long>(x.size())) {
                v += c.foreign * x[static_cast<std::size_t>(i)];
            }
            if (t >= 12000 && t < 16000) {
                v += c.burst_rms * std::sin(0.37 * static_cast<double>(t * t % 7919));
            }
            return v;
        };
        const std::vector<std::int16_t> y =
            through(LONG_PROBE, LONG_LAG, {c.gain}, LONG_COUNT, extra);
        const PathMeasurement path = measure_long(y);
        EXPECT_EQ(path.heard, c.heard) << "lag " << path.lag << ", " << path.snr_db << " dB";
        if (path.heard) {
            EXPECT_EQ(path.lag, LONG_LAG);
        }
    }
}

// A capture that clipped is no measurement of the path: at full scale, or held at a flat top by
// a limiter below it; a loud capture that did not is one.
TEST(EstimatePath, AClippedCaptureIsNotHeard) {
    struct Case {
        const char* name;
        std::vector<double> taps;
        int amplitude;
        double clip;
        bool heard;
    };
    const Case cases[] = {
        {"full scale", {10.0}, 32767, 32767.0, false},
        {"full scale through three taps", {0.6, 0.0, 0.4, 0.3}, 32767, 32767.0, false},
        {"a flat top below full scale", {0.6, 0.0, 0.4, 0.3}, 10000, 10000.0, false},
        {"as loud, not clipped", {0.6, 0.0, 0.4, 0.3}, 10000, 32767.0, true},
        {"a single tap held below full scale (still linear)", {1.0}, 10000, 9000.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProbeSignal probe{10, 3, c.amplitude};
        const std::vector<std::int16_t> y = through(probe, 900, c.taps, 5000, nullptr, c.clip);
        const PathMeasurement path = measure_path(probe, y.data(), 5000, 1500, 16, 111);
        EXPECT_EQ(path.heard, c.heard) << path.gain;
    }
}

// The loop keeper's short sequence in a reverberant room with no noise at all: its tail, longer
// than the window, is no noise, so the sequence is heard at its delay.
TEST(EstimatePath, AReverberantTailIsNotNoise) {
    const ProbeSignal sequence{9, 2, 1000};
    for (const double rt60 : {0.35, 0.5, 0.7}) {
        SCOPED_TRACE("RT60 " + std::to_string(rt60));
        const std::vector<double> room = reverberant(0.3, rt60, 16.0, 6000, 11);
        const std::vector<std::int16_t> y = through(sequence, 1000, room, 5062);
        const PathMeasurement path = measure_path(sequence, y.data(), 5062, 4000, 8, 40);
        EXPECT_TRUE(path.heard) << path.snr_db << " dB, doubt " << static_cast<int>(path.doubt)
                                << " rival " << path.rival_ratio << " spread "
                                << path.period_spread;
        EXPECT_EQ(path.lag, 1000);
        // Its phase is no delay's line: the delay has no fraction.
        EXPECT_FALSE(path.fraction_known);
        EXPECT_EQ(path.delay, 1000.0);
    }
}

// The program's own loop: a second's ring and a server's latency. Each tone lags by the
// delay's phase, and a delay of a whole number of 160 samples leaves every tone at 0 degrees.
TEST(ToneResponses, ThePhaseOfADelayAtEveryTone) {
    for (const long delay : {8171L, 8160L, 7947L}) {
        SCOPED_TRACE("delay " + std::to_string(delay));
        const Recording r =
            record(ProbeSignal{10, 2, 1000}, {{static_cast<double>(delay), 0.7071}}, delay + 2200);
        const PathMeasurement path = measure(r, 9000);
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
    EXPECT_NEAR(tone_response(measure(r, 9000), 200.0).phase_deg, 243.0, 0.5);
}

} // namespace
} // namespace anc::probe
