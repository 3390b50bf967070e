// Sweep tests: the grid order, the keys of a point, a point equal to the single run with its
// keys before block 0, the left sums a worker keeps from point to point, and the parallel runner
// giving every index exactly once.
#include "lab/sweep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "common/constants.h"
#include "console/key_commands.h"
#include "lab/closed_loop.h"

namespace anc::lab {
namespace {

TEST(Sweep, GridRunsFrequenciesOutermostAndRightDelaysInnermost) {
    const SweepGrid grid = {{100, 300}, {0, -2}, {false, true}, {1, 9}};
    const std::vector<SweepPoint> points = grid_points(grid);
    ASSERT_EQ(points.size(), 16u);
    EXPECT_EQ(points[0].freq, 100);
    EXPECT_EQ(points[1].right_delay, 9);
    EXPECT_TRUE(points[2].reverse);
    EXPECT_EQ(points[4].step_keys, -2);
    EXPECT_EQ(points[8].freq, 300);
    EXPECT_EQ(points[15].freq, 300);
    EXPECT_EQ(points[15].step_keys, -2);
    EXPECT_TRUE(points[15].reverse);
    EXPECT_EQ(points[15].right_delay, 9);
}

TEST(Sweep, PointKeysReachThePointFromTheInitialSettings) {
    struct Row {
        SweepPoint point;
        const char* keys;
    } rows[] = {
        {{200, 0, false, 0}, ""},
        {{350, 2, false, 0}, "xxxnn"},
        {{50, -3, true, 0}, "zzzmmmr"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(point_keys(row.point), row.keys);
    }
}

TEST(Sweep, SettingsAreThoseOfEachPointsOwnKeys) {
    // Points that share the start of their keys, and one that does not.
    const std::vector<SweepPoint> points = {{300, 2, false, 0},
                                            {300, 2, true, 0},
                                            {300, -1, false, 0},
                                            {250, 2, true, 0},
                                            {100, 0, true, 0}};
    const std::vector<ControlState> shared = point_settings(points);
    std::vector<ControlState> own;
    for (const SweepPoint& point : points) {
        ControlState state;
        for (const char key : point_keys(point)) {
            KeyCommands::handle_key(static_cast<signed char>(key), state, nullptr);
        }
        own.push_back(state);
    }
    ASSERT_EQ(shared.size(), points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(shared[i].noise_freq, own[i].noise_freq) << i;
        EXPECT_EQ(shared[i].step_size, own[i].step_size) << i;
        EXPECT_EQ(shared[i].anc_off, own[i].anc_off) << i;
        EXPECT_EQ(shared[i].adapt_fixed, own[i].adapt_fixed) << i;
    }
    EXPECT_EQ(shared[1].step_size, -shared[0].step_size);
    EXPECT_EQ(shared[4].noise_freq, 100.0);
}

TEST(Sweep, SettingsMadeOneKeyAtATimeOnSeveralThreadsAreThoseOfTheKeys) {
    SweepGrid grid;
    grid.freqs = {100, 300, 3950, 200};
    grid.step_keys = {5, -7, 0, 2, -3, 40, -40};
    grid.reverse = {false, true};
    grid.right_delays = {1};
    const std::vector<SweepPoint> points = grid_points(grid);
    for (const int jobs : {1, 3}) {
        const std::vector<ControlState> settings = point_settings(points, jobs);
        ASSERT_EQ(settings.size(), points.size());
        for (std::size_t i = 0; i < points.size(); ++i) {
            ControlState own;
            for (const char key : point_keys(points[i])) {
                KeyCommands::handle_key(static_cast<signed char>(key), own, nullptr);
            }
            EXPECT_EQ(settings[i].noise_freq, own.noise_freq) << i;
            EXPECT_EQ(settings[i].step_size, own.step_size) << i;
        }
    }
}

TEST(Sweep, ATaskThatThrowsStopsTheOthersAndIsThrownAgain) {
    std::atomic<int> ran{0};
    EXPECT_THROW(run_parallel(
                     1000, 4,
                     [&](std::size_t i, int) {
                         ++ran;
                         if (i == 10)
                             throw std::bad_alloc();
                         std::this_thread::sleep_for(std::chrono::milliseconds(1));
                     },
                     [](std::size_t, std::size_t) {}),
                 std::bad_alloc);
    EXPECT_LT(ran.load(), 500); // a task each at most after the throw, of 1000
}

// Points run one after another by one worker, its streams and its kept references going from
// point to point (the same tone again, another tone, back), each equal to the single run.
TEST(Sweep, PointEqualsTheSingleRunWithItsKeysBeforeBlockZero) {
    room::RoomSetup room;
    room::set_paths(room, {0.4, 3, 0.5, 9}); // the point's right delay replaces 9
    room.left.taps = {0.4, -0.1, 0.05};      // a left path of several taps
    const SweepPoint points[] = {
        {300, 3, false, 1}, {300, -2, true, 1}, {400, 3, false, 1}, {300, 3, false, 1}};
    LoopResult streams;
    LevelReferences kept;
    for (const SweepPoint& point : points) {
        const PointResult swept =
            run_point(room, point, point_settings({point})[0], 200, {}, streams, kept);

        room::RoomSetup single_room = room;
        single_room.right.start = 1;
        std::vector<KeyPress> keys;
        ASSERT_EQ(parse_keys(point_keys(point), 0, keys), "");
        LoopResult loop;
        run_closed_loop(single_room, 200, keys, ControlState{}, nullptr, loop);
        const Summary single = summarize(loop_levels(loop, room.left), guard_total(loop));
        EXPECT_EQ(swept.step_size, loop.blocks[0].state.step_size);
        EXPECT_EQ(swept.summary.final_db, single.final_db) << point_keys(point);
        EXPECT_EQ(summary_line(swept.summary), summary_line(single));
        EXPECT_EQ(kept.power.size(), 200u);
    }
    // The point does something worth comparing.
    EXPECT_LT(run_point(room, points[0], point_settings({points[0]})[0], 200, {}, streams, kept)
                  .summary.final_db,
              -10.0);
}

// The kept references serve only the left channel, tones and path they were measured with:
// given another's, the levels are the ones measured afresh.
TEST(Sweep, KeptReferencesServeOnlyTheirOwnLoop) {
    room::RoomSetup room;
    room::set_paths(room, {0.4, 3, 0.5, 1});
    const auto run = [&](const char* keys_text, LoopResult& loop) {
        std::vector<KeyPress> keys;
        ASSERT_EQ(parse_keys(keys_text, 0, keys), "");
        run_closed_loop(room, 120, keys, ControlState{}, nullptr, loop);
    };
    LoopResult at_300, at_400;
    run("xx", at_300);
    run("xxxx", at_400);
    const room::PathResponse other_left = room::gain_delay_path(0.3, 5);
    const room::PathResponse& own_left = room.left;
    for (const room::PathResponse* left : {&own_left, &other_left}) {
        LevelReferences kept;
        const auto same_levels = [&](const LoopResult& loop) {
            const std::vector<double> want = loop_levels(loop, *left);
            const std::vector<double> got = loop_levels(loop, *left, kept);
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t j = 0; j < want.size(); ++j) {
                EXPECT_TRUE(got[j] == want[j] || (std::isnan(got[j]) && std::isnan(want[j])))
                    << "block " << j;
            }
        };
        same_levels(at_300);
        same_levels(at_400);
        same_levels(at_300);
        // The same tones, but another left channel.
        std::int16_t& sample = at_300.playback[2 * (BLOCK_COUNT + 50) * BLOCK_FRAMES];
        sample = static_cast<std::int16_t>(sample + 5000);
        same_levels(at_300);
        sample = static_cast<std::int16_t>(sample - 5000);
        // A loop cut short by Enter: fewer blocks than the references kept.
        LoopResult short_loop;
        run("xx", short_loop);
        short_loop.mic.resize(60 * BLOCK_FRAMES);
        short_loop.blocks.resize(60);
        short_loop.playback.resize((BLOCK_COUNT + 60) * 2 * BLOCK_FRAMES);
        EXPECT_EQ(loop_levels(short_loop, *left, kept).size(), 60u);
    }
}

// A worker's kept left sums, point after point (the same tone with other settings and the other
// algorithm, a longer run, a shorter one, another tone, back), give the streams of the points
// run alone, through a left path summed directly and one summed by FFT; sums kept from another
// left path or another left channel are not used.
TEST(Sweep, KeptLeftSumsGiveThePointsOwnStreams) {
    std::vector<double> long_taps(700, 0.0);
    for (std::size_t k = 0; k < long_taps.size(); ++k) {
        long_taps[k] = 0.02 * std::sin(0.37 * static_cast<double>(k)) / (1.0 + 0.01 * k);
    }
    long_taps[9] = 0.4;
    const room::PathResponse lefts[] = {{2, {0.4, -0.1, 0.05}}, {0, long_taps}};
    struct Row {
        SweepPoint point;
        long blocks;
    } rows[] = {
        {{300, 3, false, 1, room::Algorithm::lms}, 100},
        {{300, -2, true, 1, room::Algorithm::lms}, 100},
        {{300, 3, false, 1, room::Algorithm::fxlms}, 100},
        {{300, 0, false, 1, room::Algorithm::nfxlms}, 150},
        {{300, 3, true, 1, room::Algorithm::fxlms}, 120},
        {{400, 3, false, 1, room::Algorithm::lms}, 100},
        {{300, 3, false, 1, room::Algorithm::lms}, 100},
    };
    // One worker for both paths: the second's first point finds the first path's sums kept.
    LoopResult streams;
    LevelReferences kept;
    KeptLeftSums left_sums;
    for (const room::PathResponse& left : lefts) {
        room::RoomSetup room;
        room::set_paths(room, {0.4, 3, 0.5, 1});
        room.left = left;
        const auto same_as_alone = [&](const Row& row) {
            const ControlState settings = point_settings({row.point})[0];
            const PointResult swept =
                run_point(room, row.point, settings, row.blocks, {}, streams, kept, &left_sums);
            LoopResult alone_streams;
            LevelReferences alone_kept;
            const PointResult alone =
                run_point(room, row.point, settings, row.blocks, {}, alone_streams, alone_kept);
            ASSERT_EQ(streams.mic, alone_streams.mic) << point_keys(row.point);
            ASSERT_EQ(streams.playback, alone_streams.playback) << point_keys(row.point);
            EXPECT_EQ(summary_line(swept.summary), summary_line(alone.summary));
        };
        for (const Row& row : rows) {
            same_as_alone(row);
        }
        // The sums of the last run spoilt, and the channel they were summed from too: the run is
        // made again.
        ASSERT_GE(left_sums.sums.size(), 100u * BLOCK_FRAMES);
        for (std::size_t i = 9000; i < left_sums.sums.size(); ++i) {
            left_sums.sums[i] += 3000.0;
        }
        left_sums.channel[9500] = static_cast<std::int16_t>(left_sums.channel[9500] + 1);
        same_as_alone(rows[0]);
    }
}

TEST(Sweep, ParallelRunnerGivesEveryIndexOnce) {
    for (const int jobs : {1, 3, 8}) {
        std::vector<std::atomic<int>> seen(50);
        std::size_t last_done = 0;
        run_parallel(
            50, jobs,
            [&](std::size_t i, int worker) {
                EXPECT_TRUE(worker >= 0 && worker < jobs);
                seen[i].fetch_add(1);
            },
            [&](std::size_t done, std::size_t count) {
                EXPECT_GE(done, last_done);
                EXPECT_EQ(count, 50u);
                last_done = done;
            });
        EXPECT_EQ(last_done, 50u) << jobs;
        for (std::size_t i = 0; i < 50; ++i) {
            EXPECT_EQ(seen[i].load(), 1) << "index " << i << ", jobs " << jobs;
        }
    }
}

} // namespace
} // namespace anc::lab
