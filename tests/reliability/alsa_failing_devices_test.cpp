// The live program `anc` on ALSA over failing sound devices, against a private sound server
// (run through tests/platform/with-sound-server, one server per case): the capture or the
// playback device failing to open (ALSA's default PCM made half of an "asym" pair whose other
// half does not exist), the server dying or freezing in the middle of a run (capture stops
// delivering),
// and xruns provoked by stalling the program (SIGSTOP, SIGCONT). The program runs without a
// terminal, keys from standard input, ANC_ALSA_STATS=1 so the devices report their counts.
//
// Whatever fails: every key still gets its short menu and its command, Enter still ends the
// run with status 0, and no device call hangs.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/console_texts.h"
#include "tests/support/wav_fixture.h"

namespace anc::reliability {
namespace {

using namespace std::chrono_literals;
using room::TempDir;

// A device's counts as it reports them at close; found false when it printed none (it was
// never opened).
struct DeviceStats {
    bool found = false;
    unsigned xruns = 0;
    unsigned long long dropped = 0;
    unsigned long long silence = 0;
    unsigned long long undelivered = 0;
    unsigned reopen_attempts = 0;
    bool stuck = false; // its thread was stuck in a call into ALSA, and left behind
};

DeviceStats stats_of(const std::string& err, const std::string& name) {
    DeviceStats s;
    const std::string key = "alsa " + name + ": ";
    const std::size_t at = err.find(key);
    if (at != std::string::npos) {
        s.found =
            std::sscanf(err.c_str() + at + key.size(),
                        "%u xruns, %llu frames dropped, %llu frames of silence, %llu frames "
                        "not delivered, %u reopen attempts",
                        &s.xruns, &s.dropped, &s.silence, &s.undelivered, &s.reopen_attempts) == 5;
        const std::size_t end = err.find('\n', at);
        s.stuck = err.substr(at, end - at).find("(its thread is stuck: left)") != std::string::npos;
    }
    return s;
}

// An ALSA configuration whose default PCM plays through the server and captures from it, with
// one of the two replaced by a PCM that does not exist.
std::string write_config(const TempDir& dir, const std::string& playback,
                         const std::string& capture) {
    const std::string path = dir.file("asound.conf");
    std::ofstream(path) << "pcm.pulse { type pulse }\n"
                        << "pcm.!default { type asym playback.pcm \"" << playback
                        << "\" capture.pcm \"" << capture << "\" }\n";
    return path;
}

// The server's process id, as scripts/sound-server keeps it in its runtime folder.
pid_t server_pid() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    pid_t pid = -1;
    if (dir != nullptr) {
        std::ifstream(std::string(dir) + "/pid") >> pid;
    }
    return pid;
}

class AlsaFailing : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("ANC_SOUND_SERVER") == nullptr) {
            GTEST_SKIP() << "needs a private sound server (tests/platform/with-sound-server)";
        }
    }

    // Starts anc with the extra environment.
    void start(const std::vector<std::string>& env) {
        std::vector<std::string> all = env;
        all.push_back("ANC_ALSA_STATS=1");
        ASSERT_TRUE(child.start(ANC, {}, all));
    }
    // Collects until the start menu is printed (the devices are open and started), at most
    // 20 s; whether it was. A loaded machine may take over a second to get there.
    bool started() {
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (!printed(test::START_MENU) && child.out >= 0 &&
               std::chrono::steady_clock::now() < limit) {
            child.collect(50ms);
        }
        return printed(test::START_MENU);
    }
    void after(std::chrono::milliseconds wait, const std::string& keys) {
        child.collect(wait);
        child.send(keys);
    }
    // Enter, then the end of the run: at most 20 s.
    void enter() {
        child.send("\r");
        child.finish(20s);
        EXPECT_FALSE(child.result.timed_out) << "anc did not end after Enter";
        EXPECT_EQ(child.result.status, 0) << child.result.err_text;
    }
    bool printed(const std::string& text) const {
        return child.result.out_text.find(text) != std::string::npos;
    }
    // A run with the monitor at `volume` (as pactl takes it) and noise of `noise_rms` (16-bit
    // steps on each channel, none at 0) played into the sink from before the start: aligned,
    // and the equalizer's one line says `why`.
    void equalizer_stays_off(const char* volume, double noise_rms, const char* why) {
        TempDir dir;
        ASSERT_EQ(std::system(
                      (std::string("pactl set-source-volume anc_sink.monitor ") + volume).c_str()),
                  0);
        Child noise;
        if (noise_rms > 0.0) {
            // 30 s of seeded Gaussian noise, stereo.
            const std::string raw = dir.file("noise.raw");
            std::ofstream file(raw, std::ios::binary);
            std::mt19937 random(5);
            std::normal_distribution<double> gauss(0.0, noise_rms);
            for (int i = 0; i < 2 * 8000 * 30; ++i) {
                const auto v =
                    static_cast<std::int16_t>(std::clamp(gauss(random), -32768.0, 32767.0));
                file.write(reinterpret_cast<const char*>(&v), sizeof v);
            }
            file.close();
            ASSERT_TRUE(noise.start("/usr/bin/pacat",
                                    {"--playback", "--raw", "--format=s16le", "--rate=8000",
                                     "--channels=2", "--device=anc_sink", raw}));
            std::this_thread::sleep_for(500ms);
        }
        start({});
        child.collect(5000ms);
        after(0ms, "x");
        child.collect(500ms);
        enter();
        if (noise_rms > 0.0) {
            noise.stop(SIGTERM, 5s);
        }
        EXPECT_TRUE(printed(test::FREQ_UP_250)) << child.result.out_text;
        const std::string& err = child.result.err_text;
        EXPECT_NE(err.find("frames of silence first: loop delay 8000 frames"), std::string::npos)
            << err;
        EXPECT_NE(err.find(std::string("alsa keeper: ") + why), std::string::npos)
            << err << noise.result.err_text;
        EXPECT_EQ(err.find("alsa keeper:   50- 200 Hz"), std::string::npos) << err; // one line
    }

    Child child;
};

TEST_F(AlsaFailing, WithoutACaptureDeviceKeysAndEnterStillWork) {
    TempDir dir;
    start({"ALSA_CONFIG_PATH=" + write_config(dir, "pulse", "no_such_capture")});
    after(500ms, "x");
    after(300ms, "j");
    child.collect(500ms);
    enter();
    EXPECT_TRUE(printed(test::FREQ_UP_250)) << child.result.out_text;
    EXPECT_TRUE(printed("ANC is fixed.\n")) << child.result.out_text;
    EXPECT_FALSE(stats_of(child.result.err_text, "capture").found) << child.result.err_text;
    EXPECT_TRUE(stats_of(child.result.err_text, "playback").found) << child.result.err_text;
}

TEST_F(AlsaFailing, WithoutAPlaybackDeviceBlocksAreStillProcessed) {
    TempDir dir;
    start({"ALSA_CONFIG_PATH=" + write_config(dir, "no_such_playback", "pulse")});
    after(1000ms, "j");
    child.collect(1500ms);
    enter();
    EXPECT_TRUE(printed("ANC is fixed.\n")) << child.result.out_text;
    // 2.5 s of capture, more than its ring of 40 blocks holds, and not a sample dropped: every
    // block was processed and recycled.
    const DeviceStats capture = stats_of(child.result.err_text, "capture");
    EXPECT_TRUE(capture.found) << child.result.err_text;
    EXPECT_EQ(capture.dropped, 0u) << child.result.err_text;
    EXPECT_FALSE(stats_of(child.result.err_text, "playback").found) << child.result.err_text;
}

// A capture that hears nothing of the playback (the server's silent source): the probe is not
// heard, the streams run unaligned, the statistics say so with the figures, and the run goes on.
TEST_F(AlsaFailing, AProbeNotHeardLeavesTheLoopUnalignedAndTheStatisticsSaySo) {
    TempDir dir;
    const std::string config = dir.file("asound.conf");
    std::ofstream(config) << "pcm.pulse { type pulse }\n"
                          << "pcm.silence { type pulse device \"anc_silence\" }\n"
                          << "pcm.!default { type asym playback.pcm \"pulse\" capture.pcm "
                             "\"silence\" }\n";
    start({"ALSA_CONFIG_PATH=" + config});
    child.collect(3500ms);
    after(0ms, "x");
    child.collect(500ms);
    enter();
    EXPECT_TRUE(printed(test::FREQ_UP_250)) << child.result.out_text;
    EXPECT_NE(child.result.err_text.find("alsa alignment: not aligned: the probe was not heard "
                                         "clearly (largest tap 0.0 steps, 0.0 dB above the noise; "
                                         "2 steps and 20 dB needed)\nalsa keeper: equalizer off: "
                                         "the loop was not aligned\n"),
              std::string::npos)
        << child.result.err_text;
    // Capture began once the probe had been listened for, and every block was taken.
    const DeviceStats capture = stats_of(child.result.err_text, "capture");
    ASSERT_TRUE(capture.found) << child.result.err_text;
    EXPECT_EQ(capture.dropped, 0u) << child.result.err_text;
}

// A capture that hears the playback too loud (the monitor's volume far up: every sample at full
// scale), and one that hears it in loud noise (another client playing noise into the sink from
// before the start): the loop is still made whole, the equalizer stays off, and the statistics
// say why in one line. The run goes on as without the equalizer.
TEST_F(AlsaFailing, AClippingCaptureLeavesTheEqualizerOffAndTheStatisticsSayWhy) {
    equalizer_stays_off("500%", 0.0, "equalizer off: the capture clipped");
}

TEST_F(AlsaFailing, AProbeInNoiseLeavesTheEqualizerOffAndTheStatisticsSayWhy) {
    equalizer_stays_off("100%", 424.0, "equalizer off: the probe was drowned in noise");
}

TEST_F(AlsaFailing, TheServerDyingMidRunLeavesTheKeysWorking) {
    start({});
    ASSERT_TRUE(started()) << child.result.out_text << child.result.err_text;
    child.collect(500ms); // the devices running a while
    const pid_t server = server_pid();
    ASSERT_GT(server, 0);
    ASSERT_EQ(kill(server, SIGKILL), 0); // capture and playback stop in the middle of the run
    after(500ms, "x");
    after(300ms, "{");
    child.collect(1500ms);
    enter();
    EXPECT_TRUE(printed(test::FREQ_UP_250)) << child.result.out_text;
    // Both devices were lost for the last 2.3 s of the run (18400 frames): the counts say so,
    // and each tried to open its PCM again (once a second), unless its thread was stuck in a
    // call into the pulse plugin (which can wait for ever on a server gone in the middle of it).
    for (const char* name : {"capture", "playback"}) {
        const DeviceStats s = stats_of(child.result.err_text, name);
        ASSERT_TRUE(s.found) << child.result.err_text;
        EXPECT_GE(s.undelivered, 12000u) << name << ": " << child.result.err_text;
        EXPECT_LE(s.undelivered, 96000u) << name << ": " << child.result.err_text; // 12 s
        EXPECT_TRUE(s.reopen_attempts >= 1 || s.stuck) << name << ": " << child.result.err_text;
    }
}

// A server that stops answering (stopped, not gone) leaves ALSA calls of the pulse plugin
// waiting for it without a timeout: the run must still end, and soon.
TEST_F(AlsaFailing, TheServerFreezingMidRunLeavesTheKeysWorkingAndTheRunEnding) {
    start({});
    ASSERT_TRUE(started()) << child.result.out_text << child.result.err_text;
    child.collect(500ms); // the devices running a while
    const pid_t server = server_pid();
    ASSERT_GT(server, 0);
    ASSERT_EQ(kill(server, SIGSTOP), 0);
    after(500ms, "x");
    child.collect(500ms);
    enter();
    kill(server, SIGCONT);
    EXPECT_TRUE(printed(test::FREQ_UP_250)) << child.result.out_text;
}

// A server that stopped answering before the start holds the opens: each is given up after a
// few seconds, with a line that says so, and an Enter typed meanwhile ends the run.
TEST_F(AlsaFailing, AServerFrozenBeforeTheStartIsSaidAndAnEarlyEnterEndsTheRun) {
    const pid_t server = server_pid();
    ASSERT_GT(server, 0);
    ASSERT_EQ(kill(server, SIGSTOP), 0);
    start({});
    child.collect(1000ms);
    enter();
    kill(server, SIGCONT);
    EXPECT_TRUE(printed(test::START_MENU)) << child.result.out_text;
    for (const char* direction : {"capture", "playback"}) {
        EXPECT_NE(child.result.err_text.find(std::string("alsa ") + direction +
                                             ": the sound system did not answer within 3 s: "
                                             "not opened\n"),
                  std::string::npos)
            << child.result.err_text;
    }
}

TEST_F(AlsaFailing, XrunsFromAStalledProgramAreRecoveredAndCounted) {
    start({});
    ASSERT_TRUE(started()) << child.result.out_text << child.result.err_text;
    child.collect(500ms); // the devices running a while
    // The whole process stops for 1.5 s: more than the devices' own buffers (200 ms of capture,
    // 200 ms of playback) hold.
    ASSERT_EQ(kill(child.pid, SIGSTOP), 0);
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(kill(child.pid, SIGCONT), 0);
    after(1500ms, "x");
    child.collect(1000ms);
    enter();
    EXPECT_TRUE(printed(test::FREQ_UP_250)) << child.result.out_text;
    const DeviceStats capture = stats_of(child.result.err_text, "capture");
    const DeviceStats playback = stats_of(child.result.err_text, "playback");
    ASSERT_TRUE(capture.found && playback.found) << child.result.err_text;
    EXPECT_GE(capture.xruns + playback.xruns, 1u) << child.result.err_text;
    std::printf("stalled 1.5 s: capture %u xruns, %llu frames dropped; playback %u xruns\n",
                capture.xruns, capture.dropped, playback.xruns);
}

} // namespace
} // namespace anc::reliability
