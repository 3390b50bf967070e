// anc-room as a whole: its options, lock-step runs driven by keys from a pipe (determinism,
// the core re-run offline over the recording, the closed loop cancelling the tone), and a
// real-time run in a pseudo-terminal under tmux.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/constants.h"
#include "dsp/block_processor.h"
#include "dsp/fxlms_processor.h"
#include "tests/support/child_process.h"
#include "tests/support/wav_fixture.h"

namespace anc::room {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using reliability::ChildResult;

ChildResult run(const std::vector<std::string>& args) {
    return reliability::run_child(ANC_ROOM, args);
}

TEST(AncRoomOptions, AWrongOptionGetsOneLineAndStatus2BeforeAnyDeviceOpens) {
    TempDir dir;
    std::ofstream(dir.file("plain")) << "x";
    struct Case {
        std::vector<std::string> args;
        std::string error; // the whole of standard error, or its start when ending in "..."
    };
    const Case cases[] = {
        {{"--room", "1,2,3"},
         "anc-room: --room wants gL,dL,gR,dR (four values), got '1,2,3' (see anc-room --help)\n"},
        {{"--room", "0.3,0,0.6,9000"},
         "anc-room: --room: the right delay must be a whole number of samples from -7800 to "
         "8000, got '9000' (see anc-room --help)\n"},
        {{"--noise", "-5"},
         "anc-room: --noise: the RMS must be a number from 0 to 32767, got "
         "'-5' (see anc-room --help)\n"},
        {{"--ambient", dir.file("missing.wav")},
         "anc-room: --ambient: " + dir.file("missing.wav") + ": cannot be read as a sound file..."},
        {{"--record", dir.file("plain")},
         "anc-room: --record: " + dir.file("plain") +
             ": exists and is not a folder (see anc-room --help)\n"},
        {{"--ambient", "a.wav", "--noise", "3"}, "anc-room: ..."},
        {{"--bogus"}, "anc-room: ..."},
        {{"extra"}, "anc-room: ..."},
        {{"--room"}, "anc-room: ..."},
        {{"--room", "0.3,0,0.6,0", "--room", "0.3,0,0.6,0"}, "anc-room: ..."},
        {{"--lock-step=maybe"}, "anc-room: ..."},
        {{"--algorithm", "nlms"},
         "anc-room: --algorithm wants lms, fxlms or nfxlms, got 'nlms' (see anc-room --help)\n"},
        {{"--path-error", "60,1"},
         "anc-room: --path-error is for --algorithm fxlms (lms has no path estimate) (see anc-room "
         "--help)\n"},
        {{"--algorithm", "fxlms", "--path-error", "60"},
         "anc-room: --path-error wants DEG,SCALE (two values), got '60' (see anc-room --help)\n"},
        {{"--algorithm", "fxlms", "--path-error", "-200,1"},
         "anc-room: --path-error: DEG must be a number of degrees from -180 to 180, got "
         "'-200' (see anc-room --help)\n"},
        {{"--estimate-dir", dir.path.string()},
         "anc-room: --estimate-dir is for --algorithm fxlms (lms has no path estimate) (see "
         "anc-room --help)\n"},
        {{"--algorithm", "fxlms", "--estimate-dir", dir.file("none")},
         "anc-room: --estimate-dir: ..."},
        {{"--algorithm", "fxlms", "--path-error", "10,0"},
         "anc-room: --path-error: SCALE must be a number more than 0 and at most 10, got "
         "'0' (see anc-room --help)\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("--record");
        args.push_back(dir.path.string());
        if (c.args[0] == "--record") {
            args.resize(2);
        }
        const ChildResult child = run(args);
        std::string shown;
        for (const std::string& a : c.args) {
            shown += a + " ";
        }
        EXPECT_EQ(child.status, 2) << shown;
        EXPECT_EQ(child.out_text, "") << shown; // no menu: the program never started
        const std::size_t dots = c.error.rfind("...");
        if (dots != std::string::npos && dots + 3 == c.error.size()) {
            EXPECT_EQ(child.err_text.rfind(c.error.substr(0, dots), 0), 0u)
                << shown << ": " << child.err_text;
        } else {
            EXPECT_EQ(child.err_text, c.error) << shown;
        }
        EXPECT_EQ(std::count(child.err_text.begin(), child.err_text.end(), '\n'), 1) << shown;
    }
    // Nothing was written into the recording directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
}

TEST(AncRoomOptions, HelpListsTheOptions) {
    const ChildResult child = run({"--help"});
    EXPECT_EQ(child.status, 0);
    for (const char* option : {"--room", "--ambient", "--noise", "--lock-step", "--record",
                               "--algorithm", "--path-error", "--estimate-dir"}) {
        EXPECT_NE(child.out_text.find(option), std::string::npos) << option;
    }
    EXPECT_NE(child.out_text.find("0.3,7,0.4,1"), std::string::npos); // the default room
}

struct Recording {
    std::vector<std::int16_t> mic;      // mono
    std::vector<std::int16_t> playback; // stereo frames
};

// A lock-step run with --record: Enter is sent once the recording holds `seconds` of
// microphone samples.
Recording lock_step_run(const std::string& dir, const std::vector<std::string>& options,
                        double seconds) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {"--lock-step", "--record", dir});
    reliability::Child child;
    EXPECT_TRUE(child.start(ANC_ROOM, args));
    const std::uintmax_t want = 44 + static_cast<std::uintmax_t>(seconds * SAMPLE_RATE) * 2;
    const auto end = Clock::now() + 60s;
    std::error_code code;
    for (std::string part;
         Clock::now() < end && ((part = file_in_progress(dir, "mic.wav")).empty() ||
                                std::filesystem::file_size(part, code) < want || code);) {
        std::this_thread::sleep_for(5ms);
    }
    child.send("\r");
    child.finish(std::chrono::seconds(30));
    EXPECT_EQ(child.result.status, 0) << child.result.err_text;
    EXPECT_EQ(child.result.err_text, "");
    Recording r;
    SF_INFO info;
    r.mic = read_test_wav(dir + "/mic.wav", info);
    EXPECT_EQ(info.channels, 1);
    r.playback = read_test_wav(dir + "/playback.wav", info);
    EXPECT_EQ(info.channels, 2);
    EXPECT_GE(r.mic.size(), static_cast<std::size_t>(seconds * SAMPLE_RATE));
    return r;
}

// The end of the keys' input ends a lock-step run as Enter does: status 0, the recording
// whole under its final names (a run that spun on would grow its files without bound).
TEST(AncRoomLockStep, TheEndOfTheInputEndsTheRunAndKeepsTheRecording) {
    TempDir dir;
    const ChildResult child = run({"--lock-step", "--record", dir.path.string()});
    EXPECT_FALSE(child.timed_out);
    EXPECT_EQ(child.status, 0) << child.err_text;
    EXPECT_EQ(child.err_text, "");
    SF_INFO info;
    EXPECT_EQ(read_test_wav(dir.file("mic.wav"), info).size() % BLOCK_FRAMES, 0u);
    EXPECT_EQ(info.channels, 1);
    read_test_wav(dir.file("playback.wav"), info);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 2);
}

// Standard output closed: the menus must not land in a recording that took its number.
TEST(AncRoomLockStep, WithStandardOutputClosedTheRecordingHoldsOnlySound) {
    TempDir dir;
    const std::string command = "printf 'xxxx\\r' | setsid " + std::string(ANC_ROOM) +
                                " --lock-step --record " + dir.path.string() + " >&-";
    ASSERT_EQ(std::system(command.c_str()), 0);
    for (const char* name : {"playback.wav", "mic.wav"}) {
        SF_INFO info;
        const std::vector<std::int16_t> samples = read_test_wav(dir.file(name), info);
        // 44 bytes of header, then the samples and nothing else.
        EXPECT_EQ(std::filesystem::file_size(dir.file(name)), 44 + 2 * samples.size()) << name;
        std::ifstream in(dir.file(name), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(bytes.find("Noise Freq"), std::string::npos) << name;
    }
}

// The core run offline over a recorded microphone stream: what the program must have sent,
// block for block, with the initial settings (no keys but the final Enter).
struct Offline {
    std::vector<std::int16_t> playback; // the frames computed from mic blocks 0, 1, ...
    int guard_firings;
};

Offline rerun_core(const std::vector<std::int16_t>& mic) {
    auto processor = std::make_unique<BlockProcessor>();
    processor->reset();
    const ControlState state;
    Offline result;
    const std::size_t blocks = mic.size() / BLOCK_FRAMES;
    result.playback.resize(blocks * BLOCK_FRAMES * 2);
    for (std::size_t b = 0; b < blocks; ++b) {
        processor->process_block(&mic[b * BLOCK_FRAMES], &result.playback[b * BLOCK_FRAMES * 2],
                                 state);
    }
    result.guard_firings = static_cast<int>(processor->guard_firings());
    return result;
}

TEST(AncRoomLockStep, TwoRunsAreIdenticalAndThePlaybackIsTheCoreOverTheMicStream) {
    TempDir first, second;
    const std::vector<std::string> room = {"--room", "0.3,3,0.6,1", "--noise", "40,5"};
    const Recording a = lock_step_run(first.path.string(), room, 6.0);
    const Recording b = lock_step_run(second.path.string(), room, 4.0);
    const std::size_t mic = std::min(a.mic.size(), b.mic.size());
    const std::size_t play = std::min(a.playback.size(), b.playback.size());
    ASSERT_GE(mic, std::size_t{4 * SAMPLE_RATE});
    EXPECT_TRUE(std::equal(a.mic.begin(), a.mic.begin() + static_cast<long>(mic), b.mic.begin()));
    EXPECT_TRUE(std::equal(a.playback.begin(), a.playback.begin() + static_cast<long>(play),
                           b.playback.begin()));
    // The first second sounded is the primed silence; from then on, what is computed from
    // capture sample c sounds at stream index 8000 + c.
    for (std::size_t i = 0; i < 2 * SAMPLE_RATE; ++i) {
        ASSERT_EQ(a.playback[i], 0) << i;
    }
    const Offline offline = rerun_core(a.mic);
    const std::size_t frames = a.playback.size() / 2 - SAMPLE_RATE;
    ASSERT_GE(frames, std::size_t{4 * SAMPLE_RATE});
    ASSERT_LE(2 * frames, offline.playback.size());
    EXPECT_TRUE(std::equal(offline.playback.begin(), offline.playback.begin() + 2 * frames,
                           a.playback.begin() + 2 * SAMPLE_RATE));
}

// The tone's level at the microphone over one second starting at `second`, in dB relative
// to the level that the left path alone gives (the second second, before any anti-noise
// arrives: the anti-noise computed from the first captured second is silence).
double tone_level_db(const std::vector<std::int16_t>& mic, int second) {
    auto rms = [&](int s) {
        double sum = 0.0;
        for (int t = s * SAMPLE_RATE; t < (s + 1) * SAMPLE_RATE; ++t) {
            sum += double(mic[static_cast<std::size_t>(t)]) * mic[static_cast<std::size_t>(t)];
        }
        return std::sqrt(sum / SAMPLE_RATE);
    };
    return 20.0 * std::log10(std::max(rms(second), 1e-3) / rms(1));
}

TEST(AncRoomLockStep, TheClosedLoopCancelsTheToneInAConvergingRoom) {
    struct Case {
        std::vector<std::string> room;
    };
    const Case cases[] = {{{"--room", "0.3,0,0.6,0"}}, {{}}};
    for (const Case& c : cases) {
        TempDir dir;
        const Recording r = lock_step_run(dir.path.string(), c.room, 21.0);
        const std::string name = c.room.empty() ? "the default room" : c.room[1];
        std::printf("%s: tone at the microphone, dB per second:", name.c_str());
        for (int s = 1; s < 21; ++s) {
            std::printf(" %.1f", tone_level_db(r.mic, s));
        }
        std::printf("\n");
        // Seconds 11 to 12 and 19 to 20 of the run.
        EXPECT_LE(tone_level_db(r.mic, 11), -20.0) << name;
        EXPECT_LE(tone_level_db(r.mic, 19), -40.0) << name;
        EXPECT_EQ(rerun_core(r.mic).guard_firings, 0) << name;
    }
}

TEST(AncRoomLockStep, FilteredXLmsCancelsWhereTheProgramsLmsCannot) {
    // 90 degrees of loop phase at 200 Hz: the program's LMS stays near 0 dB there.
    TempDir dir;
    const Recording r =
        lock_step_run(dir.path.string(), {"--room", "0.3,7,0.4,10", "--algorithm", "fxlms"}, 17.0);
    // The playback is filtered-x LMS with the room's right path, over the microphone stream.
    auto fx = std::make_unique<FxLmsProcessor>(gain_delay_estimate(0.4, 10));
    const ControlState state;
    const std::size_t frames = r.playback.size() / 2 - SAMPLE_RATE;
    ASSERT_GE(frames, std::size_t{16 * SAMPLE_RATE});
    std::vector<std::int16_t> offline(frames * 2 + 2 * BLOCK_FRAMES);
    for (std::size_t b = 0; b * BLOCK_FRAMES < frames; ++b) {
        fx->process_block(&r.mic[b * BLOCK_FRAMES], &offline[b * BLOCK_FRAMES * 2], state);
    }
    EXPECT_TRUE(std::equal(offline.begin(), offline.begin() + 2 * static_cast<long>(frames),
                           r.playback.begin() + 2 * SAMPLE_RATE));
    EXPECT_EQ(fx->guard_firings(), 0u);
    EXPECT_LE(tone_level_db(r.mic, 16), -40.0); // seconds 16 to 17
}

// Goertzel: the power of one frequency in a stretch of the left channel.
double tone_power(const std::vector<std::int16_t>& frames, std::size_t first, std::size_t count,
                  double hz) {
    const double w = 2.0 * M_PI * hz / SAMPLE_RATE;
    double s1 = 0.0, s2 = 0.0;
    for (std::size_t i = first; i < first + count; ++i) {
        const double s = frames[2 * i] + 2.0 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2;
}

// Polls, at most `limit`, until the file has at least `bytes`.
bool wait_for_size(const std::string& path, std::uintmax_t bytes, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    std::error_code code;
    while (Clock::now() < end) {
        if (std::filesystem::exists(path, code) &&
            std::filesystem::file_size(path, code) >= bytes) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Polls, at most `limit`, until the recording in dir is being written; returns its file `name`.
std::string wait_for_recording(const std::string& dir, const std::string& name,
                               std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    std::string path;
    while ((path = file_in_progress(dir, name)).empty() && Clock::now() < end) {
        std::this_thread::sleep_for(20ms);
    }
    return path;
}

TEST(AncRoomRealTime, InAPseudoTerminalTheKeysChangeTheToneAndEnterEnds) {
    TempDir dir;
    const std::string server = "anc-room-test-" + std::to_string(getpid());
    const std::string tmux = "tmux -L " + server + " ";
    // The private tmux server goes away with the test, however it ends.
    struct KillServer {
        std::string command;
        ~KillServer() { std::system(command.c_str()); }
    } kill_server{tmux + "kill-server 2>/dev/null"};
    const std::string status = dir.file("status");
    const std::string command =
        std::string(ANC_ROOM) + " --record " + dir.path.string() + "; echo $? > " + status;
    ASSERT_EQ(std::system((tmux + "new-session -d -x 100 -y 50 '" + command + "'").c_str()), 0);
    const std::string part = wait_for_recording(dir.path.string(), "playback.wav", 20s);
    // 1.5 s sounded, then x (250 Hz); 2.5 s more, then Enter.
    const bool started = wait_for_size(part, 44 + 12000 * 4, 20s);
    EXPECT_TRUE(started);
    std::system((tmux + "send-keys x").c_str());
    const std::uintmax_t at_x = std::filesystem::file_size(part);
    EXPECT_TRUE(wait_for_size(part, at_x + 20000 * 4, 20s));
    std::system((tmux + "send-keys Enter").c_str());
    EXPECT_TRUE(wait_for_size(status, 2, 20s));
    std::ifstream in(status);
    int code = -1;
    in >> code;
    EXPECT_EQ(code, 0);
    SF_INFO info;
    const std::vector<std::int16_t> playback = read_test_wav(dir.file("playback.wav"), info);
    ASSERT_EQ(info.channels, 2);
    const std::size_t frames = playback.size() / 2;
    ASSERT_GE(frames, std::size_t{3 * SAMPLE_RATE});
    // 1.0 to 1.5 s: the tone the program started with, at 200 Hz and full amplitude on the left.
    const std::size_t half = SAMPLE_RATE / 2;
    EXPECT_GT(tone_power(playback, SAMPLE_RATE, half, 200.0),
              100.0 * tone_power(playback, SAMPLE_RATE, half, 250.0));
    std::int16_t peak = 0;
    for (std::size_t i = SAMPLE_RATE; i < SAMPLE_RATE + half; ++i) {
        peak = std::max(peak, playback[2 * i]);
    }
    EXPECT_EQ(peak, 26214);
    // The last half second: 250 Hz since x.
    EXPECT_GT(tone_power(playback, frames - half, half, 250.0),
              100.0 * tone_power(playback, frames - half, half, 200.0));
}

TEST(AncRoomRealTime, CtrlCDuringARecordingRestoresTheTerminalAndLeavesNoFilesInProgress) {
    TempDir dir, out;
    const std::string server = "anc-room-ctrl-c-" + std::to_string(getpid());
    const std::string tmux = "tmux -L " + server + " ";
    struct KillServer {
        std::string command;
        ~KillServer() { std::system(command.c_str()); }
    } kill_server{tmux + "kill-server 2>/dev/null"};
    // The shell ignores the interrupt itself (a trap, which the program does not inherit).
    std::ofstream(dir.file("run.sh"))
        << "trap : INT\nstty -g > " << dir.file("before") << "\n"
        << ANC_ROOM << " --record " << out.path.string() << "\necho $? > " << dir.file("status")
        << "\nstty -g > " << dir.file("after") << "\nexec sleep 60\n";
    ASSERT_EQ(std::system((tmux + "new-session -d -x 100 -y 50 'bash --norc --noprofile " +
                           dir.file("run.sh") + "'")
                              .c_str()),
              0);
    EXPECT_FALSE(wait_for_recording(out.path.string(), "mic.wav", 20s).empty());
    std::system((tmux + "send-keys C-c").c_str());
    EXPECT_TRUE(wait_for_size(dir.file("after"), 2, 20s));
    std::ifstream status(dir.file("status"));
    int code = -1;
    status >> code;
    EXPECT_EQ(code, 130);
    std::ifstream before(dir.file("before")), after(dir.file("after"));
    std::string settings_before, settings_after;
    before >> settings_before;
    after >> settings_after;
    EXPECT_EQ(settings_after, settings_before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.path), {}), 0);
}

TEST(AncRoomRealTime, AHangUpDuringARecordingLeavesNoFilesInProgress) {
    TempDir out;
    const std::string server = "anc-room-hang-up-" + std::to_string(getpid());
    const std::string tmux = "tmux -L " + server + " ";
    struct KillServer {
        std::string command;
        ~KillServer() { std::system(command.c_str()); }
    } kill_server{tmux + "kill-server 2>/dev/null"};
    ASSERT_EQ(std::system((tmux + "new-session -d -x 100 -y 50 '" + ANC_ROOM + " --record " +
                           out.path.string() + "'")
                              .c_str()),
              0);
    EXPECT_FALSE(wait_for_recording(out.path.string(), "mic.wav", 20s).empty());
    // The terminal goes away: the program gets SIGHUP.
    std::system((tmux + "kill-server").c_str());
    const auto end = Clock::now() + 20s;
    while (std::distance(std::filesystem::directory_iterator(out.path), {}) != 0 &&
           Clock::now() < end) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.path), {}), 0);
}

} // namespace
} // namespace anc::room
