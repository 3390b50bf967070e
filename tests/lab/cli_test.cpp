// anc-lab as a program: bad input refused with one line and status 2 before anything is
// written, the files of a run, plot on a run's recording, and sweeps that agree with single
// runs and do not depend on the number of jobs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "analysis/trace.h"
#include "io/wav_file.h"
#include "tests/lab/lab_files.h"
#include "tests/support/child_process.h"
#include "tests/support/console_texts.h"
#include "tests/support/wav_fixture.h"

namespace anc::lab {
namespace {

// The rows share one output folder that is looked at after each of them, so a row that leaves a
// file behind also fails the rows after it; in a failing run the first row named is the one to
// look at.
TEST(LabProgram, BadInputGetsOneLineAndStatusTwoBeforeAnyWork) {
    room::TempDir scratch, out;
    // Two kinds of bad file: notwav.wav exists but holds text, which tells a failed parse from a
    // missing file, and plain is a regular file given where --out wants a folder.
    std::ofstream(scratch.file("notwav.wav")) << "not a sound file";
    std::ofstream(scratch.file("plain")) << "x";
    const std::string o = " --out " + out.path.string();
    // A row is meant to hold one mistake, so that its refusal cannot come from another. Several
    // sit one step past a limit: keys at block 50 of a run whose blocks are 0 to 49, 3601 seconds
    // where an hour is accepted further down, shards 0 and 5 of 4. A right delay of -7801 would
    // leave 8000 - 7801 = 199 samples after the one-second ring, one short of a block of 200.
    const std::string rows[] = {
        "",
        "frobnicate",
        "run --bogus" + o,
        "run --room 1,2,3" + o,
        "run --room 0.5,7,0.5,9000" + o,
        "run --room 0.5,7,0.5,-7801" + o,
        "run --room-ir " + scratch.file("missing.wav") + "," + scratch.file("missing.wav") + o,
        "run --room-ir " + scratch.file("notwav.wav") + o,
        "run --room-dir " + scratch.path.string() + o,
        "run --room 0.5,7,0.5,9 --room-dir " + scratch.path.string() + o,
        "sweep --room-dir " + scratch.file("missing") + o,
        "plot " + out.path.string() + " --room-dir " + scratch.file("missing"),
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
        "run --blocks 50 --key 50:x" + o,
        "run --freq 510" + o,
        "run --freq 4000" + o,
        "run --freq 100,200" + o,
        "run --keys-file " + scratch.file("missing") + o,
        "run --out " + scratch.file("plain"),
        "sweep --freq 75" + o,
        "sweep --freq 4000" + o,
        "sweep --freq 100:50:50" + o,
        "sweep --freq 100,,200" + o,
        "sweep --step-keys 1.5" + o,
        "sweep --direction up" + o,
        "sweep --right-delay 9000" + o,
        "sweep --right-delay -7801" + o,
        "sweep --axes freq,freq" + o,
        "sweep --axes freq" + o,
        "sweep --jobs 0" + o,
        "advise --freq 75" + o,
        "advise --step-keys 1.5" + o,
        "advise --jobs 0" + o,
        "advise --direction normal" + o,
        "advise --room-dir " + scratch.file("missing") + o,
        "run --algorithm nlms" + o,
        "run --algorithm lms,fxlms" + o,
        "run --path-error 60,1" + o, // lms has no estimate
        "run --algorithm fxlms --path-error 60" + o,
        "run --algorithm fxlms --path-error 181,1" + o,
        "run --algorithm fxlms --path-error 60,0" + o,
        "run --algorithm fxlms --path-error 60,11" + o,
        "run --algorithm fxlms --path-error 60,x" + o,
        "sweep --algorithm lms,rls" + o,
        "sweep --algorithm lms --path-error 30,1" + o,
        "sweep --axes freq,algo" + o,
        "run --estimate-dir " + scratch.path.string() + o, // lms has no estimate
        "run --algorithm fxlms --estimate-dir " + scratch.file("missing") + o,
        "sweep --algorithm lms,fxlms --estimate-dir " + scratch.path.string() + o, // no room.txt
        "advise --algorithm fxlms,rls" + o,
        "sweep --algorithm lms,lms" + o, // each at most once: no twice the same rows
        "advise --algorithm fxlms,lms,fxlms" + o,
        "advise --algorithm lms --path-error 30,1" + o,
        "sweep --shard 0/4" + o,
        "sweep --shard 5/4" + o,
        "sweep --shard 3" + o,
        "sweep --shard 1/4x" + o,
        "sweep --shard 1/4 --merge " + scratch.path.string() + o,
        "sweep --merge " + scratch.path.string() + o, // no part there
        "sweep --merge " + scratch.file("missing") + o,
        "plot",
        "plot " + scratch.file("missing"),
        "plot " + out.path.string() + " --room 1",
    };
    for (const std::string& args : rows) {
        const reliability::ChildResult r = lab(args);
        EXPECT_EQ(r.status, 2) << args;
        // The message belongs on standard error alone, so a script that reads standard output
        // never takes a refusal for a result.
        EXPECT_EQ(r.out_text, "") << args;
        EXPECT_EQ(lines(r.err_text).size(), 1u) << args << ": " << r.err_text;
        // rfind with start position 0 can match at the front of the text and nowhere else, so
        // comparing it with 0 is a test for a prefix. The tests below use the same form.
        EXPECT_EQ(r.err_text.rfind("anc-lab: ", 0), 0u) << args << ": " << r.err_text;
        EXPECT_TRUE(files_in(out.path.string()).empty()) << args;
    }
}

// Help that was asked for goes to standard output with status 0, the opposite of the refusals
// above. The options looked for by name keep the help text in step with the commands that take
// them.
TEST(LabProgram, HelpIsNoError) {
    for (const char* args : {"--help", "run --help", "sweep --help", "plot --help"}) {
        const reliability::ChildResult r = lab(args);
        EXPECT_EQ(r.status, 0) << args;
        EXPECT_NE(r.out_text.find("--"), std::string::npos) << args;
    }
    EXPECT_NE(lab("run --help").out_text.find("--keys-file"), std::string::npos);
    for (const char* command : {"run --help", "sweep --help"}) {
        for (const char* option : {"--algorithm", "--path-error"}) {
            EXPECT_NE(lab(command).out_text.find(option), std::string::npos) << command << option;
        }
    }
}

TEST(LabProgram, RunWritesItsFilesAndOneSummaryLine) {
    room::TempDir scratch, out;
    // Each line gives a block and the keys pressed there; the line with # is a comment. Enter at
    // block 80 ends the run early: 3 seconds would be 3 * 40 = 120 blocks, but blocks 0 to 79 are
    // the ones processed, and the sizes and row counts below follow from that.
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
    // One header and one row per processed block, so row k holds block k - 1. Row 41 is block 40,
    // at 40 / 40 = 1.000 s, the block where x was pressed: the new tone of 250 Hz shows in that
    // very row, not one block later.
    ASSERT_EQ(rows.size(), 81u);
    EXPECT_EQ(rows[0],
              "time_s,level_db,guard_firings,step_size,noise_freq_hz,anti_noise,adaptation");
    // The level of block 0 is an empty cell, not a zero, so code that reads the column must accept
    // a missing number.
    EXPECT_EQ(rows[1], "0.000,,0,1e-05,200,on,on");
    EXPECT_EQ(rows[41].substr(0, 6), "1.000,");
    EXPECT_NE(rows[41].find(",0,1e-05,250,on,on"), std::string::npos) << rows[41];

    // The menu at the start, then the answer to x with the menu again. The Enter that stops the
    // run adds no text of its own.
    EXPECT_EQ(slurp(out.file("console.txt")),
              test::SHORT_MENU + test::FREQ_UP_250 + test::SHORT_MENU);
    // A PNG file begins with one byte outside ASCII and then the letters PNG, hence the offset of
    // 1.
    EXPECT_EQ(slurp(out.file("convergence.png")).substr(1, 3), "PNG");
}

// The streams a run leaves.
std::vector<std::int16_t> run_mic(const room::TempDir& out, const std::string& room) {
    const reliability::ChildResult r =
        lab("run --seconds 4 --key 20:xn --out " + out.path.string() + " " + room);
    EXPECT_EQ(r.status, 0) << room << ": " << r.err_text;
    std::vector<std::int16_t> mic, playback;
    EXPECT_EQ(room::read_wav(out.file("mic.wav"), 1, mic), "");
    EXPECT_EQ(room::read_wav(out.file("playback.wav"), 2, playback), "");
    mic.insert(mic.end(), playback.begin(), playback.end());
    return mic;
}

TEST(LabProgram, OneTapResponseFilesGiveTheBitsOfTheirGainsAndDelays) {
    room::TempDir files, by_gains, by_files, by_dir;
    // Gains a float sample holds exactly, the right path delayed below zero in the folder.
    std::vector<double> left(14, 0.0), right(1, -0.625);
    left[13] = 0.375;
    ASSERT_EQ(room::write_test_real_wav(files.file("l.wav"), left.data(), 14), "");
    ASSERT_EQ(room::write_test_real_wav(files.file("r.wav"), right.data(), 1), "");
    // The same responses under the names that --room-dir looks for. That form also takes a start
    // for each path from room.txt, and a start below zero is something the index of a tap cannot
    // express.
    ASSERT_EQ(room::write_test_real_wav(files.file("left.wav"), left.data(), 14), "");
    ASSERT_EQ(room::write_test_real_wav(files.file("right.wav"), right.data(), 1), "");
    std::ofstream(files.file("room.txt")) << "left_start 0\nright_start -3130\n";
    const std::vector<std::int16_t> gains = run_mic(by_gains, "--room 0.375,13,-0.625,0");
    EXPECT_EQ(run_mic(by_files, "--room-ir " + files.file("l.wav") + "," + files.file("r.wav")),
              gains);
    // If the starts in room.txt were ignored, the folder would describe the same room as the two
    // files and these streams would be equal. The next check then pins the start to the value
    // written: -3130, which leaves 8000 - 3130 = 4870 samples of loop delay with the ring.
    EXPECT_NE(run_mic(by_dir, "--room-dir " + files.path.string()), gains);
    EXPECT_EQ(run_mic(by_gains, "--room 0.375,13,-0.625,-3130"),
              run_mic(by_dir, "--room-dir " + files.path.string()));
}

TEST(LabProgram, AlgorithmLmsIsTheProgramsOwnRunByteForByte) {
    room::TempDir plain, lms, fxlms;
    // The room has noise and a key press in it, so byte equality also demands that the noise comes
    // out the same in each run with these arguments. The folder is appended last, and the option
    // for the algorithm after it.
    const std::string args = "run --seconds 3 --room 0.3,2,0.6,5 --noise 20,4 --key 30:m --out ";
    ASSERT_EQ(lab(args + plain.path.string()).status, 0);
    ASSERT_EQ(lab(args + lms.path.string() + " --algorithm lms").status, 0);
    ASSERT_EQ(lab(args + fxlms.path.string() + " --algorithm fxlms").status, 0);
    for (const char* name :
         {"playback.wav", "mic.wav", "trace.csv", "console.txt", "convergence.png"}) {
        // Comparing inside EXPECT_TRUE makes a failure print the file's name and not the bytes of
        // a recording.
        EXPECT_TRUE(slurp(lms.file(name)) == slurp(plain.file(name))) << name;
        // Two empty strings would pass the comparison above, so the file must also have content.
        EXPECT_FALSE(slurp(lms.file(name)).empty()) << name;
    }
    // The algorithm changes the sound but not the keys or what they print: the control side of the
    // program is the same for both.
    EXPECT_TRUE(slurp(fxlms.file("playback.wav")) != slurp(plain.file("playback.wav")));
    EXPECT_EQ(slurp(fxlms.file("console.txt")), slurp(plain.file("console.txt")));
}

TEST(LabProgram, AProbedEstimateReplacesTheRoomsOwn) {
    // Probe folders whose right path is the room's own (0.375, which a float sample holds
    // exactly, at 10 samples), and the same path 10 samples later: 90 degrees more at 200 Hz,
    // where filtered-x LMS cannot follow.
    room::TempDir exact, late, own, probed, wrong;
    const double gain = 0.375;
    // Only right_start differs between the two folders. At 8000 samples a second a period of 200
    // Hz is 40 samples, so a start of 20 in place of 10 turns the estimate by 10 / 40 of a period,
    // the 90 degrees named above. The map holds pointers because the folders themselves must
    // outlive the loop.
    for (const auto& [dir, start] : {std::pair{&exact, 10}, std::pair{&late, 20}}) {
        const double left = 0.3;
        ASSERT_EQ(room::write_test_real_wav(dir->file("left.wav"), &left, 1), "");
        ASSERT_EQ(room::write_test_real_wav(dir->file("right.wav"), &gain, 1), "");
        std::ofstream(dir->file("room.txt")) << "left_start 7\nright_start " << start << "\n";
    }
    // The room stays the same in all three runs and the folder supplies just the estimate, so a
    // difference in playback can come from nothing but the estimate.
    const std::string args = "run --room 0.3,7,0.375,10 --algorithm fxlms --seconds 20 --out ";
    ASSERT_EQ(lab(args + own.path.string()).status, 0);
    const reliability::ChildResult same =
        lab(args + probed.path.string() + " --estimate-dir " + exact.path.string());
    ASSERT_EQ(same.status, 0) << same.err_text;
    // Equal bytes show that an exact probe is as good as knowing the room. This needs the probed
    // gain to survive its trip through a float sample unchanged.
    EXPECT_TRUE(slurp(probed.file("playback.wav")) == slurp(own.file("playback.wav")));
    const reliability::ChildResult off =
        lab(args + wrong.path.string() + " --estimate-dir " + late.path.string());
    ASSERT_EQ(off.status, 0) << off.err_text;
    // The two runs are told apart by their summary line: the late estimate never reaches even -20
    // dB, while the exact one reaches -40 dB at a time whose first digit is 1, which leaves room
    // for small changes in the convergence time.
    EXPECT_NE(off.out_text.find(", -20 dB at never,"), std::string::npos) << off.out_text;
    EXPECT_NE(same.out_text.find(", -40 dB at 1"), std::string::npos) << same.out_text;
}

TEST(LabProgram, NormalisedFxLmsKeepsItsPaceWhereTheRightPathIsWeakOrStrong) {
    // The same key settings (none): plain filtered-x LMS crawls where the right path is weak
    // and diverges where it is strong; normalised, it converges in both, as in the default desk.
    room::TempDir out;
    // The anti-noise needed is the left gain over the right times 0.8 of full scale: 0.53, 0.32
    // and 0.60 for these rooms. All are below full scale and the right delay is one sample, 9
    // degrees at 200 Hz, so neither the output range nor the loop's phase explains a failure; the
    // strength of the right path does.
    for (const char* room : {"0.1,7,0.15,1", "0.6,7,1.5,1", "0.3,7,0.4,1"}) {
        const reliability::ChildResult plain = lab(std::string("run --room ") + room +
                                                   " --algorithm fxlms --out " + out.path.string());
        const reliability::ChildResult normalised = lab(
            std::string("run --room ") + room + " --algorithm nfxlms --out " + out.path.string());
        ASSERT_EQ(plain.status, 0) << plain.err_text;
        ASSERT_EQ(normalised.status, 0) << normalised.err_text;
        // The summary gives the time from which a level is held to the end, or "never". The
        // absence of "never" therefore means held at -40 dB when the run ended, not just touched
        // once.
        EXPECT_EQ(normalised.out_text.find("-40 dB from never"), std::string::npos)
            << room << ": " << normalised.out_text;
        // In the default desk plain filtered-x LMS converges as well, so its failure is asked for
        // in the weak and the strong room only.
        if (std::string(room) != "0.3,7,0.4,1") {
            EXPECT_NE(plain.out_text.find("-40 dB from never"), std::string::npos)
                << room << ": " << plain.out_text;
        }
    }
}

TEST(LabProgram, RunFreqIsTheTonesKeysBeforeBlockZero) {
    room::TempDir by_freq, by_keys;
    // From the starting tone of 200 Hz, 100 Hz is two presses of z. Those presses come before the
    // n given for the same block, so the equal run is 0:zzn and not 0:nzz, and the order shows in
    // console.txt, where each press leaves its text.
    const reliability::ChildResult f =
        lab("run --seconds 3 --freq 100 --key 0:n --key 40:m --out " + by_freq.path.string());
    const reliability::ChildResult k =
        lab("run --seconds 3 --key 0:zzn --key 40:m --out " + by_keys.path.string());
    ASSERT_EQ(f.status, 0) << f.err_text;
    ASSERT_EQ(k.status, 0) << k.err_text;
    EXPECT_EQ(f.out_text, k.out_text);
    for (const char* file : {"playback.wav", "mic.wav", "trace.csv", "console.txt"}) {
        EXPECT_TRUE(slurp(by_freq.file(file)) == slurp(by_keys.file(file))) << file;
    }
}

TEST(LabProgram, PlotOfARunsRecordingGivesTheRunsLevels) {
    room::TempDir out;
    // The tone goes from 200 to 300 Hz at block 60 and to 250 Hz at block 100, so plot has to find
    // three different frequencies in the recording.
    const reliability::ChildResult run = lab(
        "run --seconds 4 --room 0.4,5,0.6,2 --key 60:xx --key 100:z --out " + out.path.string());
    ASSERT_EQ(run.status, 0) << run.err_text;
    const std::string run_trace = slurp(out.file("trace.csv"));

    // The run's own trace and figure are never replaced by plot's.
    const reliability::ChildResult refused =
        lab("plot " + out.path.string() + " --room 0.4,5,0.6,2");
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err_text.find("give --out"), std::string::npos) << refused.err_text;
    EXPECT_EQ(slurp(out.file("trace.csv")), run_trace);

    room::TempDir plots;
    const reliability::ChildResult plot =
        lab("plot " + out.path.string() + " --room 0.4,5,0.6,2 --out " + plots.path.string());
    ASSERT_EQ(plot.status, 0) << plot.err_text;
    const std::string plot_trace = slurp(plots.file("trace.csv"));
    // Time, level and frequency are compared as text, digit for digit. The remaining columns of
    // the trace are left out of the comparison.
    EXPECT_EQ(csv_column(plot_trace, 0), csv_column(run_trace, 0));
    EXPECT_EQ(csv_column(plot_trace, 1), csv_column(run_trace, 1));
    EXPECT_EQ(csv_column(plot_trace, 4), csv_column(run_trace, 4)); // the frequencies found
    EXPECT_EQ(files_in(plots.path.string()),
              (std::set<std::string>{"trace.csv", "convergence.png"}));
    EXPECT_EQ(slurp(out.file("trace.csv")), run_trace);
}

TEST(LabProgram, AdviseGivesTheKeysThatASingleRunConfirms) {
    room::TempDir one, many, scratch;
    // The grid for each tone is -3, 0, 3, 6 and 9 presses; the advised count may lie between them,
    // because the presses near the fastest grid point are tried too. One job and four must give
    // the same text and the same file, so the order in which runs finish may not show.
    const std::string advise =
        "advise --freq 200,1000 --step-keys -3:9:3 --seconds 12 --algorithm lms";
    const reliability::ChildResult a = lab(advise + " --jobs 1 --out " + one.path.string());
    const reliability::ChildResult b = lab(advise + " --jobs 4 --out " + many.path.string());
    ASSERT_EQ(a.status, 0) << a.err_text;
    ASSERT_EQ(b.status, 0) << b.err_text;
    EXPECT_EQ(a.err_text, ""); // no progress bar when standard error is no terminal
    EXPECT_EQ(a.out_text, b.out_text);
    const std::string csv = slurp(one.file("advise.csv"));
    EXPECT_EQ(csv, slurp(many.file("advise.csv")));
    EXPECT_EQ(files_in(one.path.string()), (std::set<std::string>{"advise.csv", "advise.png"}));
    EXPECT_EQ(slurp(one.file("advise.png")).substr(1, 3), "PNG");

    // In the default desk 200 Hz converges and 1000 Hz (45 degrees of loop phase) does not.
    const std::vector<std::string> rows = lines(csv);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], "algorithm,freq_hz,converges,direction,step_keys,step_size,keys,"
                       "held_minus20_s,held_minus30_s,held_minus40_s,final_db,guard_firings,margin,"
                       "anti_noise_needed");
    EXPECT_EQ(rows[2], "lms,1000,no,,,,,,,,,,,0.600"); // not for want of anti-noise
    // The algorithm is read first and then overwritten by the loop, so cells[i] holds column i + 1
    // of the header: 2 is the direction, 3 the step keys, 6 and 8 the times held at -20 and -40
    // dB, 11 the margin. The fourteenth column, the anti-noise needed, is not read.
    std::string cells[12];
    std::istringstream row(rows[1]);
    std::getline(row, cells[0], ','); // the algorithm
    EXPECT_EQ(cells[0], "lms");
    for (std::string& cell : cells) {
        std::getline(row, cell, ',');
    }
    EXPECT_EQ(cells[0], "200");
    EXPECT_EQ(cells[1], "yes");
    EXPECT_EQ(cells[11], "yes"); // a margin: the room is the model's own
    const std::vector<std::string> table = lines(a.out_text);
    // A title, the column heads, one line per tone and a closing sentence.
    ASSERT_EQ(table.size(), 5u) << a.out_text;
    EXPECT_EQ(table[3], " 1000  no setting converges");
    EXPECT_EQ(table[4], "No setting converges at 1000 Hz.");
    EXPECT_NE(table[2].find(cells[6] + " s"), std::string::npos) << table[2];
    EXPECT_NE(table[2].find(cells[8] + " s"), std::string::npos) << table[2];

    // The advised keys, given at the start of a single run, one press fewer or more, and the
    // advised keys in a run three times as long all hold -40 dB; the advised time is the latest
    // of theirs.
    const int steps = std::stoi(cells[3]);
    // Turns a signed count into keys: -2 gives "mm", 3 gives "nnn", with r appended for the
    // reverse direction. Zero presses in the normal direction give an empty string, and the option
    // --key is then left out below.
    auto presses = [&](int count) {
        return std::string(static_cast<std::size_t>(std::abs(count)), count < 0 ? 'm' : 'n') +
               (cells[2] == "reverse" ? "r" : "");
    };
    // These are the runs behind the margin: the setting itself, its neighbours at one press less
    // and one more, and the setting over 3 * 12 = 36 seconds. The runs name no tone or algorithm
    // because the row tested is 200 Hz with lms, which run uses by default.
    const struct {
        std::string keys;
        int seconds;
    } checks[] = {{presses(steps), 12},
                  {presses(steps - 1), 12},
                  {presses(steps + 1), 12},
                  {presses(steps), 36}};
    double latest = 0.0;
    for (const auto& check : checks) {
        const reliability::ChildResult run =
            lab("run --seconds " + std::to_string(check.seconds) +
                (check.keys.empty() ? "" : " --key 0:" + check.keys) + " --out " +
                scratch.path.string());
        ASSERT_EQ(run.status, 0) << run.err_text;
        const std::string held = ", -40 dB from ";
        const std::size_t at = run.out_text.find(held);
        ASSERT_NE(at, std::string::npos);
        const std::size_t from = at + held.size();
        // Takes the text between the label and the next comma, such as "7.525 s"; stod stops at
        // the space. "never" has to be ruled out first, because stod throws when there is no
        // number to read.
        const std::string time = run.out_text.substr(from, run.out_text.find(',', from) - from);
        ASSERT_NE(time, "never") << check.keys << ": " << run.out_text;
        latest = std::max(latest, std::stod(time));
    }
    // The advice promises the time by which all four runs are down, so the slowest of them
    // decides. If the advised run alone took 5 s and a neighbour 6 s, the file would have to say
    // 6.
    EXPECT_EQ(format_fixed(latest, 3), cells[8]) << rows[1];
}

TEST(LabProgram, AdviseReportsBothAlgorithms) {
    // 90 degrees of loop phase at 200 Hz: nothing converges with lms, fxlms does.
    room::TempDir out, scratch;
    const reliability::ChildResult a =
        lab("advise --room 0.3,7,0.4,10 --freq 200 --step-keys -3:3:3 --out " + out.path.string());
    ASSERT_EQ(a.status, 0) << a.err_text;
    const std::vector<std::string> rows = lines(slurp(out.file("advise.csv")));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1], "lms,200,no,,,,,,,,,,,0.600");
    EXPECT_EQ(rows[2].rfind("fxlms,200,yes,normal,", 0), 0u) << rows[2];
    // Here the loop starts with the first column, so cells[i] is column i of the header: 6 is the
    // keys and 9 the time held at -40 dB, one higher than in the test before.
    std::string cells[12];
    std::istringstream row(rows[2]);
    for (std::string& cell : cells) {
        std::getline(row, cell, ',');
    }
    const std::vector<std::string> table = lines(a.out_text);
    // Two tables of four lines, each a title, heads, one tone and a closing sentence, with the
    // empty line at index 4 between them.
    ASSERT_EQ(table.size(), 9u) << a.out_text;
    EXPECT_EQ(table[0],
              "The keys that keep each tone at or below -40 dB soonest with lms (runs of 20 s):");
    EXPECT_EQ(table[2], "  200  no setting converges");
    EXPECT_EQ(table[5],
              "The keys that keep each tone at or below -40 dB soonest with fxlms (runs of 20 s):");
    EXPECT_EQ(table[3], "No setting converges at 200 Hz.");
    // Where the anti-noise would need more than full scale, the table says so.
    const reliability::ChildResult strong =
        lab("advise --room 0.9,7,0.3,1 --freq 200 --step-keys 0 --algorithm fxlms --out " +
            scratch.path.string());
    ASSERT_EQ(strong.status, 0) << strong.err_text;
    EXPECT_EQ(lines(strong.out_text).at(2),
              "  200  no setting converges: the anti-noise would need 2.40 times full scale: the "
              "right path's gain 0.300 is too small against the left's 0.900");
    EXPECT_EQ(table[4], "");
    EXPECT_EQ(table[8], "Every tone converges.");
    // The advised keys with fxlms, in a single run, hold from the advised time at the latest.
    const reliability::ChildResult single =
        lab("run --room 0.3,7,0.4,10 --algorithm fxlms" +
            (cells[6].empty() ? "" : " --key 0:" + cells[6]) + " --out " + scratch.path.string());
    ASSERT_EQ(single.status, 0) << single.err_text;
    const std::size_t at = single.out_text.find(", -40 dB from ");
    ASSERT_NE(at, std::string::npos) << single.out_text;
    // At most, not equal: the advised time also covers the neighbours and the longer run, which
    // may settle later than this one. The offset 14 is the length of the label searched for.
    EXPECT_LE(std::stod(single.out_text.substr(at + 14)), std::stod(cells[9]))
        << rows[2] << " vs " << single.out_text;
}

// The width of a PNG file, from its header.
unsigned png_width(const std::string& png) {
    // A PNG file starts with 8 bytes of signature, 4 of chunk length and 4 of chunk name, so the
    // width is the big-endian number in bytes 16 to 19: 00 00 04 B0 is 1200. A text of 16 bytes or
    // fewer gives 0.
    unsigned width = 0;
    for (int i = 16; i < 20 && i < static_cast<int>(png.size()); ++i) {
        // Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended where
        // char is signed and set all the higher bits of the width.
        width = width << 8 | static_cast<unsigned char>(png[static_cast<std::size_t>(i)]);
    }
    return width;
}

TEST(LabProgram, ASweepOfBothAlgorithmsDrawsAPanelForEach) {
    room::TempDir one, both, by_axis;
    const std::string grid =
        "sweep --freq 100:400:100 --right-delay 0:20:5 --axes freq,right-delay "
        "--seconds 2 --out ";
    ASSERT_EQ(lab(grid + one.path.string()).status, 0);
    ASSERT_EQ(lab(grid + both.path.string() + " --algorithm lms,fxlms").status, 0);
    // With the algorithm as an axis, one panel again.
    ASSERT_EQ(lab("sweep --freq 100:400:100 --algorithm lms,fxlms --axes freq,algorithm "
                  "--seconds 2 --out " +
                  by_axis.path.string())
                  .status,
              0);
    const unsigned single = png_width(slurp(one.file("sweep.png")));
    // One and a half times the single figure is the line between one panel and two. It leaves room
    // for margins and labels, which do not double with the panels.
    EXPECT_GT(png_width(slurp(both.file("sweep.png"))), single + single / 2);
    EXPECT_LT(png_width(slurp(by_axis.file("sweep.png"))), single + single / 2);
}

// The keeper as a sweep's axis: each row is the single run with --keeper or without, and in a
// room whose right path turns 200 Hz by half a period only the kept one converges.
TEST(LabProgram, SweepsKeeperAxisRowsAreTheRunsWithAndWithoutIt) {
    room::TempDir scratch, out;
    // A right delay of 21 samples is 21 * 9 = 189 degrees at 200 Hz, close to the half period at
    // which the plain update drives the tone up. The sweep and the single runs must describe the
    // same room for their rows to agree.
    const std::string room = "--room 0.3,7,0.4,21 --freq 200 --seconds 8";
    const reliability::ChildResult swept =
        lab("sweep " + room + " --keeper off,on --axes freq,keeper --out " + out.path.string());
    ASSERT_EQ(swept.status, 0) << swept.err_text;
    const std::vector<std::string> rows = lines(slurp(out.file("sweep.csv")));
    ASSERT_EQ(rows.size(), 3u);
    struct Check {
        std::size_t row;
        const char* keeper; // the row's value
        const char* flag;   // run's option for it
    } checks[] = {{1, "off", ""}, {2, "on", " --keeper"}};
    std::string finals[2];
    for (const Check& check : checks) {
        std::string cells[13];
        std::istringstream row(rows[check.row]);
        for (std::string& cell : cells) {
            std::getline(row, cell, ',');
        }
        EXPECT_EQ(cells[5], check.keeper) << rows[check.row];
        const reliability::ChildResult single =
            lab("run --room 0.3,7,0.4,21 --seconds 8" + std::string(check.flag) + " --out " +
                scratch.path.string());
        ASSERT_EQ(single.status, 0) << single.err_text;
        // cells[7] is final_db. The sweep's cell must appear in the single run's line with the
        // same digits, so both have to format the level alike.
        EXPECT_NE(single.out_text.find("final attenuation " + cells[7] + " dB, "),
                  std::string::npos)
            << rows[check.row] << " vs " << single.out_text;
        finals[check.row - 1] = cells[7];
    }
    EXPECT_GT(std::stod(finals[0]), -10.0) << "the bare room converged";
    EXPECT_TRUE(finals[1] == "-inf" || std::stod(finals[1]) < -40.0) << finals[1];
}

TEST(LabProgram, SweepDoesNotDependOnJobsAndMatchesSingleRuns) {
    room::TempDir scratch, one, many;
    // The product is 3 tones * 2 step counts * 2 directions * 2 delays * 2 algorithms = 48 rows.
    // The list given to --right-delay takes the place of the delay in --room.
    const std::string grid = "sweep --room 0.4,3,0.5,1 --freq 150:250:50 --step-keys -1,2 "
                             "--direction normal,reverse --right-delay 1,40 --seconds 2 "
                             "--algorithm lms,fxlms";
    const reliability::ChildResult a = lab(grid + " --jobs 1 --out " + one.path.string());
    const reliability::ChildResult b = lab(grid + " --jobs 5 --out " + many.path.string());
    ASSERT_EQ(a.status, 0) << a.err_text;
    ASSERT_EQ(b.status, 0) << b.err_text;
    EXPECT_EQ(a.err_text, ""); // no progress bar when standard error is no terminal
    const std::string csv = slurp(one.file("sweep.csv"));
    EXPECT_EQ(csv, slurp(many.file("sweep.csv")));
    EXPECT_EQ(files_in(many.path.string()), (std::set<std::string>{"sweep.csv", "sweep.png"}));
    const std::vector<std::string> rows = lines(csv);
    ASSERT_EQ(rows.size(), 1u + 3 * 2 * 2 * 2 * 2);
    EXPECT_EQ(rows[0], "freq_hz,step_keys,direction,right_delay,algorithm,keeper,step_size,"
                       "final_db,time_to_minus20_s,guard_firings,held_minus20_s,held_minus30_s,"
                       "held_minus40_s");

    // Rows against the single runs with the same keys before block 0 and the same algorithm.
    struct Row {
        std::size_t row;
        const char* room;
        const char* keys;
        const char* algorithm;
    } checks[] = {{1, "0.4,3,0.5,1", "zm", "lms"},
                  {2, "0.4,3,0.5,1", "zm", "fxlms"},
                  {47, "0.4,3,0.5,40", "xnnr", "lms"},
                  {48, "0.4,3,0.5,40", "xnnr", "fxlms"}};
    for (const Row& check : checks) {
        const reliability::ChildResult single =
            lab(std::string("run --seconds 2 --room ") + check.room + " --key 0:" + check.keys +
                " --algorithm " + check.algorithm + " --out " + scratch.path.string());
        ASSERT_EQ(single.status, 0) << single.err_text;
        std::string cells[13];
        std::istringstream row(rows[check.row]);
        for (std::string& cell : cells) {
            std::getline(row, cell, ',');
        }
        EXPECT_EQ(cells[4], check.algorithm) << rows[check.row];
        EXPECT_EQ(cells[5], "off") << rows[check.row];
        // A level not reached is an empty cell in the file and the word "never" in the summary
        // line; the lambda below translates the held times the same way.
        const std::string time_20 = cells[8].empty() ? "never" : cells[8] + " s";
        EXPECT_EQ(single.out_text.rfind("final attenuation " + cells[7] + " dB, ", 0), 0u)
            << rows[check.row] << " vs " << single.out_text;
        EXPECT_NE(single.out_text.find(", -20 dB at " + time_20 + ", "), std::string::npos)
            << rows[check.row] << " vs " << single.out_text;
        auto held = [&](int cell) { return cells[cell].empty() ? "never" : cells[cell] + " s"; };
        EXPECT_NE(single.out_text.find(", held at -20 dB from " + held(10) + ", -30 dB from " +
                                       held(11) + ", -40 dB from " + held(12) + ", "),
                  std::string::npos)
            << rows[check.row] << " vs " << single.out_text;
        const std::string guard = ", guard firings " + cells[9] + "\n";
        // The guard count must end the line, so that 1 is not found inside 12. The size is checked
        // first because the subtraction is unsigned and would wrap on a shorter text.
        EXPECT_TRUE(single.out_text.size() > guard.size() &&
                    single.out_text.compare(single.out_text.size() - guard.size(), guard.size(),
                                            guard) == 0)
            << rows[check.row];
    }
}

// AddressSanitizer and ThreadSanitizer reserve terabytes of address space for their shadow
// memory: under them no program starts with an address-space limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SHADOW_MEMORY = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// GCC announces its sanitizers with macros, Clang through __has_feature. That query sits in an #if
// of its own because a preprocessor without it cannot parse the call, even behind a defined() that
// is false.
constexpr bool SHADOW_MEMORY = true;
#else
constexpr bool SHADOW_MEMORY = false;
#endif
#else
constexpr bool SHADOW_MEMORY = false;
#endif

// A sweep cut into four interleaved parts, run apart (two of them into one folder) and merged,
// writes the files of the whole sweep byte for byte; the merge refuses a part missing, and the
// parts of another sweep.
TEST(LabProgram, FourPartsOfASweepMergeIntoTheWholeSweep) {
    room::TempDir whole, shared, third, fourth, merged, refused;
    const std::string grid = "sweep --room 0.4,3,0.5,1 --freq 150:300:50 --step-keys -1,2 "
                             "--direction normal,reverse --seconds 2 --algorithm lms,fxlms";
    ASSERT_EQ(lab(grid + " --jobs 3 --out " + whole.path.string()).status, 0);
    // Parts 1 and 2 share a folder without replacing each other, since the name of a part's file
    // carries its number and the count of parts.
    const std::string part_dirs[] = {shared.path.string(), shared.path.string(),
                                     third.path.string(), fourth.path.string()};
    for (int k = 1; k <= 4; ++k) {
        const reliability::ChildResult r =
            lab(grid + " --jobs 2 --shard " + std::to_string(k) + "/4 --out " + part_dirs[k - 1]);
        ASSERT_EQ(r.status, 0) << r.err_text;
        EXPECT_EQ(r.out_text + r.err_text, "");
    }
    EXPECT_EQ(files_in(shared.path.string()),
              (std::set<std::string>{"sweep-1-of-4.points", "sweep-2-of-4.points"}));
    // Each part holds its own points: 32 in all, the third part points 3, 7, ..., 31.
    const std::vector<std::string> third_rows = lines(slurp(third.file("sweep-3-of-4.points")));
    // A header and 32 / 4 = 8 points. The file numbers points from 0, so the third part holds 2,
    // 6, up to 30. The space after the number keeps 2 from matching 22.
    ASSERT_EQ(third_rows.size(), 1u + 8);
    for (std::size_t r = 1; r < third_rows.size(); ++r) {
        EXPECT_EQ(third_rows[r].rfind(std::to_string(2 + 4 * (r - 1)) + " ", 0), 0u)
            << third_rows[r];
    }
    const std::string all =
        shared.path.string() + "," + third.path.string() + "," + fourth.path.string();
    // The merge is given the full grid again: the parts hold results, and the grid is what tells
    // which points there should be and how the figure is laid out. The number of jobs used for the
    // parts may not show in the files.
    const reliability::ChildResult m =
        lab(grid + " --merge " + all + " --out " + merged.path.string());
    ASSERT_EQ(m.status, 0) << m.err_text;
    EXPECT_EQ(m.out_text + m.err_text, "");
    EXPECT_EQ(files_in(merged.path.string()), (std::set<std::string>{"sweep.csv", "sweep.png"}));
    EXPECT_EQ(slurp(merged.file("sweep.csv")), slurp(whole.file("sweep.csv")));
    EXPECT_EQ(slurp(merged.file("sweep.png")), slurp(whole.file("sweep.png")));

    std::string other = grid;
    // The text replaced is 11 characters long. The new sweep has the same 32 points and the same
    // names for its parts, so only what is recorded inside a part can show that it belongs to
    // another one.
    other.replace(other.find("--seconds 2"), 11, "--seconds 3");
    const struct {
        std::string args;
        std::string error;
    } cases[] = {
        {grid + " --merge " + shared.path.string() + "," + fourth.path.string(),
         "anc-lab: --merge: sweep-3-of-4.points is in none of the folders"},
        {other + " --merge " + fourth.path.string(),
         "anc-lab: --merge: " + fourth.file("sweep-4-of-4.points") + " is a part of another sweep"},
    };
    for (const auto& c : cases) {
        const reliability::ChildResult r = lab(c.args + " --out " + refused.path.string());
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_EQ(r.err_text, c.error + " (see anc-lab sweep --help)\n") << c.args;
        EXPECT_TRUE(files_in(refused.path.string()).empty()) << c.args;
    }
}

// On a terminal (script(1) gives the sweep one) the progress bar counts the points and, once
// one is done, says the time left; the last state is every point, then a line feed.
TEST(LabProgram, ProgressOnATerminalCountsThePointsAndTheTimeLeft) {
    room::TempDir out;
    // Four points of about 0.05 s each, one at a time: the bar is drawn as each one ends.
    const std::string command = std::string(ANC_LAB) +
                                " sweep --freq 100:400:100 --seconds 30 --jobs 1 --out " +
                                out.path.string() + " 2>&1";
    // With -e script returns the status of the command, so the check below sees that of the sweep;
    // -q leaves out its own messages, and the typescript goes to /dev/null.
    const reliability::ChildResult r = reliability::run_child(
        "/usr/bin/script", {"-qec", command, "/dev/null"}, "", std::chrono::seconds(60));
    ASSERT_EQ(r.status, 0) << r.out_text << r.err_text;
    // The bar is drawn before any point is done, with 40 blank columns and no time left, as there
    // is nothing yet to estimate from.
    EXPECT_EQ(r.out_text.rfind("\r[" + std::string(40, ' ') + "] 0/4 points", 0), 0u) << r.out_text;
    EXPECT_TRUE(std::regex_search(r.out_text, std::regex("\\] [123]/4 points, 0:0[0-9] left")))
        << r.out_text;
    // A carriage return goes back to the start of the line without erasing it, so the last state
    // needs spaces to wipe out the time left, such as ", 0:01 left". The terminal turns the final
    // line feed into a carriage return and a line feed.
    const std::string last = "] 4/4 points" + std::string(16, ' ') + "\r\n";
    ASSERT_GE(r.out_text.size(), last.size()) << r.out_text;
    EXPECT_EQ(r.out_text.substr(r.out_text.size() - last.size()), last) << r.out_text;
}

TEST(LabProgram, ASweepThatWouldNotFitInMemoryIsRefusedWithTheFigure) {
    if (SHADOW_MEMORY) {
        GTEST_SKIP() << "an address-space limit leaves the sanitizer no room for its shadow";
    }
    room::TempDir out;
    // Under a 1 GB address space, 64 workers of hour-long runs (241 MB each) cannot be.
    const std::string command = "ulimit -v 1000000; exec " + std::string(ANC_LAB) +
                                " sweep --seconds 3600 --freq 50:3950:50 --jobs 64 --out " +
                                out.path.string();
    const reliability::ChildResult r =
        reliability::run_child("/bin/sh", {"-c", command}, "", std::chrono::seconds(60));
    EXPECT_EQ(r.status, 2) << r.err_text;
    // 64 * 241 MB is 15424 MB, of which the first two digits are compared, and an hour is 3600 *
    // 40 = 144000 blocks. The refusal must come from this sum made beforehand, with status 2, and
    // not from an allocation that fails halfway.
    EXPECT_EQ(r.err_text.rfind("anc-lab: the sweep's 64 workers would keep 15", 0), 0u)
        << r.err_text;
    EXPECT_NE(r.err_text.find("(241 MB each for runs of 144000 blocks)"), std::string::npos)
        << r.err_text;
    EXPECT_TRUE(files_in(out.path.string()).empty());
}

} // namespace
} // namespace anc::lab
