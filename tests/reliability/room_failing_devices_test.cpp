// The whole program (run_program) over failing sound devices: the virtual room's devices on
// their real-time clock, keys from the scripted keyboard. The room has one microphone and one
// pair of speakers, so a device the test holds open before the program starts makes the
// program's own open of it fail; a waveInStop on the program's capture device, made from
// inside a pass, makes capture stop delivering in the middle of the run.
//
// Expected, whatever fails: every key still gets its short menu and its command, Enter still
// ends the run through the shutdown, run_program returns 0; without a capture device no block
// is processed (the speakers run dry once the primed second has sounded), without a playback
// device the blocks are still processed and recycled (capture never finds its ring empty).
// The timings below only ever bound a count from the safe side.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/program.h"
#include "common/constants.h"
#include "platform/wave/room_device.h"
#include "platform/wave/wave_api.h"
#include "tests/support/console_text.h"
#include "tests/support/console_texts.h"
#include "tests/support/pcm_format.h"
#include "tests/support/scripted_keyboard.h"
#include "tests/support/wav_fixture.h"
#include "tests/support/wav_scan.h"

namespace anc::reliability {
namespace {

using anc::test::pcm_format;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace scripted = test::scripted;
using namespace anc::wave;

// One key (or the capture stop) at a time since the first pass.
struct Step {
    std::chrono::milliseconds at;
    const char* keys; // nullptr: stop the program's capture device instead
};

// What the hook works from while run_program runs (a plain function pointer has no state).
struct Script {
    const Step* steps = nullptr;
    int count = 0;
    int next = 0;
    Clock::time_point start;
    HWAVEIN capture = nullptr;         // the program's capture device, once known
    Clock::time_point capture_stopped; // when the stop was made
    static constexpr auto LIMIT = 20s; // Enter at the latest then, whatever happens
} script;

// Every pass also waits a little: the loop never sleeps, and these runs last seconds of real
// time, far more passes than the scripted keyboard's bound on a run allows at full speed.
// A block still gets a pass every 50 us, hundreds of times more often than the devices
// complete one.
void on_pass(int pass) {
    std::this_thread::sleep_for(50us);
    if (pass == 0) {
        script.start = Clock::now();
    }
    const auto now = Clock::now() - script.start;
    while (script.next < script.count && now >= script.steps[script.next].at) {
        const Step& step = script.steps[script.next++];
        if (step.keys != nullptr) {
            scripted::type(step.keys);
        } else {
            wave::waveInStop(script.capture);
            script.capture_stopped = Clock::now();
        }
    }
    if (now >= Script::LIMIT && scripted::keys_waiting() == 0) {
        scripted::type("\r");
    }
}

enum class Failure { capture_open, playback_open, capture_stops };

struct Outcome {
    int status;
    int reads; // key reads the program made
    std::string console;
    wave::RoomDeviceCounts counts;
    WavScan mic;
    WavScan playback;
    double stopped_seconds; // from the first pass to the capture stop
};

// Runs the program in the default room, in real time, recording, with the given failure
// and steps; the last step must be Enter.
Outcome run_failing(Failure failure, const Step* steps, int count) {
    room::TempDir dir;
    wave::RoomDeviceConfig config;
    config.record_dir = dir.path.string();
    EXPECT_EQ(wave::room_device_configure(config), "");

    // Taking a device first makes the program's open of it fail; opening and closing the
    // capture device shows which handle the program's will be.
    const WAVEFORMATEX mono = pcm_format(1);
    const WAVEFORMATEX stereo = pcm_format(2);
    HWAVEIN held_in = nullptr;
    HWAVEOUT held_out = nullptr;
    EXPECT_EQ(wave::waveInOpen(&held_in, WAVE_MAPPER, &mono, 0, 0, CALLBACK_NULL), 0u);
    if (failure != Failure::capture_open) {
        script.capture = held_in;
        wave::waveInClose(held_in);
        held_in = nullptr;
    }
    if (failure == Failure::playback_open) {
        EXPECT_EQ(wave::waveOutOpen(&held_out, WAVE_MAPPER, &stereo, 0, 0, CALLBACK_NULL), 0u);
    }

    scripted::reset();
    script.steps = steps;
    script.count = count;
    script.next = 0;
    scripted::set_hook(on_pass);
    Outcome outcome{};
    {
        test::ConsoleText console;
        outcome.status = run_program(console.file());
        outcome.console = console.take();
    }
    outcome.reads = scripted::reads();
    outcome.stopped_seconds =
        std::chrono::duration<double>(script.capture_stopped - script.start).count();
    scripted::reset();
    if (held_in != nullptr) {
        wave::waveInClose(held_in);
    }
    if (held_out != nullptr) {
        wave::waveOutClose(held_out);
    }
    outcome.counts = wave::room_device_counts();
    EXPECT_EQ(wave::room_device_finish(), "");
    outcome.mic = scan_wav(dir.file("mic.wav"));
    outcome.playback = scan_wav(dir.file("playback.wav"));
    return outcome;
}

TEST(RoomFailingDevices, WithoutACaptureDeviceKeysAndEnterStillWork) {
    const Step steps[] = {{300ms, "x"}, {600ms, "j"}, {900ms, "z"}, {1500ms, "\r"}};
    const Outcome o = run_failing(Failure::capture_open, steps, 4);
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.console.find(test::FREQ_UP_250), std::string::npos) << o.console;
    EXPECT_NE(o.console.find("ANC is fixed.\n"), std::string::npos) << o.console;
    EXPECT_NE(o.console.find(test::freq_down_message(200)), std::string::npos) << o.console;
    EXPECT_EQ(o.reads, 4);
    // No capture sample reached the program, so no block was processed: once the primed
    // second had sounded, the speakers ran dry.
    EXPECT_EQ(o.mic.frames, 0);
    EXPECT_GT(o.counts.dry_frames, 0u);
    EXPECT_EQ(o.playback.min[0], 0);
    EXPECT_EQ(o.playback.max[0], 0);
}

TEST(RoomFailingDevices, WithoutAPlaybackDeviceBlocksAreStillProcessed) {
    const Step steps[] = {{1000ms, "j"}, {2500ms, "\r"}};
    const Outcome o = run_failing(Failure::playback_open, steps, 2);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.reads, 2);
    EXPECT_NE(o.console.find("ANC is fixed.\n"), std::string::npos) << o.console;
    // More than one ring of capture blocks was delivered and none was dropped: every block
    // was processed and recycled.
    EXPECT_GT(o.mic.frames, RING_FRAMES + 10 * BLOCK_FRAMES);
    EXPECT_EQ(o.counts.dropped_samples, 0u);
}

TEST(RoomFailingDevices, CaptureStoppingMidRunLeavesTheKeysWorking) {
    const Step steps[] = {{1000ms, nullptr}, {1500ms, "x"}, {2000ms, "{"}, {2500ms, "\r"}};
    const Outcome o = run_failing(Failure::capture_stops, steps, 4);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.reads, 3);
    // Capture delivered until the stop and nothing after it (at most one block per 25 ms
    // since the device opened, which was before the first pass).
    EXPECT_GT(o.mic.frames, 0);
    EXPECT_LE(o.mic.frames,
              static_cast<std::int64_t>((o.stopped_seconds + 0.1) * SAMPLE_RATE) + BLOCK_FRAMES);
    // The keys typed after the stop were handled: the message, and a short menu for each.
    EXPECT_NE(o.console.find(test::FREQ_UP_250), std::string::npos) << o.console;
    std::size_t menus = 0;
    for (std::size_t at = o.console.find("\n\n[z]"); at != std::string::npos;
         at = o.console.find("\n\n[z]", at + 1)) {
        ++menus;
    }
    EXPECT_EQ(menus, 3u);
}

} // namespace
} // namespace anc::reliability
