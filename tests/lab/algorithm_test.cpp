// The two algorithms on the same rooms: filtered-x LMS with the exact estimate of the right
// path converges at every loop phase where plain LMS fails around 90 degrees; a wrong estimate
// still converges within its tolerance and does not beyond it; the direction key turns the
// estimate round; the lab's streams are the processor's own, and lms keeps the program's bits.
#include <gtest/gtest.h>

#include <cstring>

#include "analysis/trace.h"
#include "common/constants.h"
#include "dsp/block_processor.h"
#include "dsp/fxlms_processor.h"
#include "lab/closed_loop.h"

namespace anc::lab {
namespace {

// At 200 Hz the one-second ring is 200 whole periods, so the loop's phase at the tone is that
// of the right delay alone: 9 degrees per sample.
constexpr int DEGREES_PER_SAMPLE = 9;

Summary run(int right_delay, const Processing& processing, double seconds, const char* keys = "") {
    room::RoomSetup room;
    room::set_paths(room, {0.3, 7, 0.4, right_delay});
    std::vector<KeyPress> schedule;
    if (*keys != '\0') {
        EXPECT_EQ(parse_key_option(std::string("0:") + keys, schedule), "");
    }
    LoopResult loop;
    run_closed_loop(room, static_cast<long>(seconds * 40), schedule, ControlState{}, nullptr, loop,
                    processing);
    return summarize(loop_levels(loop, room.left), guard_total(loop));
}

const Processing LMS = {room::Algorithm::lms, {}};
const Processing FXLMS = {room::Algorithm::fxlms, {}};

// Filtered-x LMS with the room's right path turned and scaled.
Processing fxlms_wrong_by(double degrees, double scale) {
    Processing processing = FXLMS;
    processing.estimate.error = {degrees, scale};
    return processing;
}

TEST(Algorithms, FxLmsConvergesAtEveryLoopPhaseWithTheExactEstimate) {
    // Phase, the right delay that gives it, and what the program's LMS does there.
    for (int phase = 0; phase < 360; phase += 45) {
        const int delay = phase / DEGREES_PER_SAMPLE;
        const Summary fx = run(delay, FXLMS, 20.0);
        std::printf("loop phase %3d deg (right delay %2d): fxlms -40 dB at %6.3f s, final %7.2f "
                    "dB; lms final %6.2f dB, with r %6.2f dB\n",
                    phase, delay, fx.time_40_db, fx.final_db, run(delay, LMS, 20.0).final_db,
                    run(delay, LMS, 20.0, "r").final_db);
        EXPECT_LE(fx.time_40_db, 20.0) << phase << " degrees";
        EXPECT_LE(fx.final_db, -40.0) << phase << " degrees";
        EXPECT_EQ(fx.guard_firings, 0u) << phase << " degrees";
    }
}

TEST(Algorithms, LmsFailsFrom63To117DegreesInEitherDirection) {
    for (const int delay : {7, 10, 13}) { // 63, 90 and 117 degrees
        for (const char* keys : {"", "r"}) {
            const Summary lms = run(delay, LMS, 20.0, keys);
            EXPECT_TRUE(std::isnan(lms.time_20_db)) << delay << " " << keys;
            EXPECT_GT(lms.final_db, -10.0) << delay << " " << keys;
        }
        EXPECT_LE(run(delay, FXLMS, 20.0).time_40_db, 20.0) << delay;
    }
}

TEST(Algorithms, AWrongEstimateConvergesWithinItsToleranceOnly) {
    // At 90 degrees of loop phase, where LMS fails; a minute of sound.
    struct Row {
        double degrees, scale;
        bool converges;
    } rows[] = {
        {60.0, 1.0, true},   {-60.0, 1.0, true},   {30.0, 2.0, true},   {0.0, 0.5, true},
        {120.0, 1.0, false}, {-120.0, 1.0, false}, {180.0, 1.0, false},
    };
    for (const Row& row : rows) {
        const Summary s = run(10, fxlms_wrong_by(row.degrees, row.scale), 60.0);
        std::printf("path error %4.0f deg, scale %.1f: -20 dB at %.3f s, final %.2f dB\n",
                    row.degrees, row.scale, s.time_20_db, s.final_db);
        if (row.converges) {
            EXPECT_LE(s.time_20_db, 60.0) << row.degrees << "," << row.scale;
            EXPECT_LE(s.final_db, -30.0) << row.degrees << "," << row.scale;
        } else {
            EXPECT_TRUE(std::isnan(s.time_10_db)) << row.degrees << "," << row.scale;
            EXPECT_GT(s.final_db, -10.0) << row.degrees << "," << row.scale;
        }
    }
}

TEST(Algorithms, SixtyDegreesWrongConvergesFourTimesSlowerAsTheManPageSays) {
    // anc-lab(1)'s example: --room 0.3,7,0.4,10 --algorithm fxlms --path-error 60,1.
    const Summary wrong = run(10, fxlms_wrong_by(60.0, 1.0), 120.0);
    const Summary right = run(10, FXLMS, 120.0);
    EXPECT_EQ(format_fixed(wrong.time_20_db, 1), "33.9");
    EXPECT_EQ(format_fixed(right.time_20_db, 1), "8.5");
    EXPECT_EQ(format_fixed(wrong.time_40_db, 1), "67.0");
    EXPECT_EQ(format_fixed(right.time_40_db, 1), "14.8");
    EXPECT_EQ(format_db(run(10, fxlms_wrong_by(60.0, 1.0), 60.0).final_db), "-35.35");
}

TEST(Algorithms, TheDirectionKeyTurnsTheEstimateRound) {
    // With r the update follows the estimate negated: at any phase it fails, as an estimate
    // turned by 180 degrees does.
    for (const int delay : {0, 10, 20}) {
        const Summary reversed = run(delay, FXLMS, 20.0, "r");
        EXPECT_TRUE(std::isnan(reversed.time_10_db)) << delay;
        EXPECT_GT(reversed.final_db, -10.0) << delay;
    }
}

// The streams of a run against a fresh processor of the algorithm over the run's microphone.
template <typename Processor> void expect_playback_from(Processor& processor, const LoopResult& r) {
    std::int16_t block[2 * BLOCK_FRAMES];
    for (std::size_t j = 0; j < r.blocks.size(); ++j) {
        processor.process_block(&r.mic[j * BLOCK_FRAMES], block, r.blocks[j].state);
        ASSERT_EQ(
            std::memcmp(block, &r.playback[(j + BLOCK_COUNT) * 2 * BLOCK_FRAMES], sizeof block), 0)
            << "block " << j;
    }
}

TEST(Algorithms, TheLabRunsTheChosenProcessorOverTheRoom) {
    room::RoomSetup room;
    room::set_paths(room, {0.45, 13, -0.7, 230});
    room.ambient.kind = room::AmbientKind::noise;
    room.ambient.noise_rms = 50.0;

    std::vector<KeyPress> keys;
    ASSERT_EQ(parse_key_option("60:mx", keys), "");
    LoopResult fx_run, lms_run, plain_run;
    run_closed_loop(room, 100, keys, ControlState{}, nullptr, fx_run, fxlms_wrong_by(35.0, 1.25));
    run_closed_loop(room, 100, keys, ControlState{}, nullptr, lms_run, LMS);
    run_closed_loop(room, 100, keys, ControlState{}, nullptr, plain_run);

    // Filtered-x LMS with the room's right path, the ring before it, and the error asked for.
    PathEstimate estimate = gain_delay_estimate(-0.7, 230);
    estimate.phase_error_deg = 35.0;
    estimate.scale = 1.25;
    EXPECT_EQ(estimate.delay, 8230);
    auto fx = std::make_unique<FxLmsProcessor>(estimate);
    expect_playback_from(*fx, fx_run);

    // lms is the program's block processor, and the default.
    auto bp = std::make_unique<BlockProcessor>();
    bp->reset();
    expect_playback_from(*bp, lms_run);
    EXPECT_EQ(lms_run.playback, plain_run.playback);
    EXPECT_EQ(lms_run.mic, plain_run.mic);
    EXPECT_NE(lms_run.playback, fx_run.playback);
}

} // namespace
} // namespace anc::lab
