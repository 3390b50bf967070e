// FxLmsProcessor tests: the block path, in its wide and its portable lanes, against the
// equations written out sample by sample over whole histories (a table of estimates: the
// one-second loop, a delay shorter than a block, several taps, dense responses longer than a
// block, deliberate errors), held tones whose filtered references repeat over runs of the same
// processor, the meaning of the deliberate error, the loop delay of the filtered reference, and
// the guard.
#include "dsp/fxlms_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace anc {
namespace {

// The equations of the header, sample by sample over the whole run: every u and f kept, the
// slot of sample n being n itself.
struct PlainFxLms {
    PathEstimate estimate;
    bool normalised = false;
    std::vector<double> x, u, f;
    double w[TAP_COUNT] = {};
    int phase_count = 0;
    std::uint64_t guard_firings = 0;

    void block(const std::int16_t* capture, std::int16_t* playback, const ControlState& s) {
        const double shift = estimate.phase_error_deg * (3.141592653589793 / 180.0);
        for (int i = 0; i < BLOCK_FRAMES; ++i) {
            const long n = static_cast<long>(x.size());
            x.push_back(tone_sample(s.noise_freq, phase_count));
            u.push_back(std::sin(tone_argument(s.noise_freq, phase_count) - shift) *
                        NOISE_AMPLITUDE * estimate.scale);
            double fn = 0.0;
            for (std::size_t j = 0; j < estimate.taps.size(); ++j) {
                const long t = n - estimate.delay - static_cast<long>(j);
                fn = fn + estimate.taps[j] * (t >= 0 ? u[static_cast<std::size_t>(t)] : 0.0);
            }
            f.push_back(fn);
            auto old = [&](const std::vector<double>& v, long k) {
                return n - k >= 0 ? v[static_cast<std::size_t>(n - k)] : 0.0;
            };
            const double e = capture[i] / FULL_SCALE;
            if (s.adapt_fixed == 0 && !normalised) {
                for (int k = 0; k < TAP_COUNT; ++k) {
                    w[k] = w[k] - (s.step_size * old(f, k)) * e;
                }
            }
            if (s.adapt_fixed == 0 && normalised) {
                double power = 0.0;
                for (int k = 0; k < TAP_COUNT; ++k) {
                    power = power + old(f, k) * old(f, k);
                }
                const double mu = (s.step_size * NORMALISED_POWER) / (NORMALISED_FLOOR + power);
                for (int k = 0; k < TAP_COUNT; ++k) {
                    w[k] = w[k] - old(f, k) * (mu * e);
                }
            }
            double y = 0.0;
            for (int k = 0; k < TAP_COUNT; ++k) {
                y = y + old(x, k) * w[k];
            }
            if (guard_fires(y)) {
                for (double& wk : w) {
                    wk = 0.0;
                }
                y = 0.0;
                ++guard_firings;
            }
            playback[2 * i] = to_pcm16(x.back());
            playback[2 * i + 1] = to_pcm16(s.anc_off == 0 ? y : 0.0);
            phase_count = (phase_count + 1) % PHASE_PERIOD;
        }
    }
};

PathEstimate estimate_of(int delay, std::vector<double> taps, double degrees = 0.0,
                         double scale = 1.0) {
    PathEstimate e;
    e.delay = delay;
    e.taps = std::move(taps);
    e.phase_error_deg = degrees;
    e.scale = scale;
    return e;
}

// count taps of a dense response, as anc-probe measures one: small ones around a main tap.
std::vector<double> dense_taps(int count, int main) {
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> u(-0.02, 0.02);
    std::vector<double> taps(static_cast<std::size_t>(count));
    for (double& t : taps) {
        t = u(gen);
    }
    taps[static_cast<std::size_t>(main)] = 0.6;
    return taps;
}

// One block of random capture (of random loudness) through the processor and the equations:
// whether the playback blocks are the same, else the first sample where they differ.
testing::AssertionResult same_block(FxLmsProcessor& fx, PlainFxLms& plain,
                                    const ControlState& state, std::mt19937& gen) {
    std::uniform_int_distribution<int> sample(-32768, 32767), pick(0, 99);
    std::int16_t capture[BLOCK_FRAMES];
    for (std::int16_t& c : capture) {
        c = static_cast<std::int16_t>(sample(gen) / (1 + pick(gen) % 8));
    }
    std::int16_t got[2 * BLOCK_FRAMES], want[2 * BLOCK_FRAMES];
    fx.process_block(capture, got, state);
    plain.block(capture, want, state);
    for (int i = 0; i < 2 * BLOCK_FRAMES; ++i) {
        if (got[i] != want[i]) {
            return testing::AssertionFailure()
                   << "sample " << i << ": " << got[i] << " against " << want[i];
        }
    }
    return testing::AssertionSuccess();
}

TEST(FxLmsProcessor, BlockPathGivesTheEquationsBitForBit) {
    struct Row {
        const char* name;
        PathEstimate estimate;
    } rows[] = {
        {"the one-second loop, one tap", gain_delay_estimate(0.4, 10)},
        {"shorter than a block, three taps", estimate_of(150, {0.5, -0.25, 0.125})},
        {"no delay", estimate_of(0, {0.7})},
        {"turned and scaled", estimate_of(8003, {0.6, 0.2}, 60.0, 1.5)},
        {"turned back", estimate_of(4100, {-0.9}, -120.0, 2.0)},
        {"a probed response of 256 taps", estimate_of(8000 - 32, dense_taps(256, 32), 30.0)},
        {"more taps than a block, from no delay", estimate_of(0, dense_taps(333, 5))},
    };
    for (const Row& row : rows) {
        for (const auto& [portable, normalised] : {std::pair{false, false}, std::pair{true, false},
                                                   std::pair{false, true}, std::pair{true, true}}) {
            auto fx = std::make_unique<FxLmsProcessor>(row.estimate);
            fx->set_normalised(normalised);
            if (portable) {
                fx->use_portable_lanes(); // as wide as the baseline instruction set allows
            }
            PlainFxLms plain{row.estimate, normalised, {}, {}, {}};
            std::mt19937 gen(7);
            std::uniform_int_distribution<int> pick(0, 99);
            ControlState state;
            state.step_size = 0.05; // large enough for the guard to fire now and then
            const int blocks = 180; // past the one-second loop and the 32768 samples of u kept
            for (int b = 0; b < blocks; ++b) {
                // The settings change between blocks, as the keys change them.
                if (pick(gen) < 15) {
                    state.noise_freq = 50.0 * (1 + pick(gen) % 79);
                }
                if (pick(gen) < 10) {
                    state.step_size = -state.step_size;
                }
                state.adapt_fixed = pick(gen) < 10 ? 1 : 0;
                state.anc_off = pick(gen) < 10 ? 1 : 0;
                ASSERT_TRUE(same_block(*fx, plain, state, gen)) << row.name << ", block " << b;
                for (int k = 0; k < TAP_COUNT; ++k) {
                    ASSERT_EQ(fx->weights()[k], plain.w[k]) << row.name << ", block " << b;
                }
            }
            EXPECT_EQ(fx->guard_firings(), plain.guard_firings) << row.name;
            EXPECT_GT(fx->guard_firings(), 0u) << row.name;
            EXPECT_EQ(fx->phase_count(), blocks * BLOCK_FRAMES % PHASE_PERIOD) << row.name;
        }
    }
}

TEST(FxLmsProcessor, HeldTonesGiveTheEquationsBitForBitRunAfterRun) {
    // Tones held long enough for the filtered references to repeat, left for another tone and
    // come back to; then more runs of the same processor: with the same estimate again (reset,
    // and set anew), and with one whose taps or input differ.
    struct Segment {
        double freq;
        int blocks;
    };
    const std::vector<Segment> first_run = {{350.0, 130}, {1200.0, 70}, {350.0, 100}};
    const std::vector<Segment> later_run = {{350.0, 110}};
    struct Row {
        const char* name;
        PathEstimate estimate;
    } rows[] = {
        {"the one-second loop, one tap", gain_delay_estimate(0.4, 10)},
        {"shorter than a block, three taps", estimate_of(150, {0.5, -0.25, 0.125})},
        {"a probed response of 256 taps, turned",
         estimate_of(8000 - 32, dense_taps(256, 32), 30.0)},
        {"more taps than a block, from no delay", estimate_of(0, dense_taps(333, 5))},
    };
    for (const Row& row : rows) {
        for (const bool normalised : {false, true}) {
            // Each estimate differs from the one before it in one thing.
            PathEstimate moved = row.estimate;
            moved.delay = moved.delay + 3;
            PathEstimate other_scale = moved;
            other_scale.scale = 1.25;
            PathEstimate turned = other_scale;
            turned.phase_error_deg = turned.phase_error_deg + 10.0;
            PathEstimate other_taps = turned;
            other_taps.taps[0] = other_taps.taps[0] * 0.5;
            struct Run {
                const char* how;
                const PathEstimate* estimate; // null: reset() only
                const std::vector<Segment>* segments;
            } runs[] = {{"first", &row.estimate, &first_run},
                        {"reset", nullptr, &later_run},
                        {"the same estimate again", &row.estimate, &later_run},
                        {"moved by 3 samples", &moved, &later_run},
                        {"another scale", &other_scale, &later_run},
                        {"turned by 10 degrees more", &turned, &later_run},
                        {"other taps", &other_taps, &later_run}};
            auto fx = std::make_unique<FxLmsProcessor>(row.estimate);
            fx->set_normalised(normalised);
            std::mt19937 gen(11);
            std::uniform_int_distribution<int> pick(0, 99);
            for (const Run& run : runs) {
                if (run.estimate) {
                    fx->set_estimate(*run.estimate);
                } else {
                    fx->reset();
                }
                PlainFxLms plain{fx->estimate(), normalised, {}, {}, {}};
                ControlState state;
                state.step_size = 0.05; // the guard fires now and then
                int b = 0;
                for (const Segment& segment : *run.segments) {
                    state.noise_freq = segment.freq;
                    for (int k = 0; k < segment.blocks; ++k, ++b) {
                        state.adapt_fixed = pick(gen) < 10 ? 1 : 0;
                        ASSERT_TRUE(same_block(*fx, plain, state, gen))
                            << row.name << ", " << run.how << ", block " << b;
                        for (int k2 = 0; k2 < TAP_COUNT; ++k2) {
                            ASSERT_EQ(fx->weights()[k2], plain.w[k2])
                                << row.name << ", " << run.how << ", block " << b;
                        }
                    }
                }
                EXPECT_EQ(fx->guard_firings(), plain.guard_firings) << row.name << ", " << run.how;
            }
        }
    }
}

// Silence for `blocks` blocks, then one block whose sample `at` is `error`: the weights are
// then -(mu * f(n - k)) * e, which show the filtered reference of the 128 samples up to n.
std::vector<double> filtered_reference(FxLmsProcessor& fx, int blocks, int at, std::int16_t error,
                                       const ControlState& state) {
    std::int16_t capture[BLOCK_FRAMES] = {};
    std::int16_t playback[2 * BLOCK_FRAMES];
    for (int b = 0; b < blocks; ++b) {
        fx.process_block(capture, playback, state);
    }
    capture[at] = error;
    fx.process_block(capture, playback, state);
    std::vector<double> f(TAP_COUNT);
    const double e = error / FULL_SCALE;
    for (int k = 0; k < TAP_COUNT; ++k) {
        f[static_cast<std::size_t>(k)] = -fx.weights()[k] / (state.step_size * e);
    }
    return f;
}

TEST(FxLmsProcessor, TheFilteredReferenceIsTheToneAWholeLoopEarlier) {
    // The room's right path, 10 samples and gain 0.4, after the ring of 8000: the reference the
    // update uses at sample n is 0.4 * x(n - 8010).
    auto fx = std::make_unique<FxLmsProcessor>(gain_delay_estimate(0.4, 10));
    ControlState state;
    state.step_size = 0.01; // small enough that the output stays clear of the guard
    state.noise_freq = 350.0;
    const int n = 45 * BLOCK_FRAMES + 130;
    const std::vector<double> f = filtered_reference(*fx, 45, 130, 16384, state);
    for (int k = 0; k < TAP_COUNT; ++k) {
        const int count = (n - 8010 - k) % PHASE_PERIOD;
        EXPECT_NEAR(f[static_cast<std::size_t>(k)], 0.4 * tone_sample(350.0, count), 1e-12)
            << "tap " << k;
    }
    // Before the loop has gone round once, the filtered reference is silence.
    auto early = std::make_unique<FxLmsProcessor>(gain_delay_estimate(0.4, 10));
    for (const double v : filtered_reference(*early, 39, 199, 16384, state)) {
        EXPECT_EQ(v, 0.0);
    }
}

TEST(FxLmsProcessor, TheDeliberateErrorTurnsAndScalesTheEstimatesTone) {
    // 90 degrees of extra lag turn sin into -cos; the scale multiplies.
    struct Row {
        double degrees, scale;
    } rows[] = {{90.0, 2.0}, {-90.0, 1.0}, {180.0, 0.5}, {45.0, 1.0}};
    for (const Row& row : rows) {
        auto fx =
            std::make_unique<FxLmsProcessor>(estimate_of(1000, {0.5}, row.degrees, row.scale));
        ControlState state;
        state.step_size = 0.01;
        const int n = 6 * BLOCK_FRAMES + 77;
        const std::vector<double> f = filtered_reference(*fx, 6, 77, -8192, state);
        const double turn = row.degrees * (3.141592653589793 / 180.0);
        for (int k = 0; k < TAP_COUNT; ++k) {
            const double theta = tone_argument(200.0, n - 1000 - k);
            EXPECT_NEAR(f[static_cast<std::size_t>(k)],
                        0.5 * row.scale * 0.8 * std::sin(theta - turn), 1e-12)
                << row.degrees << " degrees, tap " << k;
        }
    }
}

TEST(FxLmsProcessor, WithoutAnErrorTheEstimateIsFedTheToneItself) {
    // Delay 0 and one tap of 1.0: f(n) is x(n), so the weights move by exactly the plain LMS
    // update -(mu * x(n - k)) * e.
    auto fx = std::make_unique<FxLmsProcessor>(estimate_of(0, {1.0}));
    ControlState state;
    state.step_size = 0.01;
    const int n = 3 * BLOCK_FRAMES + 5;
    filtered_reference(*fx, 3, 5, 12345, state);
    const double e = 12345 / FULL_SCALE;
    for (int k = 0; k < TAP_COUNT; ++k) {
        EXPECT_EQ(fx->weights()[k], 0.0 - (0.01 * tone_sample(200.0, n - k)) * e) << k;
    }
}

TEST(FxLmsProcessor, TheGuardClearsTheWeightsAndSilencesTheSample) {
    // Delay 0, one tap 1.0: the first sample of the tone is 0, the second 0.8 sin(2π/40); a
    // full-scale error with step 100 drives the output of sample 1 past 1.0.
    auto fx = std::make_unique<FxLmsProcessor>(estimate_of(0, {1.0}));
    ControlState state;
    state.step_size = 100.0;
    std::int16_t capture[BLOCK_FRAMES] = {};
    capture[1] = -32768;
    std::int16_t playback[2 * BLOCK_FRAMES];
    fx->process_block(capture, playback, state);
    EXPECT_EQ(fx->guard_firings(), 1u);
    EXPECT_EQ(playback[2 * 1 + 1], 0);
    for (int k = 0; k < TAP_COUNT; ++k) {
        EXPECT_EQ(fx->weights()[k], 0.0) << k; // no later error moved them again
    }
    // reset keeps the estimate and starts afresh.
    fx->reset();
    EXPECT_EQ(fx->guard_firings(), 0u);
    EXPECT_EQ(fx->phase_count(), 0);
    EXPECT_EQ(fx->estimate().taps.size(), 1u);
    fx->process_block(capture, playback, state);
    EXPECT_EQ(fx->guard_firings(), 1u);
}

} // namespace
} // namespace anc
