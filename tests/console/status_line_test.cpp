// The status line's text: the level, the history's marks, the settings in the key commands'
// words, and the cut to the terminal's width.
#include "console/status_line.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace anc {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

StatusView view_with(double level) {
    StatusView v{};
    v.level_db = level;
    for (int i = 0; i < STATUS_HISTORY; ++i) {
        v.history_db[i] = NaN;
    }
    return v;
}

TEST(StatusLine, TheLevelHistoryAndSettings) {
    StatusView v = view_with(-23.44);
    // From above 0 dB down to the floor and below, in 4 dB steps, the last cell unmeasured.
    for (int i = 0; i < STATUS_HISTORY - 1; ++i) {
        v.history_db[i] = 2.0 - 4.0 * i;
    }
    v.guard_firings = 3;
    EXPECT_EQ(status_line(v, 200, false),
              "mic  -23.4 dB [##**++===::--.. ] guard 3 | 200 Hz, step 0.00001000, normal, "
              "updating, ANC on");
    EXPECT_EQ(status_line(v, 200, true).substr(0, 21), "mic  -23.4 dB [\u2588\u2588");

    v = view_with(NaN);
    v.settings.noise_freq = 3950.0;
    v.settings.step_size = -0.0000121;
    v.settings.adapt_fixed = 1;
    v.settings.anc_off = 1;
    EXPECT_EQ(status_line(v, 200, false),
              "mic   --.- dB [                ] guard 0 | 3950 Hz, step -0.00001210, reverse, "
              "fixed, ANC off");
    EXPECT_EQ(
        status_line(view_with(-std::numeric_limits<double>::infinity()), 200, false).substr(0, 13),
        "mic   -inf dB");
    // Under filtered-x LMS the line says so.
    StatusView fx = view_with(-23.4);
    fx.fxlms = true;
    EXPECT_EQ(status_line(fx, 200, false).substr(32),
              " guard 0 | fxlms, 200 Hz, step 0.00001000, normal, updating, ANC on");
    // A level just below zero that rounds to zero has no minus sign.
    EXPECT_EQ(status_line(view_with(-0.04), 200, false).substr(0, 13), "mic    0.0 dB");
}

TEST(StatusLine, CutToOneColumnLessThanTheTerminal) {
    StatusView v = view_with(-5.0);
    for (int i = 0; i < STATUS_HISTORY; ++i) {
        v.history_db[i] = -30.0;
    }
    // -30 dB is half way up: mark 4 of 0 to 7 (3.5 rounded away from zero).
    EXPECT_EQ(status_line(v, 21, false), "mic   -5.0 dB [=====");
    // Block characters are three bytes and one column each.
    EXPECT_EQ(status_line(v, 21, true), "mic   -5.0 dB [\u2585\u2585\u2585\u2585\u2585");
    EXPECT_EQ(status_line(v, 1, true), "");
}

} // namespace
} // namespace anc
