// The files anc-lab and anc-room leave, tried as a user and an attacker would: output folders
// made when missing, links planted in a shared folder never followed, two recordings into one
// folder at once, a disk that fills in the middle of a run's files, and runs ended by a signal,
// which leave the folder as it was (no files in progress).
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/wav_fixture.h"

namespace anc::reliability {
namespace {

using namespace std::chrono_literals;
using room::contents;
using room::listing;
using room::TempDir;
namespace fs = std::filesystem;

const std::set<std::string> RUN_FILES = {"playback.wav", "mic.wav", "trace.csv", "console.txt",
                                         "convergence.png"};
const std::set<std::string> RECORDING = {"playback.wav", "mic.wav"};

// A short lock-step recording of anc-room into dir: Enter once its microphone file holds
// `samples`.
ChildResult record(const std::string& dir, std::int64_t samples = 4000) {
    Child child;
    EXPECT_TRUE(child.start(ANC_ROOM, {"--lock-step", "--record", dir}));
    const auto end = std::chrono::steady_clock::now() + 30s;
    std::error_code code;
    for (std::string part;
         std::chrono::steady_clock::now() < end &&
         ((part = room::file_in_progress(dir, "mic.wav")).empty() ||
          fs::file_size(part, code) < 44u + 2u * static_cast<std::uintmax_t>(samples) || code);) {
        std::this_thread::sleep_for(5ms);
    }
    child.send("\r");
    child.finish(30s);
    return child.result;
}

TEST(OutputFiles, MissingOutputFoldersAndTheirParentsAreMade) {
    TempDir dir;
    const std::string run = dir.file("a/b/run"), sweep = dir.file("c/sweep"),
                      recording = dir.file("d/e/recording"), plots = dir.file("f/plots");
    const ChildResult r = run_child(ANC_LAB, {"run", "--blocks", "80", "--out", run});
    EXPECT_EQ(r.status, 0) << r.err_text;
    EXPECT_EQ(listing(run), RUN_FILES);
    const ChildResult s = run_child(ANC_LAB, {"sweep", "--blocks", "80", "--out", sweep});
    EXPECT_EQ(s.status, 0) << s.err_text;
    EXPECT_EQ(listing(sweep), (std::set<std::string>{"sweep.csv", "sweep.png"}));
    const ChildResult a = record(recording);
    EXPECT_EQ(a.status, 0) << a.err_text;
    EXPECT_EQ(listing(recording), RECORDING);
    const ChildResult p = run_child(ANC_LAB, {"plot", recording, "--out", plots});
    EXPECT_EQ(p.status, 0) << p.err_text;
    EXPECT_EQ(listing(plots), (std::set<std::string>{"trace.csv", "convergence.png"}));
}

TEST(OutputFiles, LinksPlantedInASharedFolderAreNeverFollowed) {
    struct Case {
        std::string name;
        std::vector<std::string> args; // the shared folder follows
        std::set<std::string> outputs;
    };
    TempDir recording;
    ASSERT_EQ(record(recording.path.string()).status, 0);
    const Case cases[] = {
        {"anc-lab run", {"run", "--blocks", "80", "--out"}, RUN_FILES},
        {"anc-lab plot",
         {"plot", recording.path.string(), "--out"},
         {"trace.csv", "convergence.png"}},
        {"anc-room --record", {"--lock-step", "--record"}, RECORDING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir shared, victims;
        // A link at every name a run ever wrote through, final or temporary, and at the old
        // write probe.
        std::vector<std::string> planted = {".anc-write-test"};
        for (const std::string& name : c.outputs) {
            planted.push_back(name);
            planted.push_back(name + ".part");
        }
        for (const std::string& name : planted) {
            std::ofstream(victims.file(name)) << "precious " << name;
            fs::create_symlink(victims.file(name), shared.file(name));
        }
        std::vector<std::string> args = c.args;
        args.push_back(shared.path.string());
        const ChildResult r = c.name == "anc-room --record" ? record(shared.path.string())
                                                            : run_child(ANC_LAB, args, "", 60s);
        EXPECT_EQ(r.status, 0) << r.err_text;
        for (const std::string& name : planted) {
            EXPECT_EQ(contents(victims.file(name)), "precious " + name) << name;
        }
        for (const std::string& name : c.outputs) {
            EXPECT_FALSE(fs::is_symlink(shared.file(name))) << name; // replaced by the output
        }
    }
}

TEST(OutputFiles, TwoRecordingsIntoOneFolderAtOnceEachEndWhole) {
    TempDir shared;
    ChildResult first, second;
    std::thread one([&] { first = record(shared.path.string(), 16000); });
    std::thread two([&] { second = record(shared.path.string(), 8000); });
    one.join();
    two.join();
    EXPECT_EQ(first.status, 0) << first.err_text;
    EXPECT_EQ(second.status, 0) << second.err_text;
    EXPECT_EQ(first.err_text + second.err_text, "");
    EXPECT_EQ(listing(shared.path.string()), RECORDING);
    // The two files are one run's: every microphone sample delivered has its playback frame.
    SF_INFO info;
    const std::vector<std::int16_t> mic = room::read_test_wav(shared.file("mic.wav"), info);
    const std::vector<std::int16_t> playback =
        room::read_test_wav(shared.file("playback.wav"), info);
    EXPECT_EQ(playback.size(), 2 * mic.size());
    EXPECT_GE(mic.size(), 8000u);
}

TEST(OutputFiles, ARunThatCannotWriteAllItsFilesLeavesTheEarlierOnesTogether) {
    TempDir out;
    for (const std::string& name : RUN_FILES) {
        std::ofstream(out.file(name)) << "earlier " << name;
    }
    // A disk that fills after 100 KiB of a file: playback.wav (128 KiB) fails, the others fit.
    const std::string command = "trap '' XFSZ; ulimit -f 200; exec " + std::string(ANC_LAB) +
                                " run --seconds 3 --out " + out.path.string();
    const ChildResult r = run_child("/bin/sh", {"-c", command});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err_text.find("playback.wav"), std::string::npos) << r.err_text;
    EXPECT_EQ(std::count(r.err_text.begin(), r.err_text.end(), '\n'), 1) << r.err_text;
    // The file by its final name (the private folder is gone), the system's reason, and what
    // became of the folder.
    EXPECT_EQ(r.err_text, "anc-lab: " + out.file("playback.wav") +
                              ": write failed (File too large): nothing in " + out.path.string() +
                              " was replaced\n");
    EXPECT_EQ(listing(out.path.string()), RUN_FILES);
    for (const std::string& name : RUN_FILES) {
        EXPECT_EQ(contents(out.file(name)), "earlier " + name) << name;
    }
}

TEST(OutputFiles, ARunEndedByASignalLeavesTheFolderAsItWas) {
    struct Run {
        std::string program;
        std::vector<std::string> args; // the output folder follows
        std::set<std::string> outputs;
    };
    const Run runs[] = {
        {ANC_LAB, {"run", "--seconds", "3600", "--out"}, RUN_FILES},
        {ANC_LAB, {"sweep", "--seconds", "3600", "--freq", "50:3950:50", "--out"}, {}},
        {ANC_ROOM, {"--record"}, RECORDING},
        {ANC_ROOM, {"--lock-step", "--record"}, RECORDING},
    };
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        for (const Run& run : runs) {
            SCOPED_TRACE(run.program + " " + run.args[0] + " signal " + std::to_string(sig));
            TempDir dir;
            for (const std::string& name : run.outputs) {
                std::ofstream(dir.file(name)) << "earlier " << name;
            }
            const std::set<std::string> before = listing(dir.path.string());
            std::vector<std::string> args = run.args;
            args.push_back(dir.path.string());
            Child child;
            ASSERT_TRUE(child.start(run.program, args));
            // Once the run is writing (its private folder appears), the signal ends it.
            const auto end = std::chrono::steady_clock::now() + 20s;
            while (listing(dir.path.string()) == before && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(5ms);
            }
            child.stop(sig, 20s);
            EXPECT_EQ(child.result.status, 128 + sig);
            // A sweep keeps the points it completed, for the same sweep to go on from.
            std::set<std::string> after = listing(dir.path.string());
            if (run.args[0] == "sweep") {
                after.erase("sweep.partial");
            }
            EXPECT_EQ(after, before);
            for (const std::string& name : run.outputs) {
                EXPECT_EQ(contents(dir.file(name)), "earlier " + name) << name;
            }
        }
    }
}

TEST(OutputFiles, AnInterruptedSweepKeepsItsPointsAndTheSameSweepGoesOnFromThem) {
    TempDir out;
    // Twelve points of ten minutes, one at a time: long enough to be ended after two.
    const std::vector<std::string> sweep = {"sweep",  "--seconds",  "600",
                                            "--freq", "100:650:50", "--jobs",
                                            "1",      "--out",      out.path.string()};
    const std::string journal = out.file("sweep.partial");
    Child child;
    ASSERT_TRUE(child.start(ANC_LAB, sweep));
    // The journal's head and two points, then the sweep is ended.
    const auto end = std::chrono::steady_clock::now() + 60s;
    auto lines_in = [&] {
        const std::string text = contents(journal);
        return std::count(text.begin(), text.end(), '\n');
    };
    while (lines_in() < 3 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
    }
    child.stop(SIGTERM, 20s);
    EXPECT_EQ(child.result.status, 128 + SIGTERM);
    EXPECT_EQ(listing(out.path.string()), std::set<std::string>{"sweep.partial"});
    std::vector<std::string> rows;
    std::istringstream lines(contents(journal));
    for (std::string line; std::getline(lines, line);) {
        rows.push_back(line);
    }
    ASSERT_GE(rows.size(), 3u);
    // A result the sweep could not have computed itself, to see that it is taken as it is.
    std::istringstream first(rows[1]);
    std::size_t index = 0;
    first >> index;
    std::string earlier =
        rows[0] + "\n" + std::to_string(index) + " 0x1p-17 0x1p+3 nan nan nan 0\n";
    for (std::size_t i = 2; i < rows.size(); ++i) {
        earlier += rows[i] + "\n";
    }
    std::ofstream(journal, std::ios::trunc) << earlier << "11 0x1p"; // cut by the interruption

    const ChildResult again = run_child(ANC_LAB, sweep, "", 120s);
    EXPECT_EQ(again.status, 0) << again.err_text;
    EXPECT_EQ(again.err_text, "anc-lab: " + std::to_string(rows.size() - 1) +
                                  " of the 12 points from " + journal + "\n");
    EXPECT_EQ(listing(out.path.string()), (std::set<std::string>{"sweep.csv", "sweep.png"}));
    std::vector<std::string> csv;
    std::istringstream csv_lines(contents(out.file("sweep.csv")));
    for (std::string line; std::getline(csv_lines, line);) {
        csv.push_back(line);
    }
    ASSERT_EQ(csv.size(), 13u);
    EXPECT_NE(csv[1 + index].find(",8.00,"), std::string::npos) << csv[1 + index];

    // Another sweep into the folder starts afresh and leaves no journal.
    std::ofstream(journal) << earlier;
    const ChildResult other = run_child(
        ANC_LAB, {"sweep", "--seconds", "2", "--freq", "100:350:50", "--out", out.path.string()});
    EXPECT_EQ(other.status, 0) << other.err_text;
    EXPECT_EQ(other.err_text, "");
    EXPECT_EQ(contents(out.file("sweep.csv")).find(",8.00,"), std::string::npos);
    EXPECT_EQ(listing(out.path.string()), (std::set<std::string>{"sweep.csv", "sweep.png"}));
}

TEST(OutputFiles, ASweepJournalThatIsNoRegularFileIsNotReadAndTheSweepRunsAfresh) {
    // A FIFO would block the journal's open for ever, a link to /dev/zero give one endless
    // line: neither is a journal of this sweep.
    for (const std::string kind : {"fifo", "zero"}) {
        SCOPED_TRACE(kind);
        TempDir out;
        const std::string journal = out.file("sweep.partial");
        if (kind == "fifo") {
            ASSERT_EQ(mkfifo(journal.c_str(), 0600), 0);
        } else {
            std::filesystem::create_symlink("/dev/zero", journal);
        }
        const ChildResult r =
            run_child(ANC_LAB, {"sweep", "--seconds", "2", "--out", out.path.string()}, "", 60s);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0) << r.err_text;
        EXPECT_EQ(r.err_text, "");
        EXPECT_EQ(listing(out.path.string()), (std::set<std::string>{"sweep.csv", "sweep.png"}));
    }
}

} // namespace
} // namespace anc::reliability
