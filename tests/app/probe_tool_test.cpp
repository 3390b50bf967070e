// anc-probe in the virtual room (anc-probe-room): the rooms it is run in found again (gains
// within 1 %, delays exact, also from a folder it wrote itself; within 5 % through noise and
// hum), a reverberant room's response kept as long as it needs, what it cannot trust (a clipped
// capture, a foreign copy of the probe) refused with its reason, its folder whole or absent, bad
// input refused before any device opens, and the plan of the probe.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "app/probe_run.h"
#include "io/path_files.h"
#include "platform/wave/fake_device.h"
#include "room/room_options.h"
#include "tests/support/child_process.h"
#include "tests/support/path_tone.h"
#include "tests/support/wav_fixture.h"

namespace anc {
namespace {

using test::at_tone;

std::set<std::string> files_in(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

reliability::ChildResult probe_room(std::vector<std::string> args) {
    return reliability::run_child(ANC_PROBE_ROOM, args, "", std::chrono::seconds(60));
}

// The last line: "--room gL,dL,gR,dR".
room::RoomPaths printed_room(const std::string& out) {
    const std::size_t at = out.rfind("--room ");
    room::RoomPaths paths{};
    EXPECT_NE(at, std::string::npos) << out;
    if (at != std::string::npos) {
        std::string text = out.substr(at + 7);
        text.erase(text.find('\n'));
        EXPECT_EQ(room::parse_paths(text, paths), "") << text;
    }
    return paths;
}

void expect_found(const room::RoomPaths& found, const room::RoomPaths& set,
                  const std::string& name) {
    EXPECT_NEAR(found.gain_left, set.gain_left, 0.01 * std::fabs(set.gain_left)) << name;
    EXPECT_NEAR(found.gain_right, set.gain_right, 0.01 * std::fabs(set.gain_right)) << name;
    EXPECT_EQ(found.delay_left, set.delay_left) << name;
    EXPECT_EQ(found.delay_right, set.delay_right) << name;
}

TEST(ProbePlan, EachSpeakerInTurnWithRoomForEveryDelay) {
    const ProbePlan plan = plan_probe(PROBE_SIGNAL);
    const std::vector<std::int16_t> probe = probe::probe_samples(PROBE_SIGNAL);
    const long length = static_cast<long>(probe.size());
    EXPECT_EQ(plan.at[0], 8000); // the first block the program writes
    // The left probe's last sample heard at the highest delay, with the window after it,
    // before the right one's recording starts at the lowest.
    EXPECT_GE(plan.at[1] + room::MIN_DELAY,
              plan.at[0] + length + room::MAX_DELAY + PROBE_LAGS_AFTER);
    EXPECT_GE(plan.capture_total, plan.at[1] + length + room::MAX_DELAY + PROBE_LAGS_AFTER);
    std::int16_t frame[2];
    for (const long p : {0L, plan.at[0] - 1, plan.at[0], plan.at[0] + length - 1,
                         plan.at[0] + length, plan.at[1], plan.at[1] + length}) {
        probe_frame(plan, probe, p, frame);
        const long l = p - plan.at[0], r = p - plan.at[1];
        EXPECT_EQ(frame[0], l >= 0 && l < length ? probe[static_cast<std::size_t>(l)] : 0) << p;
        EXPECT_EQ(frame[1], r >= 0 && r < length ? probe[static_cast<std::size_t>(r)] : 0) << p;
    }
}

// The probe's run on the recording fake, the test acting as the sound hardware: a block every
// millisecond, and once a pause (a sound server that restarted, a stream opened again). A
// capture that stalled is refused, for the loop may have changed in between.
TEST(RunProbe, ACaptureThatStalledIsRefused) {
    struct Case {
        const char* name;
        int pause_ms; // after a quarter of the capture
        const char* error;
    };
    const Case cases[] = {
        {"steady", 0, ""},
        {"stalled", 700, "the capture stalled for 0."},
    };
    for (const Case& c : cases) {
        wave::fake::reset();
        const ProbePlan plan = plan_probe(PROBE_SIGNAL);
        std::vector<std::int16_t> capture;
        std::string error;
        std::atomic<bool> done{false};
        std::thread program([&] {
            error = run_probe(plan, 30.0, capture);
            done = true;
        });
        const std::vector<std::int16_t> block(BLOCK_FRAMES, 0);
        std::int16_t played[BLOCK_FRAMES * 2];
        long fed = 0;
        bool paused = false;
        while (!done) {
            if (wave::fake::capture_running()) {
                fed += wave::fake::capture_samples(block.data(), BLOCK_FRAMES);
                wave::fake::play_frames(played, BLOCK_FRAMES);
            }
            if (!paused && c.pause_ms > 0 && fed >= plan.capture_total / 4) {
                paused = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        program.join();
        EXPECT_EQ(error.substr(0, std::string(c.error).size()), c.error) << c.name << ": " << error;
        EXPECT_EQ(error.empty(), std::string(c.error).empty()) << c.name << ": " << error;
    }
}

TEST(ProbeRoom, FindsTheRoomItRunsIn) {
    struct Case {
        std::vector<std::string> args;
        room::RoomPaths room;
    };
    const Case cases[] = {
        {{"--lock-step"}, room::DEFAULT_PATHS},
        {{"--lock-step", "--room", "0.5,-200,0.5,-200"}, {0.5, -200, 0.5, -200}},
        {{"--lock-step", "--room", "0.3,-7800,-0.45,8000"}, {0.3, -7800, -0.45, 8000}},
        {{"--lock-step", "--room", "-0.7071,171,0.25,4000", "--noise", "30,4"},
         {-0.7071, 171, 0.25, 4000}},
        {{"--room", "0.6,13,0.2,-3"}, {0.6, 13, 0.2, -3}}, // on the real-time clock
    };
    for (const Case& c : cases) {
        room::TempDir out;
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--out", out.path.string()});
        const reliability::ChildResult r = probe_room(args);
        const std::string name = c.args.size() > 2 ? c.args[2] : "default";
        ASSERT_EQ(r.status, 0) << name << ": " << r.err_text;
        EXPECT_EQ(r.err_text, "") << name;
        expect_found(printed_room(r.out_text), c.room, name);
        EXPECT_EQ(files_in(out.path.string()),
                  (std::set<std::string>{"room.txt", "left.wav", "right.wav", "probe.png"}))
            << name;

        // The folder is a room: its main taps where the room has its paths.
        room::RoomSetup setup;
        ASSERT_EQ(room::load_room_dir(out.path.string(), setup), "") << name;
        EXPECT_EQ(setup.left.main_delay(), c.room.delay_left) << name;
        EXPECT_EQ(setup.right.main_delay(), c.room.delay_right) << name;
    }
}

TEST(ProbeRoom, FindsAgainTheRoomOfItsOwnFolder) {
    // A room of impulse responses: a probe of a probe's folder gives the same figures.
    room::TempDir first, second;
    const reliability::ChildResult a =
        probe_room({"--lock-step", "--room", "0.35,40,-0.6,-120", "--out", first.path.string()});
    ASSERT_EQ(a.status, 0) << a.err_text;
    const reliability::ChildResult b = probe_room(
        {"--lock-step", "--room-dir", first.path.string(), "--out", second.path.string()});
    ASSERT_EQ(b.status, 0) << b.err_text;
    expect_found(printed_room(b.out_text), {0.35, 40, -0.6, -120}, "the probed room");
    EXPECT_EQ(printed_room(a.out_text).gain_left, printed_room(b.out_text).gain_left);
}

TEST(ProbeRoom, ASpeakerNotHeardLeavesNoFolder) {
    room::TempDir parent;
    const std::string out = parent.file("probe");
    const reliability::ChildResult r =
        probe_room({"--lock-step", "--room", "0,5,0.4,1", "--out", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out_text, "");
    EXPECT_EQ(r.err_text.rfind("anc-probe-room: the left speaker was not heard: ", 0), 0u)
        << r.err_text;
    // The room has no cable to connect and no volume to turn up.
    const std::string hint = " (is its path in the room silent, or the noise too loud?)\n";
    EXPECT_TRUE(r.err_text.size() > hint.size() &&
                r.err_text.compare(r.err_text.size() - hint.size(), hint.size(), hint) == 0)
        << r.err_text;
    EXPECT_TRUE(!std::filesystem::exists(out) || files_in(out).empty());
}

// A mono 16-bit file for --ambient: `samples` from index `at`, silence elsewhere, long
// enough to be heard once over the whole probe.
std::string ambient_file(const room::TempDir& dir, const std::vector<double>& samples, long at) {
    std::vector<std::int16_t> pcm(100000, 0);
    for (std::size_t i = 0; i < samples.size() && at + static_cast<long>(i) < 100000; ++i) {
        pcm[static_cast<std::size_t>(at) + i] = static_cast<std::int16_t>(std::lround(samples[i]));
    }
    const std::string path = dir.file("ambient.wav");
    EXPECT_EQ(room::write_test_wav(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, pcm), "");
    return path;
}

std::vector<double> hum(double amplitude, double hz) {
    std::vector<double> v(100000);
    for (std::size_t t = 0; t < v.size(); ++t) {
        v[t] = amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(t) / 8000.0);
    }
    return v;
}

// Through noise 25 dB below the probe, white or a hum, and through noise as loud as the probe
// (then within 10 %), the gains and delays of the room it runs in.
TEST(ProbeRoom, FindsTheRoomThroughNoiseAndHum) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        double hum; // amplitude of a 50 Hz ambient hum
        double error;
    };
    const Case cases[] = {
        {"white noise 25 dB below, seed 1", {"--noise", "56,1"}, 0.0, 0.05},
        {"white noise 25 dB below, seed 2", {"--noise", "56,2"}, 0.0, 0.05},
        {"white noise as loud as the probe", {"--noise", "1000,1"}, 0.0, 0.1},
        {"hum 25 dB below", {}, 79.0, 0.05},
        {"hum as loud as the probe", {}, 1000.0, 0.05},
    };
    for (const Case& c : cases) {
        room::TempDir out, scratch;
        std::vector<std::string> args = {"--lock-step", "--out", out.path.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (c.hum > 0.0) {
            args.insert(args.end(), {"--ambient", ambient_file(scratch, hum(c.hum, 50.0), 0)});
        }
        const reliability::ChildResult r = probe_room(args);
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err_text;
        const room::RoomPaths found = printed_room(r.out_text);
        EXPECT_NEAR(found.gain_left, 0.3, c.error * 0.3) << c.name;
        EXPECT_NEAR(found.gain_right, 0.4, c.error * 0.4) << c.name;
        EXPECT_EQ(found.delay_left, 7) << c.name;
        EXPECT_EQ(found.delay_right, 1) << c.name;
    }
}

// "left  speaker: gain G, delay D samples (...), S dB above the noise": S.
double left_snr_db(const std::string& out) {
    const std::size_t end = out.find(" dB above the noise");
    const std::size_t at = out.rfind(", ", end);
    EXPECT_NE(end, std::string::npos) << out;
    return end == std::string::npos ? NAN : std::stod(out.substr(at + 2, end - at - 2));
}

// A longer probe hears less noise: through white noise 10 dB below the probe, four times the
// steady periods give a tap's noise 6 dB lower, in what it reports and in the response's error
// against the room's single tap, and room.txt says how many periods were averaged.
TEST(ProbeRoom, MoreSteadyPeriodsLowerTheNoiseOfTheTaps) {
    struct Case {
        const char* periods;
        double snr_db = 0.0;
        double error_db = 0.0; // the RMS of the left response's error, per tap
    };
    Case cases[] = {{"1"}, {"4"}, {"16"}};
    for (Case& c : cases) {
        room::TempDir out;
        const reliability::ChildResult r =
            probe_room({"--lock-step", "--noise", "300,1", "--periods", c.periods, "--out",
                        out.path.string()});
        ASSERT_EQ(r.status, 0) << c.periods << ": " << r.err_text;
        c.snr_db = left_snr_db(r.out_text);
        room::RoomSetup setup;
        ASSERT_EQ(room::load_room_dir(out.path.string(), setup), "") << c.periods;
        double squares = 0.0;
        for (std::size_t k = 0; k < setup.left.taps.size(); ++k) {
            const bool main =
                setup.left.start + static_cast<int>(k) == room::DEFAULT_PATHS.delay_left;
            const double error = setup.left.taps[k] - (main ? room::DEFAULT_PATHS.gain_left : 0.0);
            squares += error * error;
        }
        c.error_db = 10.0 * std::log10(squares / static_cast<double>(setup.left.taps.size()));
        std::ifstream room_txt(out.file("room.txt"));
        const std::string text{std::istreambuf_iterator<char>(room_txt), {}};
        EXPECT_NE(text.find("\nsteady_periods " + std::string(c.periods) + "\n"), std::string::npos)
            << text;
    }
    for (std::size_t i = 1; i < std::size(cases); ++i) {
        EXPECT_NEAR(cases[i].snr_db - cases[i - 1].snr_db, 6.0, 1.0) << cases[i].periods;
        EXPECT_NEAR(cases[i - 1].error_db - cases[i].error_db, 6.0, 1.5) << cases[i].periods;
    }
}

// What it cannot trust it does not write: one line with the reason, status 1, no folder.
TEST(ProbeRoom, RefusesACaptureItCannotTrust) {
    const std::vector<std::int16_t> probe = probe::probe_samples(PROBE_SIGNAL);
    // Another anc-probe's left probe, heard through the same path (0.3), louder (1) and
    // quieter (0.15).
    std::vector<double> same, louder, quieter;
    for (const std::int16_t v : probe) {
        same.push_back(0.3 * v);
        louder.push_back(v);
        quieter.push_back(0.15 * v);
    }
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const std::vector<double>* ambient; // heard from the left probe's arrival 0.3 s on
        const char* reason;
    };
    const Case cases[] = {
        {"clipping",
         {"--room", "10,0,10,0", "--amplitude", "32767"},
         nullptr,
         "anc-probe-room: the left speaker clipped the capture"},
        {"a second probe as loud",
         {},
         &same,
         "anc-probe-room: the left speaker was not heard: the probe correlates "},
        {"a second probe louder",
         {},
         &louder,
         "anc-probe-room: the left speaker was not heard: the probe correlates "},
        {"a second probe quieter",
         {},
         &quieter,
         "anc-probe-room: the left speaker was not heard: the probe correlates "},
    };
    for (const Case& c : cases) {
        room::TempDir parent, scratch;
        const std::string out = parent.file("probe");
        std::vector<std::string> args = {"--lock-step", "--out", out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (c.ambient != nullptr) {
            args.insert(args.end(), {"--ambient", ambient_file(scratch, *c.ambient, 8007 + 2400)});
        }
        const reliability::ChildResult r = probe_room(args);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out_text, "") << c.name;
        EXPECT_EQ(r.err_text.rfind(c.reason, 0), 0u) << c.name << ": " << r.err_text;
        EXPECT_EQ(std::count(r.err_text.begin(), r.err_text.end(), '\n'), 1) << r.err_text;
        EXPECT_TRUE(!std::filesystem::exists(out) || files_in(out).empty()) << c.name;
    }
}

// A room's response: the direct sound at tap 0, then a diffuse tail decaying by 60 dB in rt60
// seconds with tail_energy times the direct sound's energy.
std::vector<double> reverberant(double gain, double rt60, double tail_energy, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> tap(0.0, 1.0);
    std::vector<double> h(6000, 0.0);
    double energy = 0.0;
    for (std::size_t k = 1; k < h.size(); ++k) {
        h[k] = tap(random) * std::pow(10.0, -3.0 * static_cast<double>(k) / (rt60 * 8000.0));
        energy += h[k] * h[k];
    }
    for (double& v : h) {
        v *= std::sqrt(tail_energy * gain * gain / energy);
    }
    h[0] = gain;
    return h;
}

// In a reverberant room the response is kept as long as it needs: its phase at every tone where
// it is not weak (|H| >= 0.1) within 2 degrees without noise and 10 degrees through noise 30 dB
// below the probe; no fraction of a sample is given for its delay; a response longer than the
// window is said to be cut.
TEST(ProbeRoom, KeepsAsMuchOfAReverberantResponseAsTheRoomNeeds) {
    struct Case {
        const char* name;
        double rt60;
        const char* noise;
        double max_deg;
        bool cut;    // the response is longer than the window
        double tail; // the left tail's energy over the direct sound's (the right's half)
    };
    const Case cases[] = {
        {"RT60 0.3 s", 0.3, "0", 2.0, false, 1.0},
        {"RT60 0.5 s", 0.5, "0", 2.0, false, 1.0},
        {"RT60 0.3 s, noise", 0.3, "30,3", 10.0, false, 1.0},
        {"RT60 0.5 s, noise", 0.5, "30,3", 10.0, false, 1.0},
        {"RT60 1 s", 1.0, "0", 180.0, true, 0.5},
    };
    for (const Case& c : cases) {
        room::TempDir scratch, out;
        const std::vector<double> left = reverberant(0.3, c.rt60, c.tail, 1);
        const std::vector<double> right = reverberant(0.4, c.rt60, c.tail / 2.0, 2);
        const std::string files = scratch.file("l.wav") + "," + scratch.file("r.wav");
        ASSERT_EQ(room::write_test_real_wav(scratch.file("l.wav"), left.data(), 6000), "");
        ASSERT_EQ(room::write_test_real_wav(scratch.file("r.wav"), right.data(), 6000), "");
        const reliability::ChildResult r = probe_room(
            {"--lock-step", "--room-ir", files, "--noise", c.noise, "--out", out.path.string()});
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err_text;
        EXPECT_EQ(r.out_text.find("; its response cut at 4033 taps, ") != std::string::npos, c.cut)
            << r.out_text;
        // A reverberant response's phase is no delay's line: no fraction of a sample is given.
        EXPECT_EQ(std::count(r.out_text.begin(), r.out_text.end(), '('), 2) << r.out_text;
        EXPECT_NE(r.out_text.find(", delay 0 samples (the loop 8000), "), std::string::npos)
            << r.out_text;
        room::RoomSetup probed;
        ASSERT_EQ(room::load_room_dir(out.path.string(), probed), "") << c.name;
        const room::PathResponse truth[2] = {{0, left}, {0, right}};
        const room::PathResponse* found[2] = {&probed.left, &probed.right};
        for (int s = 0; s < 2; ++s) {
            double worst = 0.0;
            for (double f = 50.0; f <= 3950.0; f += 50.0) {
                const std::complex<double> h = at_tone(truth[s], f);
                if (std::abs(h) >= 0.1) {
                    worst = std::max(worst, std::fabs(std::arg(at_tone(*found[s], f) / h)) * 180.0 /
                                                std::numbers::pi);
                }
            }
            EXPECT_LT(worst, c.max_deg) << c.name << (s == 0 ? ", left" : ", right");
        }
    }
}

TEST(ProbeRoom, ItsDefaultFolderIsNoSourceFolder) {
    // Run at the top of the checkout, the default folder must not be the probe's sources.
    room::TempDir top;
    std::filesystem::create_directory(top.file("probe"));
    std::ofstream(top.file("probe/loop_probe.cpp")) << "// the sources\n";
    const reliability::ChildResult r = reliability::run_child(
        "/bin/sh",
        {"-c", "cd \"$1\" && exec \"$2\" --lock-step", "sh", top.path.string(), ANC_PROBE_ROOM}, "",
        std::chrono::seconds(60));
    ASSERT_EQ(r.status, 0) << r.err_text;
    EXPECT_EQ(files_in(top.file("probe")), std::set<std::string>{"loop_probe.cpp"});
    EXPECT_EQ(files_in(top.file("probed")),
              (std::set<std::string>{"left.wav", "probe.png", "right.wav", "room.txt"}));
}

TEST(ProbeRoom, BadInputGetsOneLineAndStatusTwoBeforeAnyWork) {
    room::TempDir scratch, out;
    const std::string file = scratch.file("plain");
    std::ofstream(file) << "x";
    const std::vector<std::string> rows[] = {
        {"--bogus"},
        {"extra"},
        {"--amplitude", "0"},
        {"--amplitude", "40000"},
        {"--amplitude", "x"},
        {"--periods", "0"},
        {"--periods", "33"},
        {"--periods", "-3"},
        {"--periods", "2.5"},
        {"--periods", ""},
        {"--room", "0.5,1,0.5"},
        {"--room", "0.5,1,0.5,8001"},
        {"--room", "0.5,1,0.5,1", "--room-dir", scratch.path.string()},
        {"--room-dir", scratch.path.string()},
        {"--noise", "-3"},
        {"--out", file},
    };
    for (std::vector<std::string> args : rows) {
        const std::string name = args[0] + (args.size() > 1 ? " " + args[1] : "");
        if (args[0] != "--out") {
            args.insert(args.end(), {"--out", out.path.string()});
        }
        const reliability::ChildResult r = probe_room(args);
        EXPECT_EQ(r.status, 2) << name;
        EXPECT_EQ(r.out_text, "") << name;
        EXPECT_EQ(std::count(r.err_text.begin(), r.err_text.end(), '\n'), 1) << r.err_text;
        EXPECT_EQ(r.err_text.rfind("anc-probe-room: ", 0), 0u) << r.err_text;
        EXPECT_TRUE(files_in(out.path.string()).empty()) << name;
    }
}

TEST(ProbeRoom, HelpAndVersion) {
    const reliability::ChildResult help = probe_room({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* option :
         {"--out", "--amplitude", "--periods", "--room", "--room-dir", "--lock-step"}) {
        EXPECT_NE(help.out_text.find(option), std::string::npos) << option;
    }
    EXPECT_NE(help.out_text.find("It runs the program's stream in the virtual room, plays"),
              std::string::npos)
        << help.out_text;
    EXPECT_EQ(help.out_text.find("on its devices"), std::string::npos) << help.out_text;
    const reliability::ChildResult version = probe_room({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out_text.rfind("anc-probe-room ", 0), 0u) << version.out_text;
}

} // namespace
} // namespace anc
