// The program driver over the recording fake and the scripted keyboard: the start-up and
// shutdown call order, the shape of a pass (at most one block, then at most one key), the
// key codes that end the run and those that do not, and a failing or silent device.
#include "app/program.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/constants.h"
#include "dsp/block_processor.h"
#include "platform/wave/fake_device.h"
#include "tests/support/console_text.h"
#include "tests/support/console_texts.h"
#include "tests/support/scripted_keyboard.h"

namespace anc {
namespace {

using wave::fake::Function;
namespace fake = wave::fake;
namespace scripted = test::scripted;

using test::START_MENU;
const std::string& S = test::SHORT_MENU;

constexpr int START_UP_CALLS = 2 + 4 * BLOCK_COUNT + 1;

using Block = std::array<std::int16_t, BLOCK_FRAMES>;
using PlaybackBlock = std::array<std::int16_t, BLOCK_FRAMES * 2>;

// What the test does at the key test of one pass: complete capture blocks (and play as
// many blocks, as the sound hardware would in that time), then type keys.
struct Step {
    int pass;
    int blocks;
    std::vector<int> keys;
};

// Everything one run sees; filled by the hook while run_program runs.
struct RunRecord {
    std::vector<Step> steps;
    test::ConsoleText* console = nullptr;
    long bytes_at_first_key_test = -1;
    int calls_at_first_key_test = -1;
    int calls_seen = 0;
    int most_writes_in_a_pass = 0;
    std::vector<Block> captured;         // the capture blocks handed to the device
    std::vector<PlaybackBlock> computed; // the playback blocks the loop wrote, in order
    std::uint32_t noise = 12345;
};

RunRecord run_data;

// A small repeatable microphone signal.
Block next_capture_block() {
    Block block;
    for (auto& sample : block) {
        run_data.noise = run_data.noise * 1103515245u + 12345u;
        sample = static_cast<std::int16_t>(static_cast<int>((run_data.noise >> 16) % 2001) - 1000);
    }
    return block;
}

void on_pass(int pass) {
    RunRecord& run = run_data;
    if (pass == 0) {
        run.bytes_at_first_key_test = run.console->bytes_flushed();
        run.calls_at_first_key_test = fake::call_count();
        run.calls_seen = fake::call_count();
    }
    // Playback blocks written since the last pass: copied while the program still owns them.
    int writes = 0;
    for (int i = run.calls_seen; i < fake::call_count(); ++i) {
        const fake::Call& call = fake::call(i);
        if (call.function == Function::waveOutWrite) {
            PlaybackBlock block;
            std::memcpy(block.data(), call.header->lpData, sizeof block);
            run.computed.push_back(block);
            ++writes;
        }
    }
    run.calls_seen = fake::call_count();
    run.most_writes_in_a_pass = std::max(run.most_writes_in_a_pass, writes);

    for (const Step& step : run.steps) {
        if (step.pass != pass) {
            continue;
        }
        for (int b = 0; b < step.blocks; ++b) {
            const Block block = next_capture_block();
            fake::capture_samples(block.data(), BLOCK_FRAMES);
            run.captured.push_back(block);
            std::int16_t played[BLOCK_FRAMES * 2];
            fake::play_frames(played, BLOCK_FRAMES);
        }
        for (int key : step.keys) {
            scripted::type(key);
        }
    }
}

class ProgramTest : public testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        scripted::reset();
        run_data = RunRecord{};
    }

    // Runs the program with the given steps; keys of steps at pass -1 are typed before it
    // starts. Returns its result; `output` gets everything it wrote.
    int run(std::vector<Step> steps) {
        run_data.steps = std::move(steps);
        for (const Step& step : run_data.steps) {
            if (step.pass < 0) {
                for (int key : step.keys) {
                    scripted::type(key);
                }
            }
        }
        scripted::set_hook(on_pass);
        test::ConsoleText console;
        run_data.console = &console;
        const int result = run_program(console.file());
        output = console.take();
        run_data.console = nullptr;
        return result;
    }

    std::string output;
};

// The calls made, one line each: the function and, for a header, which block of its ring
// (counted from the first header of that direction, block 0).
std::vector<std::string> described_calls() {
    const wave::WAVEHDR* capture_base = nullptr;
    const wave::WAVEHDR* playback_base = nullptr;
    std::vector<std::string> lines;
    for (int i = 0; i < fake::call_count(); ++i) {
        const fake::Call& call = fake::call(i);
        std::string line = fake::function_name(call.function);
        if (call.header != nullptr) {
            const bool capture = line.rfind("waveIn", 0) == 0;
            const wave::WAVEHDR*& base = capture ? capture_base : playback_base;
            if (base == nullptr) {
                base = call.header;
            }
            line += " " + std::to_string(call.header - base);
        }
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> start_up_calls() {
    std::vector<std::string> lines = {"waveInOpen", "waveOutOpen"};
    for (int b = 0; b < BLOCK_COUNT; ++b) {
        const std::string n = " " + std::to_string(b);
        lines.push_back("waveInPrepareHeader" + n);
        lines.push_back("waveInAddBuffer" + n);
        lines.push_back("waveOutPrepareHeader" + n);
        lines.push_back("waveOutWrite" + n);
    }
    lines.push_back("waveInStart");
    return lines;
}

std::vector<std::string> shutdown_calls() {
    std::vector<std::string> lines = {"waveInStop", "waveOutPause"};
    for (int b = 0; b < BLOCK_COUNT; ++b) {
        const std::string n = " " + std::to_string(b);
        lines.push_back("waveInUnprepareHeader" + n);
        lines.push_back("waveOutUnprepareHeader" + n);
    }
    lines.push_back("waveInClose");
    lines.push_back("waveOutClose");
    return lines;
}

// Every capture call goes to the handle the capture open wrote, every playback call to the
// playback one (null when that open failed).
void expect_one_handle_per_direction() {
    const void* capture = nullptr;
    const void* playback = nullptr;
    for (int i = 0; i < fake::call_count(); ++i) {
        const fake::Call& call = fake::call(i);
        if (call.function == Function::waveInOpen || call.function == Function::waveOutOpen) {
            continue;
        }
        const bool is_capture =
            std::string(fake::function_name(call.function)).rfind("waveIn", 0) == 0;
        const void*& expected = is_capture ? capture : playback;
        if (i == 2 || i == 4) { // the first prepare of each direction
            expected = call.handle;
        }
        EXPECT_EQ(call.handle, expected)
            << "call " << i << " " << fake::function_name(call.function);
    }
}

// ---------------------------------------------------------------------------------------
// Runs that end on Enter with no block completed: the whole call log is start-up and
// shutdown, the console shows the start menu and then one short menu per key read, one key
// is read per pass, and Enter is the only way out.

enum class Failing { none, capture_open, playback_open };

struct EndCase {
    std::string name;
    Failing failing;
    std::vector<Step> steps;
    std::string after_menu;       // everything written after the start menu
    std::vector<int> read_passes; // the pass of each key read
    int left_unread;
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

class RunEndsOnEnter : public ProgramTest, public testing::WithParamInterface<EndCase> {};

TEST_P(RunEndsOnEnter, StartsShutsDownAndPrintsNothingMore) {
    const EndCase& c = GetParam();
    if (c.failing == Failing::capture_open) {
        fake::fail_next_open(Function::waveInOpen);
    }
    if (c.failing == Failing::playback_open) {
        fake::fail_next_open(Function::waveOutOpen);
    }

    EXPECT_EQ(run(c.steps), 0);

    EXPECT_EQ(output, START_MENU + c.after_menu);
    // No key is looked at before start-up has ended with the start menu on the console.
    EXPECT_EQ(run_data.bytes_at_first_key_test, static_cast<long>(START_MENU.size()));
    EXPECT_EQ(run_data.calls_at_first_key_test, START_UP_CALLS);

    std::vector<std::string> expected = start_up_calls();
    for (const std::string& line : shutdown_calls()) {
        expected.push_back(line);
    }
    EXPECT_EQ(described_calls(), expected);
    expect_one_handle_per_direction();

    std::vector<int> passes;
    for (int i = 0; i < scripted::reads(); ++i) {
        passes.push_back(scripted::read_pass(i));
    }
    EXPECT_EQ(passes, c.read_passes);
    EXPECT_EQ(scripted::keys_waiting(), c.left_unread);
}

INSTANTIATE_TEST_SUITE_P(
    KeySequences, RunEndsOnEnter,
    testing::Values(
        EndCase{"EnterFirst", Failing::none, {{-1, 0, {13}}}, S, {0}, 0},
        EndCase{
            "EnterWhileOff", Failing::none, {{-1, 0, {' ', 13}}}, S + "ANC off\n" + S, {0, 1}, 0},
        EndCase{"EnterWhileFrozen",
                Failing::none,
                {{-1, 0, {'j', 13}}},
                S + "ANC is fixed.\n" + S,
                {0, 1},
                0},
        // The key code is the low 8 bits of the read: 269 is 13 + 256.
        EndCase{"EnterIsTheLowEightBits", Failing::none, {{-1, 0, {269}}}, S, {0}, 0},
        EndCase{"HighCodeIsNoEnter", Failing::none, {{-1, 0, {13 + 128, 13}}}, S + S, {0, 1}, 0},
        EndCase{"FailedReadIsNoEnter", Failing::none, {{-1, 0, {-1, 13}}}, S + S, {0, 1}, 0},
        EndCase{"KeysAfterEnterStayUnread", Failing::none, {{-1, 0, {13, 'x'}}}, S, {0}, 1},
        EndCase{"KeysTypedTogetherOnePerPass",
                Failing::none,
                {{10, 0, {'x', 'z'}}, {11, 0, {13}}},
                S + test::FREQ_UP_250 + S + test::freq_down_message(200) + S,
                {10, 11, 12},
                0},
        EndCase{"CaptureNeverCompletes",
                Failing::none,
                {{0, 0, {'x'}}, {500, 0, {' '}}, {5000, 0, {13}}},
                S + test::FREQ_UP_250 + S + "ANC off\n" + S,
                {0, 500, 5000},
                0},
        EndCase{"CaptureOpenFails",
                Failing::capture_open,
                {{-1, 0, {'x', 13}}},
                S + test::FREQ_UP_250 + S,
                {0, 1},
                0},
        EndCase{"PlaybackOpenFails",
                Failing::playback_open,
                {{-1, 0, {'x', 13}}},
                S + test::FREQ_UP_250 + S,
                {0, 1},
                0}),
    [](const testing::TestParamInfo<EndCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// Blocks and keys together. Three capture blocks complete before the first pass and one
// more in every pass after, so the loop always has a backlog: block k is processed in pass
// k + 1, one per pass. A key read in pass p applies from the block processed in pass p + 1,
// which is block p. Each computed playback block must match a BlockProcessor run over the
// same capture blocks with those settings, across the end of the ring.
TEST_F(ProgramTest, EachBlockComputedWithTheSettingsBeforeItsPass) {
    std::vector<Step> steps = {{0, 3, {}}, {1, 0, {'x'}}};
    for (int pass = 2; pass < 100; ++pass) {
        steps.push_back({pass, 1, {}});
    }
    steps.push_back({60, 0, {'j'}});
    steps.push_back({80, 0, {' '}});
    steps.push_back({110, 0, {13}});

    EXPECT_EQ(run(steps), 0);
    EXPECT_EQ(output,
              START_MENU + S + test::FREQ_UP_250 + S + "ANC is fixed.\n" + S + "ANC off\n" + S);

    ASSERT_EQ(run_data.captured.size(), 101u);
    ASSERT_EQ(run_data.computed.size(), run_data.captured.size());
    EXPECT_EQ(run_data.most_writes_in_a_pass, 1);

    BlockProcessor reference;
    reference.reset();
    ControlState state;
    for (std::size_t k = 0; k < run_data.captured.size(); ++k) {
        if (k == 1) {
            state.noise_freq = 250.0;
        }
        if (k == 60) {
            state.adapt_fixed = 1;
        }
        if (k == 80) {
            state.anc_off = 1;
        }
        PlaybackBlock expected;
        reference.process_block(run_data.captured[k].data(), expected.data(), state);
        EXPECT_EQ(run_data.computed[k], expected) << "block " << k;
    }

    // After start-up, the loop wrote the playback blocks in ring order, around the ring.
    const std::vector<std::string> calls = described_calls();
    std::vector<std::string> writes;
    for (std::size_t i = START_UP_CALLS; i < calls.size(); ++i) {
        if (calls[i].rfind("waveOutWrite", 0) == 0) {
            writes.push_back(calls[i]);
        }
    }
    ASSERT_EQ(writes.size(), 101u);
    for (std::size_t k = 0; k < writes.size(); ++k) {
        EXPECT_EQ(writes[k], "waveOutWrite " + std::to_string(k % BLOCK_COUNT));
    }
    const std::vector<std::string> tail(calls.end() - static_cast<long>(shutdown_calls().size()),
                                        calls.end());
    EXPECT_EQ(tail, shutdown_calls());
}

} // namespace
} // namespace anc
