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

#include <signal.h>

#include "common/constants.h"
#include "tests/support/child_process.h"
#include "tests/support/wav_fixture.h"
#include "tests/support/wav_scan.h"

namespace anc::reliability {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using room::TempDir;

constexpr long BLOCKS_PER_SECOND = SAMPLE_RATE / BLOCK_FRAMES;

double soak_seconds() {
    const char* text = std::getenv("ANC_SOAK_SECONDS");
    return text != nullptr ? std::atof(text) : 300.0;
}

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

// A real-time run: one key every half second for `seconds` (a cycle that leaves the settings as
// it found them: frequency, step size, freeze, direction, anti-noise), then Enter. Returns the
// number of keys, Enter included; the child has ended (or was killed) when it returns.
long drive_real_time(Child& child, double seconds) {
    static const char cycle[] = {'x', 'z', 'm', 'n', 'j', 'j', 'r', 'r', ' ', ' '};
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    long keys = 0;
    for (auto next = start + 500ms; next < end; next += 500ms) {
        child.collect(std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()));
        child.send(std::string(1, cycle[static_cast<std::size_t>(keys) % std::size(cycle)]));
        ++keys;
    }
    child.collect(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    child.send("\r");
    child.finish(60s);
    return keys + 1;
}

// Every key got its short menu (the start menu ends the same way).
void expect_menus(const ChildResult& r, long keys) {
    EXPECT_EQ(count_of(r.out_text, "[Enter] Stop\n\n"), static_cast<std::size_t>(keys + 1));
}

TEST(Soak, RoomRealTime) {
    const double seconds = soak_seconds();
    TempDir dir;
    Child child;
    ASSERT_TRUE(child.start(ANC_ROOM, {"--record", dir.path.string()}));
    const long keys = drive_real_time(child, seconds);
    const ChildResult& r = child.result;
    ASSERT_FALSE(r.timed_out) << "anc-room did not end after Enter";
    EXPECT_EQ(r.status, 0) << r.err_text;
    expect_menus(r, keys);
    // anc-room reports its devices' counts on standard error only when one is not zero.
    unsigned long long dry = 0, dropped = 0;
    const std::size_t at = r.err_text.find("ran dry for ");
    if (at != std::string::npos) {
        std::sscanf(r.err_text.c_str() + at, "ran dry for %llu frames; %llu", &dry, &dropped);
    }
    const WavScan mic = scan_wav(dir.file("mic.wav"));
    EXPECT_EQ(mic.error, "");
    std::printf("soak: anc-room real time: %.0f s, %ld keys, %lld capture samples delivered, "
                "%llu capture blocks lost (%llu samples), playback dry for %llu frames, peak "
                "memory %ld MB\n",
                seconds, keys, static_cast<long long>(mic.frames), dropped / BLOCK_FRAMES, dropped,
                dry, r.max_rss_kb / 1024);
    EXPECT_EQ(r.err_text, "") << "a capture block was lost or playback ran dry";
    EXPECT_GE(mic.frames, static_cast<std::int64_t>((seconds - 2.0) * SAMPLE_RATE));
}

// A device's counts as the ALSA device prints them at close.
struct AlsaStats {
    unsigned xruns = 0;
    unsigned long long dropped = 0;
    unsigned long long silence = 0;
};

bool alsa_stats(const std::string& err, const std::string& name, AlsaStats& s) {
    const std::string key = "alsa " + name + ": ";
    const std::size_t at = err.find(key);
    return at != std::string::npos &&
           std::sscanf(err.c_str() + at + key.size(),
                       "%u xruns, %llu frames dropped, %llu frames of silence", &s.xruns,
                       &s.dropped, &s.silence) == 3;
}

TEST(Soak, AncThroughTheSoundServer) {
    if (std::getenv("ANC_SOUND_SERVER") == nullptr) {
        GTEST_SKIP() << "needs a private sound server (scripts/soak starts one)";
    }
    const double seconds = soak_seconds();
    Child child;
    ASSERT_TRUE(child.start(ANC, {}, {"ANC_ALSA_STATS=1"}));
    const long keys = drive_real_time(child, seconds);
    const ChildResult& r = child.result;
    ASSERT_FALSE(r.timed_out) << "anc did not end after Enter";
    EXPECT_EQ(r.status, 0) << r.err_text;
    expect_menus(r, keys);
    AlsaStats capture, playback;
    ASSERT_TRUE(alsa_stats(r.err_text, "capture", capture)) << r.err_text;
    ASSERT_TRUE(alsa_stats(r.err_text, "playback", playback)) << r.err_text;
    std::printf("soak: anc through the sound server: %.0f s, %ld keys, capture: %u xruns, "
                "%llu capture blocks lost (%llu frames); playback: %u xruns, %llu frames of "
                "silence; peak memory %ld MB\n",
                seconds, keys, capture.xruns, capture.dropped / BLOCK_FRAMES, capture.dropped,
                playback.xruns, playback.silence, r.max_rss_kb / 1024);
    EXPECT_EQ(capture.dropped, 0u) << "a capture block was lost";
}

} // namespace
} // namespace anc::reliability
