// LmsCanceller tests: the exact arithmetic of one sample (update order, summation order, slot
// mapping), the divergence guard with its open cases, freezing, silencing and reversing.
#include "dsp/lms_canceller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace anc {
namespace {

// The tests seed the canceller, run samples through it and compare the result with values worked
// out by hand or by a plain loop. SetUp clears c once per test; c.clear() inside a test leaves
// `state` as it is, so step_size and adapt_fixed carry over to the next row or phase unless set
// again. Nothing here calls advance(), so a test that wants the next history slot has to do so
// itself.
struct Cleared : ::testing::Test {
    LmsCanceller c;
    ControlState state;
    void SetUp() override { c.clear(); }

    // Sets part of the state: `change` edits a copy of it, from which the canceller goes on.
    template <typename Change> void set(Change change) {
        LmsState s = c.state();
        change(s);
        c = LmsCanceller(s);
    }

    // store_error, store_reference, process_sample: one sample of the canceller.
    double run(double e, double x) {
        // Both stores go to the slot at hist_pos and must come before process_sample, which reads
        // them. As hist_pos stays put, a second run without advance() overwrites the same slot.
        c.store_error(e);
        c.store_reference(x);
        return c.process_sample(state);
    }
    // A frozen filter whose output is exactly weights[0]: the current reference is 1.0 and
    // every other slot holds 0.0.
    double frozen_output_of(double w0) {
        // Freezing keeps the update from moving the seeded weight before the output is formed. The
        // flag stays set in `state` after the call.
        state.adapt_fixed = 1;
        set([&](LmsState& s) { s.weights[0] = w0; });
        c.store_reference(1.0);
        return c.process_sample(state);
    }
    void expect_weights_zero() {
        for (int k = 0; k < TAP_COUNT; ++k) {
            // ASSERT leaves only this helper at the first wrong tap; the calling test goes on.
            ASSERT_EQ(c.state().weights[k], 0.0) << "tap " << k;
        }
    }
};

// The update comes before the filter: weights[0] = 0 - (0.5 × 0.5) × 0.5 = -0.125, and the same
// sample already gives y = 0.5 × -0.125 = -0.0625. Filtering first would give 0. The other taps
// see reference slots of 0.0 and stay put.
TEST_F(Cleared, HalfAndHalfAtStepHalfMovesTapZeroOnly) {
    state.step_size = 0.5;
    EXPECT_EQ(run(0.5, 0.5), -0.0625);
    EXPECT_EQ(c.state().weights[0], -0.125);
    for (int k = 1; k < TAP_COUNT; ++k) {
        EXPECT_EQ(c.state().weights[k], 0.0) << "tap " << k;
    }
    EXPECT_EQ(c.state().out_hist[0], -0.0625);
}

TEST_F(Cleared, UpdateMultipliesStepByReferenceFirst) {
    // (0.1 × 0.3) × 0.7 and 0.1 × (0.3 × 0.7) differ in the last bit.
    ASSERT_NE((0.1 * 0.3) * 0.7, 0.1 * (0.3 * 0.7));
    state.step_size = 0.1;
    const double y = run(0.7, 0.3);
    // Hex literals name the exact double, so a result that is one bit off fails. In decimal they
    // are about -0.021 and, after the multiplication by 0.3, about -0.0063.
    EXPECT_EQ(c.state().weights[0], -0x1.5810624dd2f1ap-6);
    EXPECT_EQ(y, -0x1.9ce075f6fd21fp-8);
}

// The pair brackets the threshold: step 8 gives y of magnitude exactly 1.0, which fires, while
// 7.9375 × 0.25 = 1.984375 halves to 0.9921875 and passes with its weight kept.
TEST_F(Cleared, GuardAtStepEightFiresAtStepSevenPointNineThreeSevenFivePasses) {
    state.step_size = 8.0;
    EXPECT_EQ(run(0.5, 0.5), 0.0); // weights[0] -2.0, y -1.0: fires
    expect_weights_zero();

    c.clear();
    state.step_size = 7.9375;
    EXPECT_EQ(run(0.5, 0.5), -0.9921875);
    EXPECT_EQ(c.state().weights[0], -1.984375);
}

TEST_F(Cleared, OutputSumsTapsInAscendingOrder) {
    // Ascending order rounds 0.5 + 2^-54 back to 0.5 where a pairwise, reversed or
    // four-accumulator sum would keep a bit, and the other way round.
    struct Row {
        int taps[3];
        double w[3];
        double sequential;
    };
    // Next to 0.5 doubles lie 2^-53 apart, so adding 2^-54 is a tie that rounds to even, back to
    // 0.5, both times in the first row. In the second row the small terms meet first and make
    // 2^-53, which 0.5 can then hold.
    const Row rows[] = {
        {{0, 64, 127}, {0.5, 0x1p-54, 0x1p-54}, 0.5},
        {{1, 2, 127}, {0x1p-54, 0x1p-54, 0.5}, 0.5 + 0x1p-53},
    };
    for (const Row& row : rows) {
        c.clear();
        set([&](LmsState& s) {
            // With every reference at 1.0 the products are the weights themselves, so the order of
            // addition alone decides the result.
            for (double& r : s.ref_hist) {
                r = 1.0;
            }
            for (int j = 0; j < 3; ++j) {
                s.weights[row.taps[j]] = row.w[j];
            }
        });
        state.adapt_fixed = 1;
        EXPECT_EQ(c.process_sample(state), row.sequential) << "first tap " << row.taps[0];
    }
}

TEST_F(Cleared, TapKReadsTheSlotKSamplesBack) {
    struct Row {
        int hist_pos, tap, slot;
    };
    // The slot is (hist_pos - tap + 128) % 128: position 5 with tap 6 wraps to 127, and position
    // 64 with tap 127 gives 65.
    const Row rows[] = {{0, 0, 0},   {0, 1, 127},   {5, 3, 2},
                        {5, 6, 127}, {127, 127, 0}, {64, 127, 65}};
    state.adapt_fixed = 1;
    for (const Row& row : rows) {
        c.clear();
        set([&](LmsState& s) {
            for (int slot = 0; slot < TAP_COUNT; ++slot) {
                // Each slot holds its own exactly representable value, none of them zero and the
                // largest 0.5, so the output tells which slot was read and stays below the guard.
                s.ref_hist[slot] = (slot + 1) / 256.0;
            }
            s.hist_pos = row.hist_pos;
            s.weights[row.tap] = 1.0;
        });
        EXPECT_EQ(c.process_sample(state), (row.slot + 1) / 256.0)
            << "hist_pos " << row.hist_pos << " tap " << row.tap;
    }
}

TEST_F(Cleared, GuardFiresFromMagnitudeOneAndOnEveryValueWithoutTruncation) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        double y;
        bool fires;
    };
    // Values just under 1 would become 0 if cut to an integer, and 2147483648.0 does not fit a
    // 32-bit int. NaN needs its own care, since an ordinary magnitude comparison with it is false.
    const Row rows[] = {
        {0.995, false},
        {-0.995, false},
        {0.99, false},
        {std::nextafter(1.0, 0.0), false},
        {1.0, true},
        {-1.0, true},
        {1.5, true},
        {2147483647.0, true},
        {2147483648.0, true},
        {-2147483648.0, true},
        {-2147483649.0, true},
        {1e300, true},
        {inf, true},
        {-inf, true},
        {std::numeric_limits<double>::quiet_NaN(), true},
    };
    for (const Row& row : rows) {
        c.clear();
        const double out = frozen_output_of(row.y);
        if (row.fires) {
            EXPECT_EQ(out, 0.0) << row.y;
            // The guard clears the weights even though adaptation is frozen here.
            EXPECT_EQ(c.state().weights[0], 0.0) << row.y;
        } else {
            EXPECT_EQ(out, row.y);
            EXPECT_EQ(c.state().weights[0], row.y);
        }
        EXPECT_EQ(guard_fires(row.y), row.fires) << row.y;
    }
}

TEST_F(Cleared, FiringGuardLeavesHistoriesAndPositionAlone) {
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    set([&](LmsState& s) {
        for (int slot = 0; slot < TAP_COUNT; ++slot) {
            s.ref_hist[slot] = u(gen);
            s.err_hist[slot] = u(gen);
            s.out_hist[slot] = u(gen);
        }
        s.hist_pos = 77;
    });
    const LmsCanceller before = c;
    // From zero weights the output is -1000 × the current error × the sum of the squared
    // references, so the 128 random references carry it far beyond 1.
    state.step_size = 1000.0; // far past the guard
    EXPECT_EQ(c.process_sample(state), 0.0);
    expect_weights_zero();
    EXPECT_EQ(c.state().hist_pos, 77);
    EXPECT_EQ(std::memcmp(c.state().ref_hist, before.state().ref_hist, sizeof c.state().ref_hist),
              0);
    EXPECT_EQ(std::memcmp(c.state().err_hist, before.state().err_hist, sizeof c.state().err_hist),
              0);
    // Only the current slot of out_hist takes the (silent) output.
    for (int s = 0; s < TAP_COUNT; ++s) {
        EXPECT_EQ(c.state().out_hist[s], s == 77 ? 0.0 : before.state().out_hist[s])
            << "slot " << s;
    }
}

TEST_F(Cleared, NonFiniteWeightsAreClearedInTheSameSample) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        double step, e, x;
    };
    // An infinite or NaN factor times a zero reference is NaN, so the bad value reaches taps whose
    // history is empty. In the fourth row weights[0] becomes 8e307 and y 6.4e307, both still
    // finite.
    const Row rows[] = {
        {inf, 0.5, 0.5},    // -inf at tap 0, NaN (inf × 0) at the others
        {-inf, 0.5, 0.5},   //
        {nan, 0.5, 0.5},    //
        {1e308, -1.0, 0.8}, // finite weights past the guard
        {0.5, nan, 0.5},    // an error sample that is not a number
    };
    for (const Row& row : rows) {
        c.clear();
        state.step_size = row.step;
        EXPECT_EQ(run(row.e, row.x), 0.0) << row.step;
        expect_weights_zero();
    }
    // Overflow to infinity over two samples.
    c.clear();
    // The update takes (1e308 × 0.5) × 1.0 = 5e307 from -1.7e308, which passes the largest double,
    // about 1.8e308, and becomes -inf.
    state.step_size = 1e308;
    set([](LmsState& s) { s.weights[0] = -1.7e308; });
    EXPECT_EQ(run(1.0, 0.5), 0.0);
    expect_weights_zero();
}

TEST_F(Cleared, FrozenWeightsKeepEveryBitAndStillFilter) {
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> u(-0.01, 0.01);
    set([&](LmsState& s) {
        for (double& w : s.weights) {
            w = u(gen);
        }
    });
    double frozen[TAP_COUNT];
    std::memcpy(frozen, c.state().weights, sizeof frozen);
    state.adapt_fixed = 1;
    // A step that is not zero makes adapt_fixed the thing that holds the weights still.
    state.step_size = 0.5;
    // 300 samples take the 128-slot history round more than twice. The output stays within 128 ×
    // 0.01 × 0.5 = 0.64, so the guard cannot clear the weights.
    for (int n = 0; n < 300; ++n) {
        const double e = u(gen) * 50;
        const double x = u(gen) * 50;
        c.store_error(e);
        c.store_reference(x);
        const LmsState& now = c.state();
        double expected = 0.0;
        for (int k = 0; k < TAP_COUNT; ++k) {
            // Summing from tap 0 upwards, as the canceller does, is what allows an exact
            // comparison.
            expected =
                expected + now.ref_hist[(now.hist_pos - k + TAP_COUNT) % TAP_COUNT] * frozen[k];
        }
        ASSERT_EQ(c.process_sample(state), expected) << "sample " << n;
        c.advance();
    }
    EXPECT_EQ(std::memcmp(c.state().weights, frozen, sizeof frozen), 0);
}

TEST_F(Cleared, FrozenAfterGuardStaysSilent) {
    state.step_size = 8.0;
    EXPECT_EQ(run(0.5, 0.5), 0.0); // fires
    state.adapt_fixed = 1;
    // 200 samples replace all 128 history slots, so the silence comes from the cleared weights and
    // not from an empty history.
    for (int n = 0; n < 200; ++n) {
        c.advance();
        ASSERT_EQ(run(0.9, 0.7), 0.0) << "sample " << n;
    }
    expect_weights_zero();
}

TEST(LmsCanceller, AncOffSilencesButAdaptsExactlyAsOn) {
    LmsCanceller on, off;
    on.clear();
    off.clear();
    ControlState s_on, s_off;
    s_on.step_size = s_off.step_size = 0.02;
    s_off.anc_off = 1;
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    int fired = 0;
    for (int n = 0; n < 2000; ++n) {
        const double e = u(gen), x = u(gen) * 0.8;
        for (LmsCanceller* c : {&on, &off}) {
            c->store_error(e);
            c->store_reference(x);
        }
        const double a_on = on.process_sample(s_on);
        ASSERT_EQ(off.process_sample(s_off), 0.0);
        ASSERT_EQ(off.state().out_hist[off.state().hist_pos], 0.0);
        ASSERT_EQ(std::memcmp(on.state().weights, off.state().weights, sizeof on.state().weights),
                  0)
            << "sample " << n;
        // An output of exactly 0.0 from the audible canceller is taken as a firing. Since the
        // weights match bit for bit after each sample, the silenced one was cleared at the same
        // moments.
        fired += a_on == 0.0;
        on.advance();
        off.advance();
    }
    EXPECT_GT(fired, 0); // the guard watched the silenced output as well
}

TEST(LmsCanceller, NegativeStepMirrorsPositiveStep) {
    LmsCanceller pos, neg;
    pos.clear();
    neg.clear();
    ControlState s_pos, s_neg;
    s_pos.step_size = 0.003;
    s_neg.step_size = -0.003;
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int n = 0; n < 2000; ++n) {
        const double e = u(gen), x = u(gen) * 0.8;
        for (LmsCanceller* c : {&pos, &neg}) {
            c->store_error(e);
            c->store_reference(x);
        }
        // Rounding to nearest is symmetric in sign and the guard looks at magnitude, so the mirror
        // holds exactly, through firings too.
        ASSERT_EQ(neg.process_sample(s_neg), -pos.process_sample(s_pos)) << "sample " << n;
        for (int k = 0; k < TAP_COUNT; ++k) {
            ASSERT_EQ(neg.state().weights[k], -pos.state().weights[k])
                << "sample " << n << " tap " << k;
        }
        pos.advance();
        neg.advance();
    }
}

TEST_F(Cleared, ZeroErrorLeavesWeightsAlone) {
    std::mt19937 gen(13);
    std::uniform_real_distribution<double> u(-0.005, 0.005);
    set([&](LmsState& s) {
        for (double& w : s.weights) {
            w = u(gen);
        }
    });
    double before[TAP_COUNT];
    std::memcpy(before, c.state().weights, sizeof before);
    state.step_size = 0.7;
    // Adaptation is on, but the correction is (0.7 × 0.6) × 0.0 = 0. The output is at most 0.6 ×
    // 0.005 = 0.003, so the guard leaves the weights alone as well.
    run(0.0, 0.6);
    EXPECT_EQ(std::memcmp(c.state().weights, before, sizeof before), 0);
}

TEST_F(Cleared, StoresGoToTheCurrentSlotAndAdvanceWraps) {
    set([](LmsState& s) { s.hist_pos = 126; });
    c.store_error(0.25);
    c.store_reference(-0.5);
    EXPECT_EQ(c.state().err_hist[126], 0.25);
    EXPECT_EQ(c.state().ref_hist[126], -0.5);
    c.advance();
    EXPECT_EQ(c.state().hist_pos, 127);
    // From the last slot, 127, the position returns to 0.
    c.advance();
    EXPECT_EQ(c.state().hist_pos, 0);
}

TEST_F(Cleared, GuardFiringsCountsEveryFiringUntilCleared) {
    state.step_size = 7.9375;
    run(0.5, 0.5); // y = -0.9921875 passes
    EXPECT_EQ(c.state().guard_firings, 0u);
    state.step_size = 8.0;
    // The weight left by the passing sample counts: -1.984375 - 2.0 = -3.984375, so y =
    // -1.9921875. The next run starts from zero and reaches y = -1.0, which fires again.
    run(0.5, 0.5); // fires from weights[0] = -1.984375
    run(0.5, 0.5); // fires again from cleared weights
    EXPECT_EQ(c.state().guard_firings, 2u);
    c.clear();
    EXPECT_EQ(c.state().guard_firings, 0u);
}

} // namespace
} // namespace anc
