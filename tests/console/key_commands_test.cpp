// KeyCommands: key sequences against the exact bytes written to standard output and the
// ControlState they leave behind.
#include "console/key_commands.h"

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/console_text.h"
#include "tests/support/console_texts.h"

namespace anc {
namespace {

using test::freq_down_message;
using test::freq_up_message;
using test::START_MENU;
const std::string& S = test::SHORT_MENU;

std::string repeat(const std::string& text, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += text;
    }
    return out;
}

std::string step_line(double step) {
    char line[512];
    std::snprintf(line, sizeof line, "Step-Size = %.8f\n", step);
    return line;
}

// The expected output of `count` presses of m (grow) or n (shrink) from `step`, which is
// left at the final value: each press scales by 11/10 or 10/11, applied as a multiplication
// and then a division in double precision.
std::string step_presses(bool grow, int count, double& step) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        step = grow ? step * 11.0 / 10.0 : step * 10.0 / 11.0;
        out += S + step_line(step);
    }
    return out;
}

struct KeyCase {
    std::string name;
    bool start_menu;     // show_menu() before the keys
    ControlState before; // state handed to the first key
    std::string keys;    // each char is one key code
    std::string output;  // every byte written
    ControlState after;
};

void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<KeyCase> key_cases() {
    const ControlState D{};
    const double S0 = STEP_SIZE_INITIAL;
    std::vector<KeyCase> cases = {
        {"StartMenuAlone", true, D, "", START_MENU, D},
        {"EnterGetsShortMenuOnly", false, D, "\r", S, D},
        {"NonCommandGetsShortMenuOnly", false, D, "5", S, D},
        {"ArrowKeyZeroThenSecondCode", false, D, std::string("\0H", 2), S + S, D},
        {"NegativeCodesMatchNothing", false, D, "\xFA\xF8\xA0\xED\xFF", repeat(S, 5), D},
        {"UpperCaseLettersMatchNothing", false, D, "ZXMNJR", repeat(S, 6), D},
        {"SpaceTurnsOff", false, D, " ", S + "ANC off\n", {.anc_off = 1}},
        {"SpaceTwiceTurnsBackOn", false, D, "  ",
         S + "ANC off\n" + S + "ANC on (Step-Size = 0.00001000)\n", D},
        {"SpaceBackOnAfterReverse",
         false,
         D,
         "r  ",
         S + "reverse\n" + S + "ANC off\n" + S + "ANC on (Step-Size = -0.00001000)\n",
         {.step_size = -S0}},
        {"RStillFlipsAfterShortMenuDroppedIt", false, D, "rr", S + "reverse\n" + S + "normal\n", D},
        {"MNJRIgnoredWhileOff", false, D, " mnjr", S + "ANC off\n" + repeat(S, 4), {.anc_off = 1}},
        {"ZXSpaceActWhileOff",
         false,
         {.anc_off = 1},
         "zx ",
         S + freq_down_message(150) + S + freq_up_message(200) + S +
             "ANC on (Step-Size = 0.00001000)\n",
         D},
        {"ZFourTimesStopsAtFifty",
         false,
         D,
         "zzzz",
         S + freq_down_message(150) + S + freq_down_message(100) + S + freq_down_message(50) + S +
             freq_down_message(50),
         {.noise_freq = 50.0}},
        {"XAtTopStaysAtTop",
         false,
         {.noise_freq = 3950.0},
         "x",
         S + freq_up_message(3950),
         {.noise_freq = 3950.0}},
        {"ZBelowBottomClampsToBottom",
         false,
         {.noise_freq = 80.0},
         "z",
         S + freq_down_message(50),
         {.noise_freq = 50.0}},
        {"XAboveTopClampsToTop",
         false,
         {.noise_freq = 3920.0},
         "x",
         S + freq_up_message(3950),
         {.noise_freq = 3950.0}},
        {"MGrowsByElevenTenths",
         false,
         D,
         "m",
         S + "Step-Size = 0.00001100\n",
         {.step_size = S0 * 11.0 / 10.0}},
        {"NShrinksByTenElevenths",
         false,
         D,
         "n",
         S + "Step-Size = 0.00000909\n",
         {.step_size = S0 * 10.0 / 11.0}},
        {"MThenNRestoresDefault",
         false,
         D,
         "mn",
         S + "Step-Size = 0.00001100\n" + S + "Step-Size = 0.00001000\n",
         {.step_size = S0 * 11.0 / 10.0 * 10.0 / 11.0}},
        {"MAfterReverseKeepsSign",
         false,
         D,
         "rm",
         S + "reverse\n" + S + "Step-Size = -0.00001100\n",
         {.step_size = -S0 * 11.0 / 10.0}},
        {"JFreezes", false, D, "j", S + "ANC is fixed.\n", {.adapt_fixed = 1}},
        {"JTwiceUpdatesAgain", false, D, "jj", S + "ANC is fixed.\n" + S + "ANC is updating.\n", D},
    };

    // Eighty presses of n print zero with eight decimals, yet the step is still positive,
    // so r reports the reverse direction.
    double step = S0;
    std::string out = step_presses(false, 80, step);
    cases.push_back({"EightyNThenRStillReverses",
                     false,
                     D,
                     std::string(80, 'n') + "r",
                     out + S + "reverse\n",
                     {.step_size = -step}});

    // The step size is unbounded: thousands of m run it to infinity, and every line is
    // printf's own rendering of the value. Thousands of n shrink it into the subnormal
    // doubles, down to five times the smallest, where ten elevenths rounds back to the same
    // value: it never reaches zero, so r still has a direction to report.
    step = S0;
    out = step_presses(true, 8000, step);
    cases.push_back({"ThousandsOfMRunToInfinity",
                     false,
                     D,
                     std::string(8000, 'm') + "r",
                     out + S + "reverse\n",
                     {.step_size = -std::numeric_limits<double>::infinity()}});
    step = S0;
    out = step_presses(false, 8000, step);
    cases.push_back({"ThousandsOfNStopAboveZero",
                     false,
                     D,
                     std::string(8000, 'n') + "r",
                     out + S + "reverse\n",
                     {.step_size = -5 * std::numeric_limits<double>::denorm_min()}});
    return cases;
}

// Compares two texts, naming the first byte where they part and a little of each around it
// (a long text would make GoogleTest's own diff far too slow).
testing::AssertionResult same_text(const std::string& written, const std::string& expected) {
    if (written == expected) {
        return testing::AssertionSuccess();
    }
    std::size_t at = 0;
    while (at < written.size() && at < expected.size() && written[at] == expected[at]) {
        ++at;
    }
    const std::size_t from = at < 40 ? 0 : at - 40;
    return testing::AssertionFailure()
           << "texts part at byte " << at << " (written " << written.size() << " bytes, expected "
           << expected.size()
           << ")\n  written:  " << testing::PrintToString(written.substr(from, 80))
           << "\n  expected: " << testing::PrintToString(expected.substr(from, 80));
}

class KeyCommandsTest : public testing::TestWithParam<KeyCase> {};

TEST_P(KeyCommandsTest, WritesExactTextAndLeavesState) {
    const KeyCase& c = GetParam();
    ControlState state = c.before;
    test::ConsoleText console;
    if (c.start_menu) {
        KeyCommands::show_menu(console.file());
    }
    for (char key : c.keys) {
        KeyCommands::handle_key(static_cast<signed char>(key), state, console.file());
    }
    // Every text is flushed as it is written: nothing may wait in the stream's buffer.
    const long flushed = console.bytes_flushed();
    const std::string written = console.take();

    EXPECT_EQ(flushed, static_cast<long>(c.output.size()));
    EXPECT_TRUE(same_text(written, c.output));
    EXPECT_EQ(state.anc_off, c.after.anc_off);
    EXPECT_EQ(state.adapt_fixed, c.after.adapt_fixed);
    EXPECT_EQ(state.step_size, c.after.step_size);
    EXPECT_EQ(state.noise_freq, c.after.noise_freq);
}

INSTANTIATE_TEST_SUITE_P(KeySequences, KeyCommandsTest, testing::ValuesIn(key_cases()),
                         [](const testing::TestParamInfo<KeyCase>& info) {
                             return info.param.name;
                         });

} // namespace
} // namespace anc
