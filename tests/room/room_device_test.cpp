// The room device behind the wave API, driven the way the program drives it: 40 capture and
// 40 playback blocks primed, capture started, then each full capture block turned into a
// playback block and both queued again.
#include "platform/wave/room_device.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "audio/wave_stream.h"
#include "common/constants.h"
#include "dsp/block_processor.h"
#include "platform/wave/wave_api.h"
#include "tests/support/wav_fixture.h"

namespace anc::wave {
namespace {

constexpr WAVEFORMATEX MONO = {WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
constexpr WAVEFORMATEX STEREO = {WAVE_FORMAT_PCM, 2, 8000, 32000, 4, 16, 0};

// The program's rings over the room device, with the two streams as the program saw them.
struct Streams {
    WaveStream wave;
    std::vector<std::int16_t> mic;     // every capture sample taken, in order
    std::vector<std::int16_t> written; // every playback frame written, primed blocks first

    void open_and_start() {
        wave.open();
        wave.prime();
        written.assign(BLOCK_COUNT * BLOCK_FRAMES * 2, 0);
        wave.start();
    }

    // Waits for the next capture block, at most timeout_ms (the real-time clock).
    bool wait_ready(int timeout_ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!wave.block_ready()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

    // Processes the ready block and hands both back, keeping what went by.
    void process(BlockProcessor& processor, const ControlState& state) {
        const int b = wave.block_pos;
        mic.insert(mic.end(), wave.capture_pcm[b], wave.capture_pcm[b] + BLOCK_FRAMES);
        processor.process_block(wave.capture_pcm[b], &wave.playback_pcm[b][0][0], state);
        written.insert(written.end(), &wave.playback_pcm[b][0][0],
                       &wave.playback_pcm[b][0][0] + 2 * BLOCK_FRAMES);
        wave.recycle();
    }
};

// The microphone stream that the room model computes from a playback stream, offline.
std::vector<std::int16_t> offline_mic(const room::RoomSetup& setup,
                                      const std::vector<std::int16_t>& playback,
                                      std::size_t samples) {
    auto model = std::make_unique<room::RoomModel>();
    model->setup = setup;
    model->reset();
    std::vector<std::int16_t> mic(samples);
    std::size_t sounded = 0;
    for (std::size_t t = 0; t < samples; t += BLOCK_FRAMES) {
        while (!model->can_listen(BLOCK_FRAMES)) {
            EXPECT_TRUE(model->sound(&playback[2 * sounded], BLOCK_FRAMES));
            sounded += BLOCK_FRAMES;
        }
        EXPECT_TRUE(model->listen(&mic[t], BLOCK_FRAMES));
    }
    return mic;
}

room::RoomSetup noisy_room() {
    room::RoomSetup setup;
    room::set_paths(setup, {0.3, 3, 0.6, 1});
    setup.ambient.kind = room::AmbientKind::noise;
    setup.ambient.noise_rms = 50.0;
    setup.ambient.noise_seed = 9;
    return setup;
}

// The program's loop with the block processor, in lock-step: returns the rings afterwards.
std::unique_ptr<Streams> run_lock_step(const room::RoomSetup& setup, int blocks,
                                       const std::string& record_dir = "") {
    RoomDeviceConfig config;
    config.setup = setup;
    config.clock = RoomClock::lock_step;
    config.record_dir = record_dir;
    EXPECT_EQ(room_device_configure(config), "");
    auto rings = std::make_unique<Streams>();
    auto processor = std::make_unique<BlockProcessor>();
    processor->reset();
    const ControlState state;
    rings->open_and_start();
    for (int b = 0; b < blocks; ++b) {
        // Lock-step: the block is there as soon as the previous one was recycled.
        EXPECT_TRUE(rings->wave.block_ready()) << "block " << b;
        rings->process(*processor, state);
    }
    rings->wave.shutdown();
    EXPECT_EQ(room_device_finish(), "");
    return rings;
}

// The program run in lock-step in the room hears what the room model computes offline.
void check_heard_through(const room::RoomSetup& setup) {
    const int blocks = 200;
    auto rings = run_lock_step(setup, blocks);
    ASSERT_EQ(rings->mic.size(), std::size_t{blocks * BLOCK_FRAMES});
    // Playback block 40 + j is what was computed from capture block j: the microphone stream
    // is the room model run offline over everything written.
    EXPECT_EQ(rings->mic, offline_mic(setup, rings->written, rings->mic.size()));
    // And the tone did reach the microphone after the one second of primed silence.
    int loud = 0;
    for (std::size_t t = 8000; t < rings->mic.size(); ++t) {
        loud += std::abs(rings->mic[t]) > 1000;
    }
    EXPECT_GT(loud, 1000);
    EXPECT_EQ(room_device_counts().dry_frames, 0u);
    EXPECT_EQ(room_device_counts().dropped_samples, 0u);
}

TEST(RoomDeviceLockStep, TheMicrophoneHearsThePlaybackStreamThroughTheRoom) {
    room::RoomSetup ahead = noisy_room(); // playback 39 blocks ahead of capture
    room::set_paths(ahead, {0.3, -3000, 0.6, -7800});
    for (const room::RoomSetup& setup : {noisy_room(), ahead}) {
        check_heard_through(setup);
    }
}

TEST(RoomDeviceLockStep, TwoRunsGiveTheSameStreams) {
    auto first = run_lock_step(noisy_room(), 120);
    auto second = run_lock_step(noisy_room(), 120);
    EXPECT_EQ(first->mic, second->mic);
    EXPECT_EQ(first->written, second->written);
}

TEST(RoomDeviceLockStep, CaptureWaitsForBothAWrittenAndAQueuedBlock) {
    RoomDeviceConfig config;
    config.clock = RoomClock::lock_step;
    ASSERT_EQ(room_device_configure(config), "");
    auto rings = std::make_unique<Streams>();
    WaveStream& w = rings->wave;
    rings->open_and_start();
    // All 40 primed playback blocks were there, so all 40 capture blocks are full.
    for (int b = 0; b < BLOCK_COUNT; ++b) {
        EXPECT_EQ(load_flags(w.capture_headers[b]), WHDR_DONE | WHDR_PREPARED) << b;
    }
    // A capture block queued again waits for the next playback block.
    publish_flags(w.capture_headers[0], 0);
    waveInPrepareHeader(w.capture_handle, &w.capture_headers[0], sizeof(WAVEHDR));
    waveInAddBuffer(w.capture_handle, &w.capture_headers[0], sizeof(WAVEHDR));
    EXPECT_EQ(load_flags(w.capture_headers[0]), WHDR_PREPARED);
    waveOutWrite(w.playback_handle, &w.playback_headers[0], sizeof(WAVEHDR));
    EXPECT_EQ(load_flags(w.capture_headers[0]), WHDR_DONE | WHDR_PREPARED);
    EXPECT_EQ(w.capture_headers[0].dwBytesRecorded, 400u);
    w.shutdown();
}

TEST(RoomDeviceLockStep, RecordsBothStreams) {
    room::TempDir dir;
    const room::RoomSetup setup = noisy_room();
    auto rings = run_lock_step(setup, 100, dir.path.string());
    SF_INFO info;
    const std::vector<std::int16_t> mic = room::read_test_wav(dir.file("mic.wav"), info);
    EXPECT_EQ(info.channels, 1);
    // Every sample delivered: the blocks the program took, and the 40 still full in the ring.
    ASSERT_EQ(mic.size(), rings->mic.size() + BLOCK_COUNT * BLOCK_FRAMES);
    EXPECT_TRUE(std::equal(rings->mic.begin(), rings->mic.end(), mic.begin()));
    const std::vector<std::int16_t> playback = room::read_test_wav(dir.file("playback.wav"), info);
    EXPECT_EQ(info.channels, 2);
    // Sounded: every block written, one for each capture block delivered.
    EXPECT_EQ(playback, rings->written);
    EXPECT_EQ(playback.size(), 2 * mic.size());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 2); // no more
}

TEST(RoomDevice, AnUnwritableRecordingIsRefusedAtConfiguration) {
    room::TempDir dir;
    std::ofstream(dir.file("plain")) << "x";
    RoomDeviceConfig config;
    config.record_dir = dir.file("plain");
    EXPECT_EQ(room_device_configure(config), dir.file("plain") + ": exists and is not a folder");
    EXPECT_EQ(room_device_finish(), "");
}

TEST(RoomDevice, AMissingRecordingFolderIsMade) {
    room::TempDir dir;
    RoomDeviceConfig config;
    config.record_dir = dir.file("new/recording");
    ASSERT_EQ(room_device_configure(config), "");
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("new/recording")));
    EXPECT_EQ(room_device_finish(), "");
    EXPECT_TRUE(std::filesystem::exists(dir.file("new/recording/mic.wav")));
}

TEST(RoomDevice, OpensOnlyItsFormatsOnce) {
    ASSERT_EQ(room_device_configure(RoomDeviceConfig{}), "");
    HWAVEIN in = nullptr;
    HWAVEOUT out = nullptr;
    EXPECT_EQ(waveInOpen(&in, WAVE_MAPPER, &STEREO, 0, 0, CALLBACK_NULL), WAVERR_BADFORMAT);
    EXPECT_EQ(waveOutOpen(&out, WAVE_MAPPER, &MONO, 0, 0, CALLBACK_NULL), WAVERR_BADFORMAT);
    WAVEFORMATEX fast = MONO;
    fast.nSamplesPerSec = 44100;
    EXPECT_EQ(waveInOpen(&in, WAVE_MAPPER, &fast, 0, 0, CALLBACK_NULL), WAVERR_BADFORMAT);
    EXPECT_EQ(waveInOpen(&in, 7, &MONO, 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(in, nullptr);
    EXPECT_EQ(waveInStart(in), MMSYSERR_INVALHANDLE);
    ASSERT_EQ(waveInOpen(&in, WAVE_MAPPER, &MONO, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    HWAVEIN again = nullptr;
    EXPECT_EQ(waveInOpen(&again, WAVE_MAPPER, &MONO, 0, 0, CALLBACK_NULL), MMSYSERR_ALLOCATED);
    EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(in), MMSYSERR_INVALHANDLE);
}

TEST(RoomDeviceRealTime, DeliversBlocksInOrderOnItsClock) {
    ASSERT_EQ(room_device_configure(RoomDeviceConfig{}), "");
    auto rings = std::make_unique<Streams>();
    auto processor = std::make_unique<BlockProcessor>();
    processor->reset();
    const ControlState state;
    rings->open_and_start();
    const auto start = std::chrono::steady_clock::now();
    for (int b = 0; b < 48 && rings->wait_ready(5000); ++b) {
        rings->process(*processor, state);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    rings->wave.shutdown();
    ASSERT_EQ(rings->mic.size(), std::size_t{48 * BLOCK_FRAMES});
    // 48 blocks of 25 ms cannot come before 1.2 s (less the first period).
    EXPECT_GE(elapsed, std::chrono::milliseconds(1150));
    // The first second is silence; block 40 on carries the tone through the room.
    for (int t = 0; t < 8000; ++t) {
        ASSERT_EQ(rings->mic[static_cast<std::size_t>(t)], 0) << t;
    }
    int loud = 0;
    for (std::size_t t = 8000; t < rings->mic.size(); ++t) {
        loud += std::abs(rings->mic[t]) > 1000;
    }
    EXPECT_GT(loud, 500);
}

TEST(RoomDeviceRealTime, CountsDryPlaybackAndDroppedCapture) {
    ASSERT_EQ(room_device_configure(RoomDeviceConfig{}), "");
    HWAVEIN in = nullptr;
    HWAVEOUT out = nullptr;
    ASSERT_EQ(waveInOpen(&in, WAVE_MAPPER, &MONO, 0, 0, CALLBACK_NULL), 0u);
    ASSERT_EQ(waveOutOpen(&out, WAVE_MAPPER, &STEREO, 0, 0, CALLBACK_NULL), 0u);
    std::int16_t capture[BLOCK_FRAMES];
    std::int16_t playback[BLOCK_FRAMES][2] = {};
    WAVEHDR ch{}, ph{};
    ch.lpData = reinterpret_cast<char*>(capture);
    ch.dwBufferLength = sizeof capture;
    ph.lpData = reinterpret_cast<char*>(playback);
    ph.dwBufferLength = sizeof playback;
    waveInPrepareHeader(in, &ch, sizeof ch);
    waveInAddBuffer(in, &ch, sizeof ch);
    waveOutPrepareHeader(out, &ph, sizeof ph);
    waveOutWrite(out, &ph, sizeof ph);
    waveInStart(in);
    // One block each way, never queued again: the clock soon runs dry and drops.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((room_device_counts().dry_frames == 0 || room_device_counts().dropped_samples == 0) &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    waveInStop(in);
    waveOutPause(out);
    const RoomDeviceCounts counts = room_device_counts();
    EXPECT_GT(counts.dry_frames, 0u);
    EXPECT_EQ(counts.dry_frames % BLOCK_FRAMES, 0u);
    EXPECT_GT(counts.dropped_samples, 0u);
    EXPECT_EQ(counts.dropped_samples % BLOCK_FRAMES, 0u);
    EXPECT_EQ(load_flags(ch), WHDR_DONE | WHDR_PREPARED);
    EXPECT_EQ(load_flags(ph), WHDR_DONE | WHDR_PREPARED);
    // Once stopped and paused, nothing more is counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(room_device_counts().dry_frames, counts.dry_frames);
    EXPECT_EQ(room_device_counts().dropped_samples, counts.dropped_samples);
    waveInClose(in);
    waveOutClose(out);
}

// The recording's writer thread stalled, as on a filesystem frozen for half a minute: the
// ticks go on, the ring of 1024 blocks (25.6 s) fills, and the blocks beyond are lost.
int stall_pipe[2] = {-1, -1};
extern "C" void stall_until_released(int) {
    char byte;
    (void)!read(stall_pipe[0], &byte, 1);
}

std::set<long> thread_ids() {
    std::set<long> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ids.insert(std::stol(entry.path().filename().string()));
    }
    return ids;
}

TEST(RoomDeviceRealTime, ARecordingThatCannotKeepUpIsKeptAndSaysWhatIsMissing) {
    room::TempDir dir;
    RoomDeviceConfig config;
    config.record_dir = dir.path.string();
    // A first thread made and joined, so that a runtime starting a helper thread of its own at
    // the first thread (ThreadSanitizer does) has done so before the count.
    std::thread([] {}).join();
    const std::set<long> before = thread_ids();
    ASSERT_EQ(room_device_configure(config), "");
    std::vector<long> started;
    for (const long id : thread_ids()) {
        if (before.count(id) == 0) {
            started.push_back(id);
        }
    }
    ASSERT_EQ(started.size(), 1u); // the writer
    ASSERT_EQ(pipe(stall_pipe), 0);
    struct sigaction stall = {};
    stall.sa_handler = stall_until_released;
    sigemptyset(&stall.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &stall, nullptr), 0);
    ASSERT_EQ(syscall(SYS_tgkill, getpid(), started[0], SIGUSR1), 0);

    HWAVEIN in = nullptr;
    ASSERT_EQ(waveInOpen(&in, WAVE_MAPPER, &MONO, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    std::this_thread::sleep_for(std::chrono::milliseconds(27500)); // 1100 ticks
    ASSERT_EQ(write(stall_pipe[1], "x", 1), 1);
    waveInClose(in);
    const std::uint64_t lost = room_device_counts().lost_record_blocks;
    EXPECT_GE(lost, 20u);
    const std::string error = room_device_finish();
    close(stall_pipe[0]);
    close(stall_pipe[1]);
    signal(SIGUSR1, SIG_DFL);

    // The files are kept, and the line says how much is missing and where.
    const std::string start = std::to_string(lost) + " blocks (";
    ASSERT_EQ(error.rfind(start, 0), 0u) << error;
    const std::string tail =
        " of the run: the recording in " + dir.path.string() + " is kept without them";
    ASSERT_GE(error.size(), tail.size());
    EXPECT_EQ(error.substr(error.size() - tail.size()), tail) << error;
    double seconds = 0, from = 0, to = 0;
    ASSERT_EQ(std::sscanf(error.c_str() + start.size(),
                          "%lf s) could not be recorded in time, from %lf s to %lf s", &seconds,
                          &from, &to),
              3)
        << error;
    EXPECT_DOUBLE_EQ(seconds, static_cast<double>(lost) * 0.025);
    EXPECT_NEAR(to - from, seconds, 1e-9); // one gap: the stall
    EXPECT_GE(from, 25.6 - 1e-9);          // after the ring's 1024 blocks
    SF_INFO info;
    const std::vector<std::int16_t> playback = room::read_test_wav(dir.file("playback.wav"), info);
    EXPECT_EQ(info.channels, 2);
    EXPECT_GE(playback.size(), 1024u * BLOCK_FRAMES * 2);
    EXPECT_TRUE(std::filesystem::exists(dir.file("mic.wav")));
}

} // namespace
} // namespace anc::wave
