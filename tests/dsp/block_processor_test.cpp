// BlockProcessor tests: the tone on the left channel, the anti-noise on the right, the error
// normalisation, the counters over one and forty blocks, and the bounds of what is written.
#include "dsp/block_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

namespace anc {
namespace {

struct Fresh : ::testing::Test {
    BlockProcessor bp;
    ControlState state;
    std::int16_t capture[BLOCK_FRAMES] = {};
    std::int16_t playback[BLOCK_FRAMES][2] = {};
    void SetUp() override { bp.reset(); }
    void block() { bp.process_block(capture, &playback[0][0], state); }
};

TEST_F(Fresh, SilenceAt200HzGivesTheToneLeftAndSilenceRight) {
    block();
    const int frames[] = {0, 10, 20, 30, 40};
    const int left[] = {0, 26214, 0, -26214, 0};
    for (int j = 0; j < 5; ++j) {
        EXPECT_EQ(playback[frames[j]][0], left[j]) << "frame " << frames[j];
    }
    for (int i = 0; i < BLOCK_FRAMES; ++i) {
        ASSERT_EQ(playback[i][1], 0) << "frame " << i;
    }
    for (double w : bp.lms().weights) {
        ASSERT_EQ(w, 0.0);
    }
}

TEST_F(Fresh, CapturedSampleBecomesTheExactErrorSample) {
    capture[198] = 32767;
    capture[199] = -32768;
    block();
    // Sample i of the first block sits in slot i mod 128.
    EXPECT_EQ(bp.lms().err_hist[70], 32767.0 / 32768.0);
    EXPECT_EQ(bp.lms().err_hist[71], -1.0);
}

TEST_F(Fresh, CountersAfterOneAndFortyBlocks) {
    block();
    EXPECT_EQ(bp.phase_count(), 200);
    EXPECT_EQ(bp.lms().hist_pos, 72);
    for (int b = 1; b < BLOCK_COUNT; ++b) {
        block();
    }
    EXPECT_EQ(bp.phase_count(), 0);
    EXPECT_EQ(bp.lms().hist_pos, 64);
}

TEST_F(Fresh, FrequencyChangeRunsOnFromTheCount) {
    block();
    state.noise_freq = 250.0;
    block();
    // At count 200, 250 Hz is at a quarter period (+26214); a restarted count would give 0.
    const double x = std::sin(((250.0 * TWO_PI) / 8000.0) * 200.0) * 0.8;
    EXPECT_EQ(playback[0][0], static_cast<std::int16_t>(x * 32768.0));
    EXPECT_EQ(playback[0][0], 26214);
}

// A processor is made in the state reset leaves it, and its canceller cleared: a made one and
// a scrambled one after reset give the same first block.
TEST(BlockProcessor, IsMadeClearedAsResetLeavesIt) {
    BlockProcessor made;
    EXPECT_EQ(made.phase_count(), 0);
    EXPECT_EQ(made.lms().hist_pos, 0);
    EXPECT_EQ(made.lms().guard_firings, 0u);
    for (int k = 0; k < TAP_COUNT; ++k) {
        ASSERT_EQ(made.lms().weights[k], 0.0);
        ASSERT_EQ(made.lms().ref_hist[k], 0.0);
        ASSERT_EQ(made.lms().err_hist[k], 0.0);
        ASSERT_EQ(made.lms().out_hist[k], 0.0);
    }

    LmsState used = LmsCanceller().state();
    for (int k = 0; k < TAP_COUNT; ++k) {
        used.weights[k] = used.ref_hist[k] = used.err_hist[k] = used.out_hist[k] = 0.25;
    }
    used.hist_pos = 17;
    BlockProcessor reset(LmsCanceller(used), 4321);
    EXPECT_EQ(reset.phase_count(), 4321);
    EXPECT_EQ(reset.lms().hist_pos, 17);
    reset.reset();

    ControlState state;
    state.step_size = 0.001;
    std::int16_t capture[BLOCK_FRAMES];
    for (int i = 0; i < BLOCK_FRAMES; ++i) {
        capture[i] = static_cast<std::int16_t>(i * 97 - 9000);
    }
    std::int16_t out_made[BLOCK_FRAMES][2], out_reset[BLOCK_FRAMES][2];
    made.process_block(capture, &out_made[0][0], state);
    reset.process_block(capture, &out_reset[0][0], state);
    EXPECT_EQ(std::memcmp(out_made, out_reset, sizeof out_made), 0);
}

TEST(BlockProcessor, AncOffSilencesRightAndLeavesLeftAlone) {
    BlockProcessor on, off;
    on.reset();
    off.reset();
    ControlState s_on, s_off;
    s_on.step_size = s_off.step_size = 0.001;
    s_off.anc_off = 1;
    std::mt19937 gen(21);
    std::uniform_int_distribution<int> u(-20000, 20000);
    std::int16_t capture[BLOCK_FRAMES];
    std::int16_t p_on[BLOCK_FRAMES][2], p_off[BLOCK_FRAMES][2];
    bool right_sounded = false;
    for (int b = 0; b < 10; ++b) {
        for (std::int16_t& s : capture) {
            s = static_cast<std::int16_t>(u(gen));
        }
        on.process_block(capture, &p_on[0][0], s_on);
        off.process_block(capture, &p_off[0][0], s_off);
        for (int i = 0; i < BLOCK_FRAMES; ++i) {
            ASSERT_EQ(p_off[i][0], p_on[i][0]) << "block " << b << " frame " << i;
            ASSERT_EQ(p_off[i][1], 0) << "block " << b << " frame " << i;
            right_sounded = right_sounded || p_on[i][1] != 0;
        }
    }
    EXPECT_TRUE(right_sounded);
    EXPECT_EQ(std::memcmp(on.lms().weights, off.lms().weights, sizeof on.lms().weights), 0);
}

TEST_F(Fresh, WritesEveryFrameOfItsBlockAndNothingElse) {
    // -32768 is never produced on either channel.
    std::int16_t ring[3][BLOCK_FRAMES][2];
    for (auto& blk : ring) {
        for (auto& frame : blk) {
            frame[0] = frame[1] = -32768;
        }
    }
    std::mt19937 gen(2);
    std::uniform_int_distribution<int> u(-32768, 32767);
    for (std::int16_t& s : capture) {
        s = static_cast<std::int16_t>(u(gen));
    }
    state.step_size = 0.01;
    for (int b = 0; b < 5; ++b) {
        bp.process_block(capture, &ring[1][0][0], state);
    }
    for (int i = 0; i < BLOCK_FRAMES; ++i) {
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_EQ(ring[0][i][ch], -32768);
            EXPECT_NE(ring[1][i][ch], -32768) << "frame " << i << " channel " << ch;
            EXPECT_EQ(ring[2][i][ch], -32768);
        }
    }
}

// The microphone hears the tone and the anti-noise through a direct path; at 200 Hz a block
// is five whole periods, so each block's error is the sum heard while the previous block
// played. The filter must learn to cancel the tone.
TEST_F(Fresh, ClosedLoopCancelsTheTone) {
    state.step_size = 0.0001;
    double first = 0.0, last = 0.0;
    for (int b = 0; b < 100; ++b) {
        block();
        double energy = 0.0;
        for (int i = 0; i < BLOCK_FRAMES; ++i) {
            const int heard = (playback[i][0] + playback[i][1]) / 2;
            capture[i] = static_cast<std::int16_t>(heard);
            energy += static_cast<double>(heard) * heard;
        }
        if (b == 0) {
            first = energy;
        }
        last = energy;
    }
    EXPECT_LT(last, first * 1e-6) << "first " << first << " last " << last;
}

} // namespace
} // namespace anc
