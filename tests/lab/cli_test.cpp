// anc-lab as a program: bad input refused with one line and status 2 before anything is
// written, the files of a run, plot on a run's recording, and sweeps that agree with single
// runs and do not depend on the number of jobs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "room/wav_file.h"
#include "tests/lab/lab_files.h"
#include "tests/reliability/child_process.h"
#include "tests/room/wav_fixture.h"

namespace anc::lab {
namespace {

// Runs anc-lab with the arguments (separated by blanks), bounded in time.
reliability::ChildResult lab(const std::string& args) {
    std::vector<std::string> words;
    std::istringstream in(args);
    for (std::string word; in >> word;)
        words.push_back(word);
    return reliability::run_child(ANC_LAB, words, "", std::chrono::seconds(120));
}

std::set<std::string> files_in(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

TEST(LabProgram, BadInputGetsOneLineAndStatusTwoBeforeAnyWork) {
    room::TempDir scratch, out;
    std::ofstream(scratch.file("notwav.wav")) << "not a sound file";
    const std::string o = " --out " + out.path.string();
    const std::string rows[] = {
        "",
        "frobnicate",
        "run --bogus" + o,
        "run --room 1,2,3" + o,
        "run --room 0.5,7,0.5,9000" + o,
        "run --seconds 0" + o,
        "run --seconds -1" + o,
        "run --seconds abc" + o,
        "run --seconds 3601" + o,
        "run --blocks 0" + o,
        "run --seconds 5 --blocks 3" + o,
        "run --noise abc" + o,
        "run --noise 10 --ambient " + scratch.file("notwav.wav") + o,
        "run --ambient " + scratch.file("notwav.wav") + o,
        "run --ambient " + scratch.file("missing.wav") + o,
        "run --key x" + o,
        "run --key 3:{nope}" + o,
        "run --blocks 10 --key 10:x" + o,
        "run --keys-file " + scratch.file("missing") + o,
        "run --out " + scratch.file("missing"),
        "sweep --freq 75" + o,
        "sweep --freq 4000" + o,
        "sweep --freq 100:50:50" + o,
        "sweep --freq 100,,200" + o,
        "sweep --step-keys 1.5" + o,
        "sweep --direction up" + o,
        "sweep --right-delay 9000" + o,
        "sweep --right-delay -1" + o,
        "sweep --axes freq,freq" + o,
        "sweep --axes freq" + o,
        "sweep --jobs 0" + o,
        "plot",
        "plot " + scratch.file("missing"),
        "plot " + out.path.string() + " --room 1",
    };
    for (const std::string& args : rows) {
        const reliability::ChildResult r = lab(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(r.out_text, "") << args;
        EXPECT_EQ(lines(r.err_text).size(), 1u) << args << ": " << r.err_text;
        EXPECT_EQ(r.err_text.rfind("anc-lab: ", 0), 0u) << args << ": " << r.err_text;
        EXPECT_TRUE(files_in(out.path.string()).empty()) << args;
    }
}

TEST(LabProgram, HelpIsNoError) {
    for (const char* args : {"--help", "run --help", "sweep --help", "plot --help"}) {
        const reliability::ChildResult r = lab(args);
        EXPECT_EQ(r.status, 0) << args;
        EXPECT_NE(r.out_text.find("--"), std::string::npos) << args;
    }
    EXPECT_NE(lab("run --help").out_text.find("--keys-file"), std::string::npos);
}

TEST(LabProgram, RunWritesItsFilesAndOneSummaryLine) {
    room::TempDir scratch, out;
    std::ofstream(scratch.file("keys")) << "# raise the tone, then stop\n40 x\n80 {enter}\n";
    const reliability::ChildResult r =
        lab("run --seconds 3 --keys-file " + scratch.file("keys") + " --out " + out.path.string());
    ASSERT_EQ(r.status, 0) << r.err_text;
    EXPECT_EQ(r.err_text, "");
    ASSERT_EQ(lines(r.out_text).size(), 1u);
    EXPECT_EQ(r.out_text.rfind("final attenuation ", 0), 0u) << r.out_text;
    EXPECT_EQ(files_in(out.path.string()),
              (std::set<std::string>{"playback.wav", "mic.wav", "trace.csv", "console.txt",
                                     "convergence.png"}));

    std::vector<std::int16_t> playback, mic;
    EXPECT_EQ(room::read_wav(out.file("playback.wav"), 2, playback), "");
    EXPECT_EQ(room::read_wav(out.file("mic.wav"), 1, mic), "");
    EXPECT_EQ(playback.size(), (40u + 80u) * 200u * 2u); // the primed blocks and 80 processed
    EXPECT_EQ(mic.size(), 80u * 200u);

    const std::string trace = slurp(out.file("trace.csv"));
    const std::vector<std::string> rows = lines(trace);
    ASSERT_EQ(rows.size(), 81u);
    EXPECT_EQ(rows[0],
              "time_s,level_db,guard_firings,step_size,noise_freq_hz,anti_noise,adaptation");
    EXPECT_EQ(rows[1], "0.000,,0,1e-05,200,on,on");
    EXPECT_EQ(rows[41].substr(0, 6), "1.000,");
    EXPECT_NE(rows[41].find(",0,1e-05,250,on,on"), std::string::npos) << rows[41];

    const std::string menu = "\n\n[z] Noise Freq Down, [x] Noise Freq Up\n"
                             "[n] Step-Size  Down, [m] Step-Size  Up\n"
                             "[j] ANC Update <=> Fix\n"
                             "[space] ANC on/off\n"
                             "[Enter] Stop\n\n";
    EXPECT_EQ(slurp(out.file("console.txt")), menu + "Ferquency =   250[Hz]\n" + menu);
    EXPECT_EQ(slurp(out.file("convergence.png")).substr(1, 3), "PNG");
}

TEST(LabProgram, PlotOfARunsRecordingGivesTheRunsLevels) {
    room::TempDir out;
    const reliability::ChildResult run = lab(
        "run --seconds 4 --room 0.4,5,0.6,2 --key 60:xx --key 100:z --out " + out.path.string());
    ASSERT_EQ(run.status, 0) << run.err_text;
    const std::string run_trace = slurp(out.file("trace.csv"));
    std::filesystem::remove(out.file("trace.csv"));
    std::filesystem::remove(out.file("convergence.png"));

    const reliability::ChildResult plot = lab("plot " + out.path.string() + " --room 0.4,5,0.6,2");
    ASSERT_EQ(plot.status, 0) << plot.err_text;
    const std::string plot_trace = slurp(out.file("trace.csv"));
    EXPECT_EQ(csv_column(plot_trace, 0), csv_column(run_trace, 0));
    EXPECT_EQ(csv_column(plot_trace, 1), csv_column(run_trace, 1));
    EXPECT_EQ(csv_column(plot_trace, 4), csv_column(run_trace, 4)); // the frequencies found
    EXPECT_TRUE(files_in(out.path.string()).count("convergence.png"));
}

TEST(LabProgram, SweepDoesNotDependOnJobsAndMatchesSingleRuns) {
    room::TempDir scratch, one, many;
    const std::string grid = "sweep --room 0.4,3,0.5,1 --freq 150:250:50 --step-keys -1,2 "
                             "--direction normal,reverse --right-delay 1,40 --seconds 2";
    const reliability::ChildResult a = lab(grid + " --jobs 1 --out " + one.path.string());
    const reliability::ChildResult b = lab(grid + " --jobs 5 --out " + many.path.string());
    ASSERT_EQ(a.status, 0) << a.err_text;
    ASSERT_EQ(b.status, 0) << b.err_text;
    EXPECT_EQ(a.err_text, ""); // no progress bar when standard error is no terminal
    const std::string csv = slurp(one.file("sweep.csv"));
    EXPECT_EQ(csv, slurp(many.file("sweep.csv")));
    EXPECT_EQ(files_in(many.path.string()), (std::set<std::string>{"sweep.csv", "sweep.png"}));
    const std::vector<std::string> rows = lines(csv);
    ASSERT_EQ(rows.size(), 1u + 3 * 2 * 2 * 2);
    EXPECT_EQ(rows[0], "freq_hz,step_keys,direction,right_delay,step_size,final_db,time_to_minus20_"
                       "s,guard_firings");

    // Two rows against the single runs with the same keys before block 0.
    struct Row {
        std::size_t row;
        const char* room;
        const char* keys;
    } checks[] = {{1, "0.4,3,0.5,1", "zm"}, {24, "0.4,3,0.5,40", "xnnr"}};
    for (const Row& check : checks) {
        const reliability::ChildResult single =
            lab(std::string("run --seconds 2 --room ") + check.room + " --key 0:" + check.keys +
                " --out " + scratch.path.string());
        ASSERT_EQ(single.status, 0) << single.err_text;
        std::string cells[8];
        std::istringstream row(rows[check.row]);
        for (std::string& cell : cells)
            std::getline(row, cell, ',');
        const std::string time_20 = cells[6].empty() ? "never" : cells[6] + " s";
        EXPECT_EQ(single.out_text.rfind("final attenuation " + cells[5] + " dB, ", 0), 0u)
            << rows[check.row] << " vs " << single.out_text;
        EXPECT_NE(single.out_text.find(", -20 dB at " + time_20 + ", "), std::string::npos)
            << rows[check.row] << " vs " << single.out_text;
        const std::string guard = ", guard firings " + cells[7] + "\n";
        EXPECT_TRUE(single.out_text.size() > guard.size() &&
                    single.out_text.compare(single.out_text.size() - guard.size(), guard.size(),
                                            guard) == 0)
            << rows[check.row];
    }
}

} // namespace
} // namespace anc::lab
