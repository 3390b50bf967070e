// anc-lab run against anc-room --lock-step --record with the same room and no keys: the same
// microphone and playback streams, sample for sample, up to the shorter recording, with the
// loop keeper as without.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/constants.h"
#include "io/wav_file.h"
#include "tests/lab/lab_files.h"
#include "tests/support/child_process.h"
#include "tests/support/wav_fixture.h"

namespace anc::lab {
namespace {

struct Streams {
    std::vector<std::int16_t> mic, playback;
};

Streams read_streams(const std::string& dir) {
    Streams s;
    EXPECT_EQ(room::read_wav(dir + "/mic.wav", 1, s.mic), "");
    EXPECT_EQ(room::read_wav(dir + "/playback.wav", 2, s.playback), "");
    return s;
}

// anc-room in lock-step, Enter sent once its microphone recording holds `seconds`.
Streams record_anc_room(const std::string& dir, std::vector<std::string> args, double seconds) {
    args.insert(args.end(), {"--lock-step", "--record", dir});
    reliability::Child child;
    EXPECT_TRUE(child.start(ANC_ROOM, args));
    const std::uintmax_t want = 44 + static_cast<std::uintmax_t>(seconds * SAMPLE_RATE) * 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::error_code code;
    for (std::string part; std::chrono::steady_clock::now() < deadline &&
                           ((part = room::file_in_progress(dir, "mic.wav")).empty() ||
                            std::filesystem::file_size(part, code) < want || code);) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    child.send("\r");
    child.finish(std::chrono::seconds(30));
    EXPECT_EQ(child.result.status, 0) << child.result.err_text;
    return read_streams(dir);
}

bool same_prefix(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b,
                 std::size_t& compared) {
    compared = std::min(a.size(), b.size());
    return std::equal(a.begin(), a.begin() + static_cast<long>(compared), b.begin());
}

TEST(LabAgainstAncRoom, RunGivesTheLockStepStreamsOfTheSameRoom) {
    room::TempDir files;
    std::vector<std::int16_t> hum(1234);
    for (std::size_t i = 0; i < hum.size(); ++i) {
        hum[i] = static_cast<std::int16_t>((i * 37) % 2001) - 1000;
    }
    ASSERT_EQ(
        room::write_test_wav(files.file("hum.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, hum),
        "");
    // Responses of several taps, the right one in a folder that starts it below zero.
    std::vector<double> left(40, 0.0), right(9, 0.0);
    for (std::size_t k = 30; k < left.size(); ++k) {
        left[k] = 0.05 * std::cos(0.7 * static_cast<double>(k));
    }
    for (std::size_t k = 0; k < right.size(); ++k) {
        right[k] = (k == 4 ? 0.5 : 0.02) * (k % 2 == 0 ? 1.0 : -1.0);
    }
    ASSERT_EQ(room::write_test_real_wav(files.file("left.wav"), left.data(), 40), "");
    ASSERT_EQ(room::write_test_real_wav(files.file("right.wav"), right.data(), 9), "");
    std::ofstream(files.file("room.txt")) << "left_start 0\nright_start -6204\n";
    const std::vector<std::string> rooms[] = {
        {},
        {"--room", "0.3,3,0.6,1", "--noise", "40,5"},
        {"--room", "0.45,130,-0.7,230", "--ambient", files.file("hum.wav")},
        {"--room", "0.3,-7800,0.6,-3217"}, // playback ahead of capture: loops below one second
        {"--room-dir", files.path.string(), "--noise", "20"},
        // The keeper, on a room whose right path turns the tones, and on a probed one in noise.
        {"--room", "0.45,130,-0.7,230", "--keeper"},
        {"--room-dir", files.path.string(), "--noise", "20", "--keeper"},
    };
    for (const std::vector<std::string>& room : rooms) {
        room::TempDir by_room, by_lab;
        const Streams recorded = record_anc_room(by_room.path.string(), room, 6.0);
        std::vector<std::string> args = {"run", "--seconds", "6", "--out", by_lab.path.string()};
        args.insert(args.end(), room.begin(), room.end());
        const reliability::ChildResult lab = reliability::run_child(ANC_LAB, args);
        ASSERT_EQ(lab.status, 0) << lab.err_text;
        const Streams computed = read_streams(by_lab.path.string());

        const std::string name =
            room.empty() ? "default room" : room[1] + (room.back() == "--keeper" ? " kept" : "");
        std::size_t mic = 0, playback = 0;
        EXPECT_TRUE(same_prefix(recorded.mic, computed.mic, mic)) << name;
        EXPECT_TRUE(same_prefix(recorded.playback, computed.playback, playback)) << name;
        EXPECT_GE(mic, std::size_t{5 * SAMPLE_RATE}) << name;
        // The room computes microphone block k only after playback block k: the playback
        // recording is at least as long, four seconds past the primed one.
        EXPECT_GE(playback, std::size_t{2 * 5 * SAMPLE_RATE}) << name;

        // plot on anc-room's recording gives the levels of the run, up to the shorter trace.
        std::vector<std::string> plot = {"plot", by_room.path.string()};
        if (!room.empty()) {
            plot.insert(plot.end(), room.begin(), room.begin() + 2); // the --room option
        }
        if (!room.empty() && room.back() == "--keeper") {
            plot.push_back("--keeper");
        }
        const reliability::ChildResult plotted = reliability::run_child(ANC_LAB, plot);
        ASSERT_EQ(plotted.status, 0) << plotted.err_text;
        const std::vector<std::string> from_recording =
            csv_column(slurp(by_room.file("trace.csv")), 1);
        const std::vector<std::string> from_run = csv_column(slurp(by_lab.file("trace.csv")), 1);
        const std::size_t rows = std::min(from_recording.size(), from_run.size());
        EXPECT_GE(rows, 200u) << name;
        EXPECT_TRUE(std::equal(from_run.begin(), from_run.begin() + static_cast<long>(rows),
                               from_recording.begin()))
            << name;
        EXPECT_NE(from_run[rows - 1], "") << name; // levels, not empty fields
    }
}

} // namespace
} // namespace anc::lab
