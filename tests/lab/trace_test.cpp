// Trace tests: the tone fit on signals whose level is known, the frequencies found in a
// recording, the summary figures, and whole runs whose answer is known (anti-noise off: 0 dB;
// a converging room: below -40 dB).
#include "lab/trace.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/constants.h"
#include "dsp/block_processor.h"
#include "lab/closed_loop.h"
#include "lab/console_capture.h"

namespace anc::lab {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// A playback stream of `blocks` blocks after the primed ones, the left channel a tone of
// amplitude 20000 at f, and a microphone stream of mic(t, left sample) per sample.
template <typename Mic>
void make_streams(double f, int blocks, Mic mic, std::vector<std::int16_t>& playback,
                  std::vector<std::int16_t>& mic_stream, BlockFreqs& freqs) {
    const int total = BLOCK_COUNT + blocks;
    playback.assign(static_cast<std::size_t>(total) * 2 * BLOCK_FRAMES, 0);
    freqs.assign(static_cast<std::size_t>(total), 0.0);
    for (int t = BLOCK_COUNT * BLOCK_FRAMES; t < total * BLOCK_FRAMES; ++t)
        playback[2 * static_cast<std::size_t>(t)] = static_cast<std::int16_t>(
            std::lround(20000.0 * std::sin(TWO_PI * f * t / SAMPLE_RATE)));
    for (int p = BLOCK_COUNT; p < total; ++p)
        freqs[static_cast<std::size_t>(p)] = f;
    mic_stream.assign(static_cast<std::size_t>(total) * BLOCK_FRAMES, 0);
    for (int t = 0; t < total * BLOCK_FRAMES; ++t)
        mic_stream[static_cast<std::size_t>(t)] = mic(t, playback[2 * static_cast<std::size_t>(t)]);
}

TEST(ToneLevels, FitMeasuresAmplitudeWhateverThePhase) {
    // Half the left path's amplitude, in phase or a quarter period late, at a frequency whose
    // period does not divide the block: -6.02 dB either way. A plain correlation with the
    // reference alone would read the quadrature tone as silence.
    const room::RoomPaths paths = {1.0, 0, 0.5, 0};
    for (const double f : {50.0, 200.0, 1150.0}) {
        for (const double shift : {0.0, 0.25}) {
            std::vector<std::int16_t> playback, mic;
            BlockFreqs freqs;
            make_streams(
                f, 20,
                [&](int t, std::int16_t) {
                    return static_cast<std::int16_t>(std::lround(
                        10000.0 * std::sin(TWO_PI * f * t / SAMPLE_RATE + TWO_PI * shift)));
                },
                playback, mic, freqs);
            const std::vector<double> levels = tone_levels(playback, mic, paths, freqs);
            ASSERT_EQ(levels.size(), 60u);
            EXPECT_TRUE(std::isnan(levels[39])) << "no tone yet through the left path";
            for (std::size_t j = 41; j < 60; ++j)
                EXPECT_NEAR(levels[j], -6.0206, 0.01)
                    << f << " Hz, shift " << shift << ", block " << j;
        }
    }
}

TEST(ToneLevels, LeftPathGainAndDelayAreTheReference) {
    // The microphone hears 0.25 x the left channel 30 samples late: with the room's gain and
    // delay that is 0 dB; an ambient tone at another frequency does not count.
    const room::RoomPaths paths = {0.25, 30, 0.0, 0};
    std::vector<std::int16_t> playback, mic;
    BlockFreqs freqs;
    make_streams(
        400.0, 20, [](int, std::int16_t) { return std::int16_t{0}; }, playback, mic, freqs);
    for (std::size_t t = 0; t < mic.size(); ++t) {
        const long heard = static_cast<long>(t) - 30;
        const double left = heard < 0 ? 0.0 : 0.25 * playback[2 * static_cast<std::size_t>(heard)];
        mic[t] = static_cast<std::int16_t>(
            std::lround(left + 3000.0 * std::sin(TWO_PI * 1000.0 * t / 8000)));
    }
    const std::vector<double> levels = tone_levels(playback, mic, paths, freqs);
    for (std::size_t j = 41; j < 60; ++j)
        EXPECT_NEAR(levels[j], 0.0, 0.01) << j;
}

TEST(ToneLevels, SilentBlockIsMinusInfinity) {
    std::vector<std::int16_t> playback, mic;
    BlockFreqs freqs;
    make_streams(
        200.0, 3, [](int, std::int16_t) { return std::int16_t{0}; }, playback, mic, freqs);
    const std::vector<double> levels = tone_levels(playback, mic, {0.5, 0, 0.5, 0}, freqs);
    EXPECT_EQ(levels[41], -std::numeric_limits<double>::infinity());
}

TEST(BlockFreqs, FoundExactlyFromTheProcessorsLeftChannel) {
    // A stream made by the block processor itself, with the frequency changed between blocks
    // and a block of silence sounded while the queue ran dry: the count runs on over it.
    BlockProcessor processor;
    processor.reset();
    ControlState state;
    const double plan[] = {200, 200, 250, 0, 3950, 50, 50, 1000}; // 0: a silent block
    std::vector<std::int16_t> playback(BLOCK_COUNT * 2 * BLOCK_FRAMES, 0);
    std::int16_t capture[BLOCK_FRAMES] = {};
    for (const double f : plan) {
        std::int16_t block[2 * BLOCK_FRAMES] = {};
        state.noise_freq = f;
        if (f != 0.0)
            processor.process_block(capture, block, state);
        playback.insert(playback.end(), block, block + 2 * BLOCK_FRAMES);
    }
    playback.resize(playback.size() + 2 * BLOCK_FRAMES, 1); // a block of no tone at the end
    const BlockFreqs freqs = find_block_freqs(playback);
    ASSERT_EQ(freqs.size(), BLOCK_COUNT + 9u);
    EXPECT_EQ(freqs[0], 0.0);
    EXPECT_EQ(freqs[BLOCK_COUNT - 1], 0.0);
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ(freqs[BLOCK_COUNT + i], plan[i]) << i;
    EXPECT_EQ(freqs[BLOCK_COUNT + 8], 0.0);
}

TEST(Summary, FinalIsThePowerMeanOfTheLastSecondAndTimesTheFirstCrossing) {
    std::vector<double> levels(100, NaN);
    for (std::size_t j = 40; j < 100; ++j)
        levels[j] = j < 50 ? -5.0 : j < 60 ? -15.0 : -30.0;
    levels[45] = -25.0; // a dip: the first crossing of -20 dB counts
    levels[99] = NaN;   // left out of the mean
    levels[98] = -std::numeric_limits<double>::infinity();
    const Summary s = summarize(levels, 7);
    // Last 40 blocks (60..99): 38 at -30 dB, one -inf, one NaN: mean of 39 powers.
    EXPECT_NEAR(s.final_db, 10.0 * std::log10(38 * 1e-3 / 39), 1e-9);
    EXPECT_DOUBLE_EQ(s.time_10_db, 45 * 0.025);
    EXPECT_DOUBLE_EQ(s.time_20_db, 45 * 0.025);
    EXPECT_DOUBLE_EQ(s.time_40_db, 98 * 0.025); // the silent block
    EXPECT_EQ(s.guard_firings, 7u);
    EXPECT_EQ(summary_line(s), "final attenuation -30.11 dB, -10 dB at 1.125 s, -20 dB at 1.125 s, "
                               "-40 dB at 2.450 s, guard firings 7\n");
}

TEST(Summary, LevelsAsWrittenInTheFiles) {
    const struct {
        double db;
        const char* text;
    } rows[] = {
        {-40.5, "-40.50"},
        {3.25, "3.25"},
        {-0.001, "0.00"},
        {0.004, "0.00"},
        {-0.006, "-0.01"},
        {NaN, ""},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(format_db(row.db), row.text) << row.db;
}

// The levels of a closed-loop run of `seconds` with the given keys before block 0.
std::vector<double> run_levels(const room::RoomSetup& room, double seconds, const char* keys,
                               std::uint64_t& fired) {
    std::vector<KeyPress> schedule;
    if (keys) {
        EXPECT_EQ(parse_keys(keys, 0, schedule), "");
    }
    LoopResult loop;
    StdoutCapture console;
    EXPECT_EQ(console.begin(false), "");
    run_closed_loop(room, static_cast<long>(seconds * 40), schedule, ControlState{}, loop);
    console.end();
    fired = guard_total(loop);
    return loop_levels(loop, room.paths);
}

TEST(RunTrace, AntiNoiseOffIsZeroDecibelsThroughout) {
    room::RoomSetup room;
    room.paths = {0.3, 0, 0.6, 0};
    std::uint64_t fired = 0;
    const std::vector<double> levels = run_levels(room, 10, "{space}", fired);
    for (std::size_t j = 0; j < levels.size(); ++j) {
        if (j < BLOCK_COUNT)
            EXPECT_TRUE(std::isnan(levels[j])) << j;
        else
            EXPECT_NEAR(levels[j], 0.0, 0.01) << j;
    }
}

TEST(RunTrace, ConvergingRoomEndsBelowMinusFortyDecibels) {
    for (const room::RoomPaths paths : {room::RoomPaths{0.3, 0, 0.6, 0}, room::DEFAULT_PATHS}) {
        room::RoomSetup room;
        room.paths = paths;
        std::uint64_t fired = 0;
        const std::vector<double> levels = run_levels(room, 20, nullptr, fired);
        const Summary s = summarize(levels, fired);
        EXPECT_LT(s.final_db, -40.0) << paths.gain_left;
        EXPECT_LE(s.time_20_db, 12.0);
        EXPECT_EQ(s.guard_firings, 0u);
    }
}

TEST(RunTrace, DivergingDirectionFiresTheGuard) {
    // Reverse in a room where normal converges: the residual grows until the guard clears the
    // weights, again and again.
    room::RoomSetup room;
    room.paths = {0.3, 0, 0.6, 0};
    std::uint64_t fired = 0;
    const std::vector<double> levels = run_levels(room, 10, "r", fired);
    const Summary s = summarize(levels, fired);
    EXPECT_GT(s.guard_firings, 0u);
    EXPECT_GT(s.final_db, -10.0);
}

} // namespace
} // namespace anc::lab
