// The loop keeper on a virtual room: the loop made a whole number of periods by moving both
// paths alike, the right path equalized to one loop gain at phase 0 at every tone (checked
// against the path's exact response), and the rooms in which the equalizer stays off.
#include "room/room_keeper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

namespace anc::room {
namespace {

// The path's response at tone i, delays counted from the ring (a multiple of the period).
std::complex<double> response(const PathResponse& path, int i) {
    const double w = 2.0 * std::numbers::pi * (i + 1) / keeper::PERIOD;
    std::complex<double> h = 0.0;
    for (std::size_t k = 0; k < path.taps.size(); ++k) {
        h += path.taps[k] * std::polar(1.0, -w * (path.start + static_cast<double>(k)));
    }
    return h;
}

// A small speaker 4 cm away: its second-order high-pass at 120 Hz (Q 1), as a long response.
PathResponse small_speaker(int start) {
    const double w = 2.0 * std::numbers::pi * 120.0 / 8000.0;
    const double alpha = std::sin(w) / 2.0;
    const double a0 = 1.0 + alpha;
    const double b0 = (1.0 + std::cos(w)) / 2.0 / a0, b1 = -2.0 * b0, b2 = b0;
    const double a1 = -2.0 * std::cos(w) / a0, a2 = (1.0 - alpha) / a0;
    PathResponse p;
    p.start = start;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (int n = 0; n < 1200; ++n) {
        const double x = n == 0 ? 0.4 : 0.0;
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        p.taps.push_back(y);
    }
    return p;
}

TEST(KeepRoom, MakesTheLoopWholeAndEveryToneAlike) {
    struct Case {
        const char* name;
        PathResponse left, right;
        double noise_rms;
    };
    const Case cases[] = {
        {"the default desk", gain_delay_path(0.3, 7), gain_delay_path(0.4, 1), 0.0},
        {"a loop shorter than the ring", gain_delay_path(0.5, -200), gain_delay_path(0.5, -200),
         0.0},
        {"half a period off", gain_delay_path(0.3, 7), gain_delay_path(-0.6, 80), 0.0},
        {"a small speaker, with noise", gain_delay_path(0.3, 7), small_speaker(2), 30.0},
    };
    for (const Case& c : cases) {
        RoomSetup setup;
        setup.left = c.left;
        setup.right = c.right;
        if (c.noise_rms > 0.0) {
            setup.ambient.kind = AmbientKind::noise;
            setup.ambient.noise_rms = c.noise_rms;
        }
        RoomKeeping keeping;
        ASSERT_EQ(keep_room(setup, keeping), "") << c.name;
        EXPECT_EQ(setup.left.start - c.left.start, keeping.pad) << c.name;
        EXPECT_EQ(setup.right.start - c.right.start, keeping.pad) << c.name;
        EXPECT_LT(std::abs(keeping.pad), keeper::PERIOD) << c.name;
        EXPECT_EQ((BLOCK_COUNT * BLOCK_FRAMES + setup.right.main_delay()) % keeper::PERIOD, 0)
            << c.name;
        ASSERT_TRUE(keeping.equalized)
            << c.name << ": " << keeper::why_not_heard(keeping.loop.heard);
        ASSERT_TRUE(setup.equalizer.has_value()) << c.name;
        for (int i = 0; i < TONE_COUNT; ++i) {
            const std::complex<double> loop =
                response(setup.right, i) * setup.equalizer->response[i];
            if (setup.equalizer->fix[i] != keeper::ToneFix::EQUALIZED) {
                continue; // the speaker's lowest tones: bounded
            }
            // What the tone's noise leaves of the measurement, three times over.
            const double error = 0.01 + 3.0 * std::pow(10.0, -keeping.loop.tone_snr_db[i] / 20.0);
            EXPECT_NEAR(std::abs(loop), keeper::LOOP_GAIN, keeper::LOOP_GAIN * error)
                << c.name << ", tone " << i;
            EXPECT_NEAR(std::arg(loop), 0.0, error) << c.name << ", tone " << i;
        }
        EXPECT_NE(describe(keeping).find("equalizer on"), std::string::npos) << c.name;
    }
}

TEST(KeepRoom, LeavesTheEqualizerOffWhereTheMultisineIsNotHeard) {
    struct Case {
        const char* name;
        PathResponse right;
        double noise_rms;
        keeper::Heard heard;
    };
    const Case cases[] = {
        {"no anti-noise speaker", gain_delay_path(0.0, 1), 0.0, keeper::Heard::SILENT},
        {"drowned in noise", gain_delay_path(0.4, 1), 5000.0, keeper::Heard::NOISY},
        {"a capture at full scale", gain_delay_path(9.0, 1), 30000.0, keeper::Heard::CLIPPED},
    };
    for (const Case& c : cases) {
        RoomSetup setup;
        setup.right = c.right;
        setup.ambient.kind = AmbientKind::noise;
        setup.ambient.noise_rms = c.noise_rms;
        RoomKeeping keeping;
        ASSERT_EQ(keep_room(setup, keeping), "") << c.name;
        EXPECT_FALSE(keeping.equalized) << c.name;
        EXPECT_FALSE(setup.equalizer.has_value()) << c.name;
        EXPECT_EQ(keeping.loop.heard, c.heard) << c.name;
        EXPECT_NE(describe(keeping).find(keeper::why_not_heard(c.heard)), std::string::npos)
            << c.name;
    }
}

TEST(KeepRoom, RefusesWhereTheDelaysWouldLeaveTheRoomsRange) {
    RoomSetup setup;
    setup.left = gain_delay_path(0.3, MIN_DELAY);
    setup.right = gain_delay_path(0.4, 7990);
    setup.right.taps.resize(11, 0.1); // to 8000: no room for the 10 frames the loop needs
    RoomKeeping keeping;
    const RoomSetup before = setup;
    EXPECT_NE(keep_room(setup, keeping).find(delay_range()), std::string::npos);
    EXPECT_EQ(setup.left.start, before.left.start);
    EXPECT_EQ(setup.right.start, before.right.start);
    EXPECT_FALSE(setup.equalizer.has_value());
}

} // namespace
} // namespace anc::room
