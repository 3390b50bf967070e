// anc-lab room as a program: bad options refused with one line and status 2 and nothing
// written, and the folders it writes, which --room-dir loads and anc-lab run runs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "io/path_files.h"
#include "room/room_generator.h"
#include "tests/lab/lab_files.h"
#include "tests/support/child_process.h"
#include "tests/support/wav_fixture.h"

namespace anc::lab {
namespace {

TEST(LabRoom, BadOptionsGetOneLineAndStatusTwoAndNothingWritten) {
    room::TempDir scratch, out;
    std::ofstream(scratch.file("plain")) << "x";
    const std::string o = " --out " + out.path.string();
    const std::string rows[] = {
        "room --size 4,5" + o,
        "room --size 4,5,2.7,3" + o,
        "room --size 4,x,2.7" + o,
        "room --size 1,5,2.7" + o,
        "room --size 4,5,31" + o,
        "room --rt60 0.05" + o,
        "room --rt60 1.5" + o,
        "room --rt60 abc" + o,
        "room --rt60 nan" + o,
        "room --noise-distance 0.01" + o,
        "room --noise-distance 3.5" + o,
        "room --anti-distance 0" + o,
        "room --anti-distance 0.1 --cup" + o,
        "room --desk 1.2" + o,
        "room --desk -0.1" + o,
        "room --cutoff 10" + o,
        "room --cutoff 2000" + o,
        "room --q 0.2" + o,
        "room --q 5" + o,
        "room --length 10" + o,
        "room --length 8002" + o,
        "room --length 1.5" + o,
        "room --gain 0" + o,
        "room --gain 1.5" + o,
        "room --cup=2" + o,
        "room --seed 3" + o,
        "room --size 3,3,2.7 --noise-distance 3" + o,               // the speaker outside the room
        "room --size 3,3,2.7 --anti-distance 2.5" + o,              // the same, the other speaker
        "room --noise-distance 0.3 --anti-distance 3 --gain 1" + o, // the tone would clip
        "room --out " + scratch.file("plain"),
    };
    for (const std::string& args : rows) {
        const reliability::ChildResult r = lab(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(r.out_text, "") << args;
        EXPECT_EQ(lines(r.err_text).size(), 1u) << args << ": " << r.err_text;
        EXPECT_EQ(r.err_text.rfind("anc-lab: ", 0), 0u) << args << ": " << r.err_text;
        EXPECT_NE(r.err_text.find("(see anc-lab room --help)"), std::string::npos) << r.err_text;
        EXPECT_TRUE(files_in(out.path.string()).empty()) << args;
    }
}

TEST(LabRoom, HelpListsTheOptions) {
    const reliability::ChildResult r = lab("room --help");
    EXPECT_EQ(r.status, 0);
    for (const char* option : {"--size", "--rt60", "--noise-distance", "--anti-distance", "--desk",
                               "--cutoff", "--q", "--length", "--gain", "--cup", "--out"}) {
        EXPECT_NE(r.out_text.find(option), std::string::npos) << option;
    }
}

TEST(LabRoom, WritesAFolderThatRoomDirLoadsAndRunRuns) {
    const struct {
        const char* args;
        double right_delay; // of the direct sound, samples
    } rows[] = {
        {"", 0.3 / 343.0 * 8000.0},
        {"--anti-distance 0.1 --rt60 0.2", 0.1 / 343.0 * 8000.0},
        {"--cup --length 2000", 0.02 / 343.0 * 8000.0},
        {"--size 6,8,3 --rt60 0.6 --noise-distance 1.1 --desk 0 --cutoff 150 --q 2 --gain 0.3",
         0.3 / 343.0 * 8000.0},
    };
    for (const auto& row : rows) {
        room::TempDir dir, run;
        const reliability::ChildResult made =
            lab(std::string("room ") + row.args + " --out " + dir.path.string());
        ASSERT_EQ(made.status, 0) << row.args << ": " << made.err_text;
        EXPECT_EQ(made.err_text, "");
        EXPECT_EQ(lines(made.out_text).size(), 1u) << made.out_text;
        EXPECT_EQ(files_in(dir.path.string()),
                  (std::set<std::string>{"room.txt", "left.wav", "right.wav"}));
        const std::string text = slurp(dir.file("room.txt"));
        EXPECT_NE(text.find("\nleft_start 0\nright_start 0\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nrt60 "), std::string::npos) << text;

        room::RoomSetup setup;
        ASSERT_EQ(room::load_room_dir(dir.path.string(), setup), "") << row.args;
        // The float files keep the taps to float precision (the zeros before the first tap left
        // out as they load); the direct sound where it belongs, counted from delay 0.
        const double peak_at = static_cast<double>(setup.right.main_delay());
        EXPECT_NEAR(peak_at, row.right_delay, 1.0) << row.args;
        EXPECT_NEAR(room::passband_gain(setup.right.taps),
                    std::string(row.args).find("--gain 0.3") != std::string::npos ? 0.3 : 0.4, 1e-4)
            << row.args;

        const reliability::ChildResult ran =
            lab("run --seconds 3 --room-dir " + dir.path.string() + " --out " + run.path.string());
        ASSERT_EQ(ran.status, 0) << row.args << ": " << ran.err_text;
        EXPECT_EQ(ran.out_text.rfind("final attenuation ", 0), 0u) << ran.out_text;
    }
}

TEST(LabRoom, TheSameOptionsWriteTheSameFiles) {
    room::TempDir a, b;
    ASSERT_EQ(lab("room --rt60 0.2 --length 1024 --out " + a.path.string()).status, 0);
    ASSERT_EQ(lab("room --rt60 0.2 --length 1024 --out " + b.path.string()).status, 0);
    for (const char* name : {"room.txt", "left.wav", "right.wav"}) {
        EXPECT_EQ(slurp(a.file(name)), slurp(b.file(name))) << name;
    }
}

} // namespace
} // namespace anc::lab
