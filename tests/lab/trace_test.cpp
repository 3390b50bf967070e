// Trace tests: the tone fit on signals whose level is known, the frequencies found in a
// recording, the summary figures, and whole runs whose answer is known (anti-noise off: 0 dB;
// a converging room: below -40 dB).
#include "analysis/trace.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "common/constants.h"
#include "dsp/block_processor.h"
#include "lab/closed_loop.h"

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
    for (int t = BLOCK_COUNT * BLOCK_FRAMES; t < total * BLOCK_FRAMES; ++t) {
        playback[2 * static_cast<std::size_t>(t)] = static_cast<std::int16_t>(
            std::lround(20000.0 * std::sin(TWO_PI * f * t / SAMPLE_RATE)));
    }
    for (int p = BLOCK_COUNT; p < total; ++p) {
        freqs[static_cast<std::size_t>(p)] = f;
    }
    mic_stream.assign(static_cast<std::size_t>(total) * BLOCK_FRAMES, 0);
    for (int t = 0; t < total * BLOCK_FRAMES; ++t) {
        mic_stream[static_cast<std::size_t>(t)] = mic(t, playback[2 * static_cast<std::size_t>(t)]);
    }
}

TEST(ToneLevels, FitMeasuresAmplitudeWhateverThePhase) {
    // Half the left path's amplitude, in phase or a quarter period late, at a frequency whose
    // period does not divide the block: -6.02 dB either way. A plain correlation with the
    // reference alone would read the quadrature tone as silence.
    const room::PathResponse left = room::gain_delay_path(1.0, 0);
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
            const std::vector<double> levels = tone_levels(playback, mic, left, freqs);
            ASSERT_EQ(levels.size(), 60u);
            EXPECT_TRUE(std::isnan(levels[39])) << "no tone yet through the left path";
            for (std::size_t j = 41; j < 60; ++j) {
                EXPECT_NEAR(levels[j], -6.0206, 0.01)
                    << f << " Hz, shift " << shift << ", block " << j;
            }
        }
    }
}

TEST(ToneLevels, LeftPathGainAndDelayAreTheReference) {
    // The microphone hears 0.25 x the left channel 30 samples late: with the room's gain and
    // delay that is 0 dB; an ambient tone at another frequency does not count.
    const room::PathResponse left = room::gain_delay_path(0.25, 30);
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
    const std::vector<double> levels = tone_levels(playback, mic, left, freqs);
    for (std::size_t j = 41; j < 60; ++j) {
        EXPECT_NEAR(levels[j], 0.0, 0.01) << j;
    }
}

TEST(ToneLevels, SilentBlockIsMinusInfinity) {
    std::vector<std::int16_t> playback, mic;
    BlockFreqs freqs;
    make_streams(
        200.0, 3, [](int, std::int16_t) { return std::int16_t{0}; }, playback, mic, freqs);
    const std::vector<double> levels =
        tone_levels(playback, mic, room::gain_delay_path(0.5, 0), freqs);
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
        if (f != 0.0) {
            processor.process_block(capture, block, state);
        }
        playback.insert(playback.end(), block, block + 2 * BLOCK_FRAMES);
    }
    playback.resize(playback.size() + 2 * BLOCK_FRAMES, 1); // a block of no tone at the end
    const BlockFreqs freqs = find_block_freqs(playback);
    ASSERT_EQ(freqs.size(), BLOCK_COUNT + 9u);
    EXPECT_EQ(freqs[0], 0.0);
    EXPECT_EQ(freqs[BLOCK_COUNT - 1], 0.0);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(freqs[BLOCK_COUNT + i], plan[i]) << i;
    }
    EXPECT_EQ(freqs[BLOCK_COUNT + 8], 0.0);

    // Joined in the middle, with the sample count not known: each block from there on gets
    // the same frequency as from the start (the blocks before each start were missed). From
    // a 200 Hz block, whose count could be any, the next tone needs the finder to rejoin.
    for (std::size_t first : {BLOCK_COUNT + 0u, BLOCK_COUNT + 2u, BLOCK_COUNT + 5u}) {
        BlockToneFinder finder;
        finder.phase = -1;
        finder.rejoin = true;
        for (std::size_t p = first; p < freqs.size(); ++p) {
            EXPECT_EQ(finder.next(&playback[p * 2 * BLOCK_FRAMES]), freqs[p]) << first << " " << p;
        }
    }
}

TEST(Summary, FinalIsThePowerMeanOfTheLastSecondAndTimesTheFirstCrossing) {
    std::vector<double> levels(100, NaN);
    for (std::size_t j = 40; j < 100; ++j) {
        levels[j] = j < 50 ? -5.0 : j < 60 ? -15.0 : -30.0;
    }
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
                               "-40 dB at 2.450 s, held at -20 dB from never, -30 dB from never, "
                               "-40 dB from never, guard firings 7\n");
}

TEST(Summary, HeldTimesAreWhereTheLevelStaysToTheEndAfterTheLastFiring) {
    // A dip below -40 dB that comes back up, then down for good; the guard fires once late.
    std::vector<double> levels(120, -10.0);
    for (std::size_t j = 20; j < 120; ++j) {
        levels[j] = j == 30 ? -45.0 : j < 60 ? -25.0 : j < 90 ? -35.0 : -50.0;
    }
    const struct {
        long last_fired;
        long held_20, held_30, held_40; // blocks; -1 for never
    } cases[] = {
        {-1, 20, 60, 90},
        {70, 71, 71, 90},  // nothing held before the firing counts
        {119, -1, -1, -1}, // fired in the last block: nothing held
    };
    auto at = [](long block) { return block < 0 ? NaN : block_time(block); };
    auto same = [](double a, double b) { return std::isnan(a) ? std::isnan(b) : a == b; };
    for (const auto& c : cases) {
        const Summary s = summarize(levels, 1, c.last_fired);
        EXPECT_DOUBLE_EQ(s.time_40_db, 30 * 0.025); // the first dip, as before
        EXPECT_PRED2(same, s.held_20_db, at(c.held_20)) << c.last_fired;
        EXPECT_PRED2(same, s.held_30_db, at(c.held_30)) << c.last_fired;
        EXPECT_PRED2(same, s.held_40_db, at(c.held_40)) << c.last_fired;
    }
    levels.back() = -39.0; // the end above the level: never held
    EXPECT_TRUE(std::isnan(summarize(levels, 0).held_40_db));
    EXPECT_EQ(summarize(levels, 0).held_30_db, block_time(60));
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
    for (const auto& row : rows) {
        EXPECT_EQ(format_db(row.db), row.text) << row.db;
    }
}

// The levels of a closed-loop run of `seconds` with the given keys before block 0.
std::vector<double> run_levels(const room::RoomSetup& room, double seconds, const char* keys,
                               std::uint64_t& fired) {
    std::vector<KeyPress> schedule;
    if (keys) {
        EXPECT_EQ(parse_keys(keys, 0, schedule), "");
    }
    LoopResult loop;
    run_closed_loop(room, static_cast<long>(seconds * 40), schedule, ControlState{}, nullptr, loop);
    fired = guard_total(loop);
    return loop_levels(loop, room.left);
}

// The streams of a closed-loop run handed over block by block, as anc-room's status line
// gets them: each microphone block's level is the one tone_levels gives, bit for bit, through
// tone changes, in rooms with delays below zero and with responses of several taps; with
// playback blocks missed, the blocks that hear them get none, and the levels come back.
TEST(StreamLevels, TheLevelsOfTheTraceBlockByBlock) {
    room::RoomSetup desk, short_loop, echo;
    room::set_paths(short_loop, {0.3, -200, 0.4, -206});
    echo.left.start = 3;
    echo.left.taps = {0.1, 0.25, -0.05, 0.02};
    for (const room::RoomSetup* room : {&desk, &short_loop, &echo}) {
        std::vector<KeyPress> keys;
        ASSERT_EQ(parse_key_option("200:x", keys), "");
        ASSERT_EQ(parse_key_option("330:zz", keys), "");
        LoopResult loop;
        run_closed_loop(*room, 480, keys, ControlState{}, nullptr, loop);
        const std::vector<double> expected =
            tone_levels(loop.playback, loop.mic, room->left, find_block_freqs(loop.playback));
        const long blocks = static_cast<long>(loop.mic.size() / BLOCK_FRAMES);
        const long played = static_cast<long>(loop.playback.size() / (2 * BLOCK_FRAMES));
        for (const bool gap : {false, true}) {
            auto stream = std::make_unique<StreamLevels>(room->left);
            long p = 0;
            for (long j = 0; j < blocks; ++j) {
                // Every playback block the microphone block hears, before it.
                const long needed =
                    (j * BLOCK_FRAMES + BLOCK_FRAMES - 1 - room->left.start) / BLOCK_FRAMES + 1;
                for (; p < needed && p < played; ++p) {
                    if (!(gap && p >= 250 && p < 260)) {
                        stream->sound(
                            p * BLOCK_FRAMES,
                            &loop.playback[static_cast<std::size_t>(p * 2 * BLOCK_FRAMES)]);
                    }
                }
                const double level = stream->hear(
                    j * BLOCK_FRAMES, &loop.mic[static_cast<std::size_t>(j * BLOCK_FRAMES)]);
                const double want = expected[static_cast<std::size_t>(j)];
                if (gap && j >= 248 && j < 262) {
                    EXPECT_TRUE(std::isnan(level) || level == want) << j;
                } else if (std::isnan(want)) {
                    EXPECT_TRUE(std::isnan(level)) << j << ": " << level;
                } else {
                    EXPECT_EQ(level, want) << "block " << j << (gap ? " after a gap" : "");
                }
            }
        }
    }
}

TEST(RunTrace, AntiNoiseOffIsZeroDecibelsThroughout) {
    room::RoomSetup room;
    room::set_paths(room, {0.3, 0, 0.6, 0});
    std::uint64_t fired = 0;
    const std::vector<double> levels = run_levels(room, 10, "{space}", fired);
    for (std::size_t j = 0; j < levels.size(); ++j) {
        if (j < BLOCK_COUNT) {
            EXPECT_TRUE(std::isnan(levels[j])) << j;
        } else {
            EXPECT_NEAR(levels[j], 0.0, 0.01) << j;
        }
    }
}

TEST(RunTrace, ConvergingRoomEndsBelowMinusFortyDecibels) {
    for (const room::RoomPaths paths : {room::RoomPaths{0.3, 0, 0.6, 0}, room::DEFAULT_PATHS}) {
        room::RoomSetup room;
        room::set_paths(room, paths);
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
    room::set_paths(room, {0.3, 0, 0.6, 0});
    std::uint64_t fired = 0;
    const std::vector<double> levels = run_levels(room, 10, "r", fired);
    const Summary s = summarize(levels, fired);
    EXPECT_GT(s.guard_firings, 0u);
    EXPECT_GT(s.final_db, -10.0);
}

} // namespace
} // namespace anc::lab
