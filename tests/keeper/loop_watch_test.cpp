// The loop watch: when the delay reports' offsets call for a measurement, what a recording of
// the sequence mixed into a running tone says, and how a measured move is mended; and the
// start's line when the sequence was not heard.
#include "keeper/loop_watch.h"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "probe/loop_probe.h"

namespace anc::keeper {
namespace {

// Feeds `readings`, each at `silence`; returns the index of the first that calls for a
// measurement, or -1.
int first_call(LoopWatch& watch, const std::vector<double>& readings, long long silence = 0) {
    for (std::size_t i = 0; i < readings.size(); ++i) {
        if (watch_loop(watch, readings[i], silence)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// `count` readings about `offset`, wandering by up to `wander` frames.
std::vector<double> readings(double offset, int count, double wander = 0) {
    std::vector<double> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(offset + wander * std::sin(i * 0.7));
    }
    return out;
}

std::vector<double> operator+(std::vector<double> a, const std::vector<double>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(LoopWatch, CallsForAMeasurementOnlyForASettledMoveSeenTwice) {
    struct Case {
        std::string name;
        std::vector<double> readings;
        long long silence;
        int first_call; // -1: never
    };
    const int base = WATCH_READINGS; // the readings that set the base
    const std::vector<Case> cases = {
        {"steady", readings(-230, 100), 0, -1},
        {"wandering as PulseAudio's do", readings(-230, 100, 5), 0, -1},
        {"a move below the least", readings(-230, base) + readings(-221, 100), 0, -1},
        // Decided once all but WATCH_STRAYS readings of a window have moved, twice.
        {"a quantum later", readings(-230, base) + readings(-187.33, 40), 0,
         base + 2 * WATCH_READINGS - 1 - WATCH_STRAYS},
        {"an underrun's worth", readings(-230, base) + readings(-30, 40), 0,
         base + 2 * WATCH_READINGS - 1 - WATCH_STRAYS},
        {"a move among stray reports, as on a loaded machine",
         readings(-230, base) + readings(-30, 4) + readings(900, 1) + readings(-30, 6) +
             readings(-2000, 1) + readings(-30, 30),
         0, base + 2 * WATCH_READINGS - WATCH_STRAYS},
        {"a whole number of periods is no move", readings(-230, base) + readings(90, 40), 0, -1},
        {"one stray report", readings(-230, base) + readings(2000, 1) + readings(-230, 60), 0, -1},
        {"unsettled readings decide nothing",
         readings(-230, base) + std::vector<double>{-30,  -230, -30,  -230, -30,  -230, -30,
                                                    -230, -30,  -230, -30,  -230, -30,  -230,
                                                    -30,  -230, -30,  -230, -30,  -230},
         0, -1},
    };
    for (const Case& c : cases) {
        LoopWatch watch;
        EXPECT_EQ(first_call(watch, c.readings, c.silence), c.first_call) << c.name;
        EXPECT_TRUE(watch.watched) << c.name;
        EXPECT_DOUBLE_EQ(watch.start_base, c.readings[0] + 0.0 * c.silence) << c.name;
    }
}

TEST(LoopWatch, SilenceBetweenBlocksIsAMoveTheReportsDoNotShow) {
    LoopWatch watch;
    ASSERT_EQ(first_call(watch, readings(-230, WATCH_READINGS)), -1);
    // The window full of settled readings, the first with the silence raises the question, and
    // a window of readings after it confirms it.
    EXPECT_EQ(first_call(watch, readings(-230, 2 * WATCH_READINGS), 200), WATCH_READINGS);
}

TEST(LoopWatch, AMeasuredMoveIsMendedTheShorterWayRound) {
    struct Case {
        long long offset; // measured, against -445 at the start
        long long silence;
        long long mend; // positive: frames skipped on capture
    };
    const std::vector<Case> cases = {
        {-445, 0, 0},    {-245, 0, 40}, {-488, 0, -43}, {-325, 0, -40},
        {-445, 200, 40}, {-3645, 0, 0}, {-365, 0, 80},  {-366, 0, 79},
    };
    for (const Case& c : cases) {
        LoopWatch watch;
        EXPECT_EQ(mend_measured(watch, c.offset, -445, c.silence), c.mend)
            << c.offset << " after " << c.silence << " frames of silence";
        EXPECT_EQ(watch.mended, c.mend);
        EXPECT_EQ(watch.moves, c.mend != 0 ? 1U : 0U);
        EXPECT_FALSE(watch.based); // the reports' offset is taken afresh
    }
    // Mended once, the same move measured again needs nothing more; a further one is mended
    // from where the first left it.
    LoopWatch watch;
    EXPECT_EQ(mend_measured(watch, -245, -445, 0), 40);
    EXPECT_EQ(mend_measured(watch, -245, -445, 0), 0);
    EXPECT_EQ(mend_measured(watch, -202, -445, 0), 43);
    EXPECT_EQ(watch.mended, 83);
    EXPECT_EQ(watch.mend_total, 83);
    EXPECT_EQ(watch.moves, 2U);
    EXPECT_EQ(watch_report("alsa", watch, 0, 8000),
              "alsa keeper: loop as last verified 8160 frames (+160 since the start, 0 frames of "
              "silence between blocks), whole; measured again 3 times (0 not heard), 2 moves "
              "mended, 83 frames in all\n");
}

TEST(LoopWatch, ReportsAMeasurementProvedWrongAreBelievedOnlyForLargerMoves) {
    const int base = WATCH_READINGS;
    LoopWatch watch;
    // The reports tell of a 50-frame move; measured, the loop is where it was (-445 at the start).
    ASSERT_GE(first_call(watch, readings(-230, base) + readings(-180, 40)), 0);
    EXPECT_EQ(mend_measured(watch, -445, -445, 0), 0);
    EXPECT_DOUBLE_EQ(watch.believed, 50 + WATCH_SPREAD);
    // The same wander again raises no question; a larger move does, and when it is found real
    // the reports are believed as far as before.
    EXPECT_EQ(first_call(watch, readings(-230, base) + readings(-180, 40)), -1);
    LoopWatch moved = watch;
    EXPECT_GE(first_call(moved, readings(-230, base) + readings(-160, 40)), 0);
    EXPECT_EQ(mend_measured(moved, -375, -445, 0), 70);
    EXPECT_DOUBLE_EQ(moved.believed, 50 + WATCH_SPREAD);
    // A measurement an xrun asked for, the reports quiet, teaches nothing about them.
    LoopWatch quiet;
    EXPECT_EQ(mend_measured(quiet, -445, -445, 0), 0);
    EXPECT_DOUBLE_EQ(quiet.believed, WATCH_MOVE_MIN);
}

// A capture as the loop gives it in a run: a loud tone through the loop (a whole number of
// periods of PERIOD frames), the sequence mixed in quietly at playback position `played_at`
// heard `lag` frames into the recording at gain `gain`, and noise.
std::vector<std::int16_t> capture_with_sequence(long lag, double gain, double tone_amplitude,
                                                double noise_rms) {
    std::vector<double> heard(static_cast<std::size_t>(REMEASURE_FRAMES + 500), 0.0);
    for (std::size_t i = 0; i < heard.size(); ++i) {
        heard[i] = tone_amplitude *
                   std::sin(2 * std::numbers::pi * 200.0 * static_cast<double>(i) / 8000.0 + 0.3);
    }
    const std::vector<std::int16_t> sequence = probe::probe_samples(SEQUENCE);
    for (std::size_t i = 0; i < sequence.size(); ++i) {
        heard[static_cast<std::size_t>(lag) + i] += gain * sequence[i];
    }
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, noise_rms > 0 ? noise_rms : 1.0);
    std::vector<std::int16_t> out(heard.size());
    for (std::size_t i = 0; i < heard.size(); ++i) {
        const double n = noise_rms > 0 ? noise(random) : 0.0;
        out[i] = static_cast<std::int16_t>(std::lround(heard[i] + n));
    }
    return out;
}

TEST(LoopWatch, TheSequenceIsFoundUnderALoudTone) {
    struct Case {
        std::string name;
        long lag;
        double gain;
        double tone;
        double noise;
        bool heard;
    };
    const std::vector<Case> cases = {
        {"quiet loop", 1234, 0.5, 0, 0, true},
        {"under a tone 30 dB louder than the sequence", 2011, 0.35, 20000, 3, true},
        {"far into the recording", 3900, 0.7, 10000, 3, true},
        {"drowned in noise", 1500, 0.5, 10000, 3000, false},
        {"not played", 0, 0.0, 10000, 3, false},
    };
    for (const Case& c : cases) {
        const std::vector<std::int16_t> capture =
            capture_with_sequence(c.lag, c.gain, c.tone, c.noise);
        long long offset = 0;
        const bool heard = remeasured_offset(capture.data(), static_cast<long>(capture.size()),
                                             100000, 90000, offset);
        EXPECT_EQ(heard, c.heard) << c.name;
        if (c.heard && heard) {
            EXPECT_EQ(offset, 100000 + c.lag - 90000) << c.name;
        }
    }
    const std::vector<std::int16_t> capture = capture_with_sequence(1234, 0.5, 0, 0);
    long long offset = 0;
    EXPECT_FALSE(remeasured_offset(capture.data(), REMEASURE_FRAMES - 1, 0, 0, offset))
        << "too little recorded";
}

// The start's line when the sequence was not heard says why, in the words of the doubt.
TEST(StartReport, ASequenceNotHeardSaysWhy) {
    struct Case {
        probe::Doubt doubt;
        std::string line;
    };
    const std::vector<Case> cases = {
        {probe::Doubt::FAINT,
         "alsa alignment: not aligned: the probe was not heard clearly (largest tap 12.0 steps, "
         "8.5 dB above the noise; 2 steps and 20 dB needed)\n"},
        {probe::Doubt::CLIPPED,
         "alsa alignment: not aligned: the probe's echo clipped the capture (largest sample "
         "32767)\n"},
        {probe::Doubt::PERIODS,
         "alsa alignment: not aligned: the probe's periods, each heard alone, disagreed by 80 "
         "%\n"},
        {probe::Doubt::RIVAL, "alsa alignment: not aligned: a second copy of the probe was heard "
                              "2383 frames from the first, 97 % as strong (another program "
                              "playing it?)\n"},
    };
    for (const Case& c : cases) {
        StartState state;
        state.path.doubt = c.doubt;
        state.path.level = 12.0;
        state.path.snr_db = 8.5;
        state.path.peak = 32767;
        state.path.period_spread = 0.8;
        state.path.lag = 800;
        state.path.rival_lag = 3183;
        state.path.rival_ratio = 0.97;
        const std::string report = start_report("alsa", Alignment::NOT_HEARD, state, 0, -1, -1, "",
                                                true, "ANC_ALSA_EQ=0", 0);
        EXPECT_EQ(report.substr(0, report.find('\n') + 1), c.line);
    }
}

} // namespace
} // namespace anc::keeper
