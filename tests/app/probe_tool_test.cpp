// anc-probe in the virtual room (anc-probe-room): the rooms it is run in found again (gains
// within 1 %, delays exact, also from a folder it wrote itself), its folder whole or absent,
// bad input refused before any device opens, and the plan of the probe.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "app/probe_run.h"
#include "room/path_files.h"
#include "room/room_options.h"
#include "tests/support/child_process.h"
#include "tests/support/wav_fixture.h"

namespace anc {
namespace {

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
    EXPECT_GE(plan.at[1] + room::MIN_DELAY, plan.at[0] + length + room::MAX_DELAY + TAPS_AFTER);
    EXPECT_GE(plan.capture_total, plan.at[1] + length + room::MAX_DELAY + TAPS_AFTER);
    std::int16_t frame[2];
    for (const long p : {0L, plan.at[0] - 1, plan.at[0], plan.at[0] + length - 1,
                         plan.at[0] + length, plan.at[1], plan.at[1] + length}) {
        probe_frame(plan, probe, p, frame);
        const long l = p - plan.at[0], r = p - plan.at[1];
        EXPECT_EQ(frame[0], l >= 0 && l < length ? probe[static_cast<std::size_t>(l)] : 0) << p;
        EXPECT_EQ(frame[1], r >= 0 && r < length ? probe[static_cast<std::size_t>(r)] : 0) << p;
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
    for (const char* option : {"--out", "--amplitude", "--room", "--room-dir", "--lock-step"}) {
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
