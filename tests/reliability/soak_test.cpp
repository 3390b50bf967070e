// Soak runs, too long for the ordinary test run: scripts/soak runs them (each case in a process
// of its own, the real-time ones side by side) and collects the "soak:" figure lines they print.
//   - anc-lab: one simulated hour in the closed loop with key storms (thousands of m and n,
//     direction, freeze and anti-noise toggles every few blocks, storms that drive the step
//     size to the guard and beyond the range of a double): outputs in range, every block
//     there, no stall, memory that does not grow with the length of the run.
//   - anc-room in real time, and anc on ALSA through a private sound server, for
//     ANC_SOAK_SECONDS (300 by default) with a key every half second: no capture block lost,
//     the device counters reported.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/constants.h"
#include "tests/reliability/child_process.h"
#include "tests/reliability/wav_scan.h"
#include "tests/room/wav_fixture.h"

namespace anc::reliability {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using room::TempDir;

constexpr long BLOCKS_PER_SECOND = SAMPLE_RATE / BLOCK_FRAMES;

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The key storm of the lab soak: EVENTS events spread evenly over a run of `blocks`, cycling
// through presses of m and n (which cancel out over a cycle), direction, freeze and anti-noise
// toggles and frequency steps; a storm of 3000 m (the step size far past the guard) and 3000 n
// back at a quarter of the run; and 9000 m (beyond the range of a double: infinity) followed by
// 9000 n and r near its end. Returns the number of presses written.
constexpr long EVENTS = 28800; // one every five blocks in an hour

long write_key_storm(const std::string& path, long blocks) {
    static const char* const cycle[] = {"m",   "n", "mm", "nn", "r", "j",       "mmm",
                                        "nnn", "r", "j",  "x",  "z", "{space}", "{space}"};
    static const int presses[] = {1, 1, 2, 2, 1, 1, 3, 3, 1, 1, 1, 1, 1, 1};
    std::ofstream out(path);
    out << "# key storm\n";
    long total = 0;
    const auto storm = [&](long block, char key, int count) {
        out << block << ' ' << std::string(static_cast<std::size_t>(count), key) << '\n';
        total += count;
    };
    for (long e = 0; e < EVENTS; ++e) {
        const long b = e * blocks / EVENTS;
        if (e == EVENTS / 4) {
            storm(b, 'm', 3000);
        } else if (e == EVENTS / 4 + 20) {
            storm(b, 'n', 3000);
        } else if (e == EVENTS - 400) {
            storm(b, 'm', 9000);
        } else if (e == EVENTS - 300) {
            storm(b, 'n', 9000);
            storm(b, 'r', 1);
        } else {
            const std::size_t i = static_cast<std::size_t>(e) % std::size(cycle);
            out << b << ' ' << cycle[i] << '\n';
            total += presses[i];
        }
    }
    return total;
}

struct LabRun {
    ChildResult child;
    double wall_seconds;
};

LabRun run_lab(const std::string& dir, long blocks, const std::string& keys_file) {
    const auto start = Clock::now();
    LabRun run;
    run.child = run_child(ANC_LAB,
                          {"run", "--blocks", std::to_string(blocks), "--noise", "30,7",
                           "--keys-file", keys_file, "--out", dir},
                          "", 1200s);
    run.wall_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return run;
}

TEST(Soak, LabHourWithKeyStorms) {
    const long hour = 3600 * BLOCKS_PER_SECOND;
    const long tenth = hour / 10;
    TempDir dir;
    TempDir short_dir;
    const std::string keys = dir.file("storm.keys");
    const std::string short_keys = short_dir.file("storm.keys");
    const long presses = write_key_storm(keys, hour);
    EXPECT_EQ(write_key_storm(short_keys, tenth), presses);

    std::filesystem::create_directory(dir.path / "out");
    std::filesystem::create_directory(short_dir.path / "out");
    const LabRun run = run_lab((dir.path / "out").string(), hour, keys);
    const LabRun short_run = run_lab((short_dir.path / "out").string(), tenth, short_keys);
    ASSERT_FALSE(run.child.timed_out) << "anc-lab stalled";
    ASSERT_EQ(run.child.status, 0) << run.child.err_text;
    ASSERT_EQ(short_run.child.status, 0) << short_run.child.err_text;
    EXPECT_EQ(count_of(run.child.out_text, "\n"), 1u) << run.child.out_text;

    const std::string out = (dir.path / "out").string();
    const WavScan playback = scan_wav(out + "/playback.wav");
    const WavScan mic = scan_wav(out + "/mic.wav");
    ASSERT_EQ(playback.error, "");
    ASSERT_EQ(mic.error, "");
    EXPECT_EQ(playback.frames, (hour + BLOCK_COUNT) * BLOCK_FRAMES);
    EXPECT_EQ(mic.frames, hour * BLOCK_FRAMES);
    EXPECT_GE(playback.min[0], -26214);
    EXPECT_LE(playback.max[0], 26214);
    EXPECT_GE(playback.min[1], -32767);
    EXPECT_LE(playback.max[1], 32767);

    const std::string trace = read_file(out + "/trace.csv");
    EXPECT_EQ(count_of(trace, "\n"), static_cast<std::size_t>(hour + 1)); // a header, then blocks
    const std::string console = read_file(out + "/console.txt");
    EXPECT_EQ(count_of(console, "[Enter] Stop\n"), static_cast<std::size_t>(presses));

    // Memory flat: anc-lab keeps the two streams whole until it writes them out (48 KB per
    // second of sound, up to twice that while its growing arrays move), and a few figures per
    // block for the trace and the plot. Beyond the streams, a run ten times as long with the
    // same keys may need no more than those figures: well under 1 KB per block (a leak of one
    // allocation per block, or anything per sample, is far more).
    const auto stream_kb = [](const std::string& d) {
        return static_cast<long>((std::filesystem::file_size(d + "/playback.wav") +
                                  std::filesystem::file_size(d + "/mic.wav")) /
                                 1024);
    };
    const long rest_kb = run.child.max_rss_kb - stream_kb(out);
    const long short_rest_kb =
        short_run.child.max_rss_kb - stream_kb((short_dir.path / "out").string());
    std::printf("soak: anc-lab: 3600 s simulated in %.1f s, %ld key presses, peak memory %ld MB "
                "(%ld MB beyond the streams; 360 s with the same keys: %ld MB, %ld MB beyond); "
                "%s",
                run.wall_seconds, presses, run.child.max_rss_kb / 1024, rest_kb / 1024,
                short_run.child.max_rss_kb / 1024, short_rest_kb / 1024,
                run.child.out_text.c_str());
    const long per_block_bytes = (rest_kb - short_rest_kb) * 1024 / (hour - tenth);
    EXPECT_LE(per_block_bytes, 1024) << "memory grows with the length of the run";
}

} // namespace
} // namespace anc::reliability
