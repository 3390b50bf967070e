// The closed loop with the loop keeper: in rooms whose right path turns the tones (a path half
// a period long at 200 Hz, a small speaker's high-pass with a desk reflection), the program's own
// settings, no keys, converge at every tone once the room is kept, where the bare room leaves
// some of them where they were or worse.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "analysis/trace.h"
#include "lab/closed_loop.h"
#include "room/room_keeper.h"

namespace anc::lab {
namespace {

// A small speaker (second-order high-pass at 130 Hz, Q 1.2) 30 cm away, with a desk reflection
// 1.5 ms later at half the level.
room::PathResponse desk_speaker() {
    const double w = 2.0 * std::numbers::pi * 130.0 / SAMPLE_RATE;
    const double alpha = std::sin(w) / (2.0 * 1.2);
    const double a0 = 1.0 + alpha;
    const double b0 = (1.0 + std::cos(w)) / 2.0 / a0, b1 = -2.0 * b0, b2 = b0;
    const double a1 = -2.0 * std::cos(w) / a0, a2 = (1.0 - alpha) / a0;
    room::PathResponse p;
    p.start = 7;
    p.taps.assign(1500, 0.0);
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (std::size_t n = 0; n < p.taps.size(); ++n) {
        const double x = n == 0 ? 0.5 : n == 12 ? 0.25 : 0.0;
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        p.taps[n] = y;
    }
    return p;
}

double final_db(const room::RoomSetup& setup, double freq) {
    ControlState initial;
    initial.noise_freq = freq;
    LoopResult result;
    run_closed_loop(setup, 800, {}, initial, nullptr, result); // 20 s
    return summarize(loop_levels(result, setup.left), guard_total(result)).final_db;
}

TEST(KeeperLoop, TheProgramsSettingsConvergeAtEveryToneOnceTheRoomIsKept) {
    struct Case {
        const char* name;
        room::PathResponse right;
    };
    const Case cases[] = {
        {"half a 200 Hz period", room::gain_delay_path(0.4, 21)},
        {"a small speaker on a desk", desk_speaker()},
    };
    for (const Case& c : cases) {
        room::RoomSetup bare;
        bare.left = room::gain_delay_path(0.2, 9);
        bare.right = c.right;
        room::RoomSetup kept = bare;
        room::RoomKeeping keeping;
        ASSERT_EQ(room::keep_room(kept, keeping), "") << c.name;
        ASSERT_TRUE(keeping.equalized) << c.name;
        int bare_converged = 0;
        for (double freq : {100.0, 200.0, 500.0, 1000.0}) {
            const double with_keeper = final_db(kept, freq);
            const double without = final_db(bare, freq);
            EXPECT_LE(with_keeper, -30.0)
                << c.name << " at " << freq << " Hz (bare " << without << " dB)";
            bare_converged += without <= -30.0;
        }
        EXPECT_LT(bare_converged, 4) << c.name << ": the bare room converges everywhere too";
    }
}

} // namespace
} // namespace anc::lab
