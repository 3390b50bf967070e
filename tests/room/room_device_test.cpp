// The room device behind the wave API, driven the way the program drives it: 40 capture and
// 40 playback blocks primed, capture started, then each full capture block turned into a
// playback block and both queued again.
#include "platform/wave/room_device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "audio/wave_stream.h"
#include "common/constants.h"
#include "dsp/block_processor.h"
#include "platform/wave/wave_api.h"
#include "tests/room/wav_fixture.h"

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
            if (std::chrono::steady_clock::now() > end)
                return false;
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
    for (std::size_t t = 0; t < samples; t += BLOCK_FRAMES) {
        EXPECT_TRUE(model->sound(&playback[2 * t], BLOCK_FRAMES));
        EXPECT_TRUE(model->listen(&mic[t], BLOCK_FRAMES));
    }
    return mic;
}

room::RoomSetup noisy_room() {
    room::RoomSetup setup;
    setup.paths = {0.3, 3, 0.6, 1};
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

TEST(RoomDeviceLockStep, TheMicrophoneHearsThePlaybackStreamThroughTheRoom) {
    const room::RoomSetup setup = noisy_room();
    const int blocks = 200;
    auto rings = run_lock_step(setup, blocks);
    ASSERT_EQ(rings->mic.size(), std::size_t{blocks * BLOCK_FRAMES});
    // Playback block 40 + j is what was computed from capture block j: the microphone stream
    // is the room model run offline over everything written.
    EXPECT_EQ(rings->mic, offline_mic(setup, rings->written, rings->mic.size()));
    // And the tone did reach the microphone after the one second of primed silence.
    int loud = 0;
    for (std::size_t t = 8000; t < rings->mic.size(); ++t)
        loud += std::abs(rings->mic[t]) > 1000;
    EXPECT_GT(loud, 1000);
    EXPECT_EQ(room_device_counts().dry_frames, 0u);
    EXPECT_EQ(room_device_counts().dropped_samples, 0u);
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
    for (int b = 0; b < BLOCK_COUNT; ++b)
        EXPECT_EQ(load_flags(w.capture_headers[b]), WHDR_DONE | WHDR_PREPARED) << b;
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
    EXPECT_FALSE(std::filesystem::exists(dir.file("mic.wav.part")));
}

TEST(RoomDevice, AnUnwritableRecordingIsRefusedAtConfiguration) {
    room::TempDir dir;
    RoomDeviceConfig config;
    config.record_dir = dir.file("missing");
    const std::string error = room_device_configure(config);
    EXPECT_NE(error, "");
    EXPECT_EQ(room_device_finish(), "");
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
    for (int b = 0; b < 48 && rings->wait_ready(5000); ++b)
        rings->process(*processor, state);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    rings->wave.shutdown();
    ASSERT_EQ(rings->mic.size(), std::size_t{48 * BLOCK_FRAMES});
    // 48 blocks of 25 ms cannot come before 1.2 s (less the first period).
    EXPECT_GE(elapsed, std::chrono::milliseconds(1150));
    // The first second is silence; block 40 on carries the tone through the room.
    for (int t = 0; t < 8000; ++t)
        ASSERT_EQ(rings->mic[static_cast<std::size_t>(t)], 0) << t;
    int loud = 0;
    for (std::size_t t = 8000; t < rings->mic.size(); ++t)
        loud += std::abs(rings->mic[t]) > 1000;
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
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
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

} // namespace
} // namespace anc::wave
