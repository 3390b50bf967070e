// Closed-loop tests: the streams obey the room formula and the block processor with the 40
// primed blocks between them, the keys arrive just before their block, Enter ends the run,
// and the console texts are captured exactly.
#include "lab/closed_loop.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/constants.h"
#include "dsp/block_processor.h"
#include "tests/support/console_text.h"
#include "tests/support/console_texts.h"

namespace anc::lab {
namespace {

using test::SHORT_MENU;

std::vector<KeyPress> schedule(std::initializer_list<const char*> options) {
    std::vector<KeyPress> keys;
    for (const char* option : options) {
        EXPECT_EQ(parse_key_option(option, keys), "");
    }
    sort_schedule(keys);
    return keys;
}

// Runs with the console texts captured.
std::string run_captured(const room::RoomSetup& room, long blocks,
                         const std::vector<KeyPress>& keys, LoopResult& result) {
    test::ConsoleText console;
    run_closed_loop(room, blocks, keys, ControlState{}, console.file(), result);
    return console.take();
}

TEST(ClosedLoop, StreamsFollowTheRoomAndTheProcessorFortyBlocksApart) {
    room::RoomSetup room;
    room::set_paths(room, {0.45, 13, -0.7, 230}); // delays that straddle blocks
    LoopResult r;
    run_captured(room, 120, schedule({"30:m", "60:r"}), r);
    ASSERT_EQ(r.mic.size(), 120u * BLOCK_FRAMES);
    ASSERT_EQ(r.playback.size(), (120u + BLOCK_COUNT) * 2 * BLOCK_FRAMES);

    // The first 40 playback blocks are silence.
    for (std::size_t i = 0; i < BLOCK_COUNT * 2 * BLOCK_FRAMES; ++i) {
        ASSERT_EQ(r.playback[i], 0) << i;
    }
    // Every microphone sample from the playback stream, silence before its start.
    auto sample = [&](long t, int channel) -> std::int16_t {
        return t < 0 ? 0 : r.playback[static_cast<std::size_t>(2 * t + channel)];
    };
    for (long t = 0; t < static_cast<long>(r.mic.size()); ++t) {
        ASSERT_EQ(r.mic[static_cast<std::size_t>(t)],
                  room::mic_sample(0.45 * sample(t - 13, 0), -0.7 * sample(t - 230, 1), 0))
            << "sample " << t;
    }
    // Playback block j + 40 is the processor's answer to capture block j, with the settings
    // the keys gave by then.
    BlockProcessor processor;
    processor.reset();
    std::int16_t block[2 * BLOCK_FRAMES];
    for (std::size_t j = 0; j < 120; ++j) {
        processor.process_block(&r.mic[j * BLOCK_FRAMES], block, r.blocks[j].state);
        ASSERT_EQ(
            std::memcmp(block, &r.playback[(j + BLOCK_COUNT) * 2 * BLOCK_FRAMES], sizeof block), 0)
            << "block " << j;
    }
    EXPECT_NE(r.playback.back(), 0); // the anti-noise was on
}

TEST(ClosedLoop, KeysArriveJustBeforeTheirBlock) {
    LoopResult r;
    const std::string console =
        run_captured({}, 12, schedule({"0:x", "5:{space}", "5:m", "8:{space}n"}), r);
    ASSERT_EQ(r.blocks.size(), 12u);
    for (std::size_t j = 0; j < 12; ++j) {
        EXPECT_EQ(r.blocks[j].state.noise_freq, 250.0) << j;
        EXPECT_EQ(r.blocks[j].state.anc_off, j >= 5 && j < 8 ? 1 : 0) << j;
        // m while the anti-noise is off changes nothing; n after it is back on does.
        EXPECT_EQ(r.blocks[j].state.step_size,
                  j < 8 ? STEP_SIZE_INITIAL : STEP_SIZE_INITIAL * 10.0 / 11.0)
            << j;
    }
    EXPECT_EQ(console, SHORT_MENU + test::FREQ_UP_250 + SHORT_MENU + "ANC off\n" + SHORT_MENU +
                           SHORT_MENU + "ANC on (Step-Size = 0.00001000)\n" + SHORT_MENU +
                           "Step-Size = 0.00000909\n");
    ASSERT_EQ(r.keys_given.size(), 5u);
    EXPECT_EQ(r.keys_given[0].block, 0);
    EXPECT_EQ(r.keys_given[3].block, 8);
}

TEST(ClosedLoop, EnterEndsTheRunBeforeItsBlock) {
    struct Row {
        const char* keys;
        std::size_t blocks;
        std::size_t keys_given;
    } rows[] = {
        {"0:{enter}x", 0, 1}, // nothing processed, the x after Enter never given
        {"7:x{enter}z", 7, 2},
        {"9:{13}", 9, 1},
    };
    for (const Row& row : rows) {
        LoopResult r;
        const std::string console = run_captured({}, 20, schedule({row.keys, "15:x"}), r);
        EXPECT_EQ(r.blocks.size(), row.blocks) << row.keys;
        EXPECT_EQ(r.keys_given.size(), row.keys_given) << row.keys;
        EXPECT_EQ(r.mic.size(), row.blocks * BLOCK_FRAMES) << row.keys;
        EXPECT_EQ(r.playback.size(), (row.blocks + BLOCK_COUNT) * 2 * BLOCK_FRAMES) << row.keys;
        EXPECT_EQ(console.find("Frequency"), std::string::npos) << row.keys; // no z given
        EXPECT_TRUE(
            console.size() >= SHORT_MENU.size() &&
            console.compare(console.size() - SHORT_MENU.size(), SHORT_MENU.size(), SHORT_MENU) == 0)
            << "Enter gets the short menu and nothing after it: " << row.keys;
    }
}

} // namespace
} // namespace anc::lab
