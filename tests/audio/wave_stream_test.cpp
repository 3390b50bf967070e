// WaveStream against the recording fake: the calls it makes, in order and with their arguments,
// the header fields at each call, readiness, recycling, shutdown and failed opens.
#include "audio/wave_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/wave/fake_device.h"

namespace anc {
namespace {

using namespace anc::wave;
using fake::Function;

constexpr UINT HEADER_SIZE = sizeof(WAVEHDR);

// One expected call: the function, the handle and the header it is given.
struct Expected {
    Function function;
    const void* handle;
    WAVEHDR* header;
};

class WaveStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        // Garbage everywhere, so that every zeroing and every field set is seen.
        std::memset(static_cast<void*>(stream.get()), 0x5A, sizeof(WaveStream));
        stream->capture_handle = nullptr;
        stream->playback_handle = nullptr;
    }
    void TearDown() override { fake::reset(); }

    // open, prime, start, then the log starts afresh.
    void start_stream() {
        stream->open();
        stream->prime();
        stream->start();
        fake::clear_calls();
    }

    // The capture hardware fills the next queued block with value, value+1, ...
    static void capture_block(std::int16_t first_value) {
        std::int16_t samples[BLOCK_FRAMES];
        for (int i = 0; i < BLOCK_FRAMES; ++i) {
            samples[i] = static_cast<std::int16_t>(first_value + i);
        }
        ASSERT_EQ(fake::capture_samples(samples, BLOCK_FRAMES), BLOCK_FRAMES);
    }

    void expect_calls(int first, const std::vector<Expected>& expected) {
        ASSERT_GE(fake::call_count(), first + static_cast<int>(expected.size()));
        for (std::size_t k = 0; k < expected.size(); ++k) {
            const fake::Call& c = fake::call(first + static_cast<int>(k));
            SCOPED_TRACE("call " + std::to_string(first + static_cast<int>(k)));
            EXPECT_STREQ(fake::function_name(c.function),
                         fake::function_name(expected[k].function));
            EXPECT_EQ(c.handle, expected[k].handle);
            EXPECT_EQ(c.header, expected[k].header);
            if (expected[k].header != nullptr) {
                EXPECT_EQ(c.header_size, HEADER_SIZE);
            }
        }
    }

    std::vector<Expected> shutdown_calls() {
        std::vector<Expected> calls = {{Function::waveInStop, stream->capture_handle, nullptr},
                                       {Function::waveOutPause, stream->playback_handle, nullptr}};
        for (int b = 0; b < BLOCK_COUNT; ++b) {
            calls.push_back({Function::waveInUnprepareHeader, stream->capture_handle,
                             &stream->capture_headers[b]});
            calls.push_back({Function::waveOutUnprepareHeader, stream->playback_handle,
                             &stream->playback_headers[b]});
        }
        calls.push_back({Function::waveInClose, stream->capture_handle, nullptr});
        calls.push_back({Function::waveOutClose, stream->playback_handle, nullptr});
        return calls;
    }

    std::unique_ptr<WaveStream> stream = std::make_unique<WaveStream>();
};

void expect_format(const WAVEFORMATEX& f, WORD channels, DWORD bytes_per_sec, WORD align) {
    EXPECT_EQ(f.wFormatTag, 1);
    EXPECT_EQ(f.nChannels, channels);
    EXPECT_EQ(f.nSamplesPerSec, 8000u);
    EXPECT_EQ(f.nAvgBytesPerSec, bytes_per_sec);
    EXPECT_EQ(f.nBlockAlign, align);
    EXPECT_EQ(f.wBitsPerSample, 16);
    EXPECT_EQ(f.cbSize, 0);
}

TEST_F(WaveStreamTest, OpenOpensCaptureThenPlaybackOnTheDefaultDevicesWithoutCallbacks) {
    stream->open();
    ASSERT_EQ(fake::call_count(), 2);
    const fake::Call& in = fake::call(0);
    const fake::Call& out = fake::call(1);
    EXPECT_EQ(in.function, Function::waveInOpen);
    EXPECT_EQ(out.function, Function::waveOutOpen);
    EXPECT_EQ(in.handle_address, &stream->capture_handle);
    EXPECT_EQ(out.handle_address, &stream->playback_handle);
    EXPECT_EQ(in.format_address, &stream->capture_format);
    EXPECT_EQ(out.format_address, &stream->playback_format);
    for (const fake::Call* c : {&in, &out}) {
        EXPECT_EQ(c->device_id, 0xFFFFFFFFu);
        EXPECT_EQ(c->callback, 0u);
        EXPECT_EQ(c->instance, 0u);
        EXPECT_EQ(c->open_flags, 0u);
        EXPECT_EQ(c->result, MMRESULT{MMSYSERR_NOERROR});
    }
    expect_format(in.format, 1, 16000, 2);
    expect_format(out.format, 2, 32000, 4);
    EXPECT_NE(stream->capture_handle, nullptr);
    EXPECT_NE(stream->playback_handle, nullptr);
}

TEST_F(WaveStreamTest, PrimeZeroesBothStoresAndQueuesEveryPairCaptureFirst) {
    stream->open();
    fake::clear_calls();
    stream->prime();

    for (const auto& block : stream->capture_pcm) {
        for (std::int16_t s : block) {
            ASSERT_EQ(s, 0);
        }
    }
    for (const auto& block : stream->playback_pcm) {
        for (const auto& frame : block) {
            ASSERT_EQ(frame[0], 0);
            ASSERT_EQ(frame[1], 0);
        }
    }

    std::vector<Expected> expected;
    for (int b = 0; b < BLOCK_COUNT; ++b) {
        expected.push_back(
            {Function::waveInPrepareHeader, stream->capture_handle, &stream->capture_headers[b]});
        expected.push_back(
            {Function::waveInAddBuffer, stream->capture_handle, &stream->capture_headers[b]});
        expected.push_back({Function::waveOutPrepareHeader, stream->playback_handle,
                            &stream->playback_headers[b]});
        expected.push_back(
            {Function::waveOutWrite, stream->playback_handle, &stream->playback_headers[b]});
    }
    ASSERT_EQ(fake::call_count(), 4 * BLOCK_COUNT);
    expect_calls(0, expected);

    // Each header as it was when its prepare call came in: its own block, the whole block's
    // length, every other field zero.
    const char* capture_base = reinterpret_cast<const char*>(stream->capture_pcm);
    const char* playback_base = reinterpret_cast<const char*>(stream->playback_pcm);
    for (int b = 0; b < BLOCK_COUNT; ++b) {
        SCOPED_TRACE("block " + std::to_string(b));
        const WAVEHDR& in = fake::call(4 * b).header_fields;
        const WAVEHDR& out = fake::call(4 * b + 2).header_fields;
        EXPECT_EQ(in.lpData, capture_base + 400 * b);
        EXPECT_EQ(out.lpData, playback_base + 800 * b);
        EXPECT_EQ(in.dwBufferLength, 400u);
        EXPECT_EQ(out.dwBufferLength, 800u);
        for (const WAVEHDR* h : {&in, &out}) {
            EXPECT_EQ(h->dwBytesRecorded, 0u);
            EXPECT_EQ(h->dwUser, 0u);
            EXPECT_EQ(h->dwFlags, 0u);
            EXPECT_EQ(h->dwLoops, 0u);
            EXPECT_EQ(h->lpNext, nullptr);
            EXPECT_EQ(h->reserved, 0u);
        }
    }
    EXPECT_EQ(fake::capture_queued(), BLOCK_COUNT);
    EXPECT_EQ(fake::playback_queued(), BLOCK_COUNT);
    EXPECT_FALSE(fake::capture_running());
}

TEST_F(WaveStreamTest, StartSetsBlockPosToZeroThenStartsCapture) {
    stream->open();
    stream->prime();
    fake::clear_calls();
    stream->block_pos = 17;
    stream->start();
    EXPECT_EQ(stream->block_pos, 0);
    expect_calls(0, {{Function::waveInStart, stream->capture_handle, nullptr}});
    EXPECT_EQ(fake::call_count(), 1);
    EXPECT_TRUE(fake::capture_running());
}

TEST_F(WaveStreamTest, BlockReadyOnlyOnceTheDeviceHasFilledBlockZero) {
    start_stream();
    for (int poll = 0; poll < 3; ++poll) {
        EXPECT_FALSE(stream->block_ready());
    }
    capture_block(100);
    EXPECT_TRUE(stream->block_ready());
    EXPECT_EQ(stream->capture_headers[0].dwBytesRecorded, 400u);
    EXPECT_EQ(fake::call_count(), 0); // polling makes no call
    // Sample i of block 0 is what the device captured i-th.
    EXPECT_EQ(stream->capture_pcm[0][0], 100);
    EXPECT_EQ(stream->capture_pcm[0][199], 299);
}

TEST_F(WaveStreamTest, BlockReadyIsTheExactEqualityWithThree) {
    struct Row {
        DWORD flags;
        bool ready;
    };
    const Row rows[] = {
        {0, false},          {WHDR_DONE, false}, {WHDR_PREPARED, false},  {3, true},
        {3 | 4, false},      {3 | 0x10, false},  {3 | 0x8000, false},     {3 | 0x80000000, false},
        {0xFFFFFFFF, false}, {1 | 4, false},     {0x80000000 | 2, false}, {0x100 | 3, false},
    };
    start_stream();
    for (const Row& row : rows) {
        stream->capture_headers[0].dwFlags = row.flags;
        EXPECT_EQ(stream->block_ready(), row.ready) << "flags " << row.flags;
    }
}

TEST_F(WaveStreamTest, BlockReadyLooksOnlyAtHeaderBlockPos) {
    start_stream();
    for (int b = 0; b < BLOCK_COUNT; ++b) {
        stream->capture_headers[b].dwFlags = 3;
    }
    stream->capture_headers[5].dwFlags = 2;
    stream->block_pos = 5;
    EXPECT_FALSE(stream->block_ready());
    stream->block_pos = 6;
    EXPECT_TRUE(stream->block_ready());
}

TEST_F(WaveStreamTest, RecycleWritesPlaybackFirstThenClearsAndRequeuesOnlyThatCaptureHeader) {
    start_stream();
    for (int b = 0; b < BLOCK_COUNT; ++b) {
        SCOPED_TRACE("block_pos " + std::to_string(b));
        capture_block(static_cast<std::int16_t>(b));
        ASSERT_TRUE(stream->block_ready());
        const WAVEHDR playback_before = stream->playback_headers[b];
        DWORD flags_before[BLOCK_COUNT];
        for (int k = 0; k < BLOCK_COUNT; ++k) {
            flags_before[k] = stream->capture_headers[k].dwFlags;
        }
        fake::clear_calls();

        stream->recycle();

        ASSERT_EQ(fake::call_count(), 3);
        expect_calls(
            0,
            {{Function::waveOutWrite, stream->playback_handle, &stream->playback_headers[b]},
             {Function::waveInPrepareHeader, stream->capture_handle, &stream->capture_headers[b]},
             {Function::waveInAddBuffer, stream->capture_handle, &stream->capture_headers[b]}});
        // The playback header went out untouched, and was not prepared again.
        EXPECT_EQ(std::memcmp(&fake::call(0).header_fields, &playback_before, sizeof(WAVEHDR)), 0);
        // The capture header came to its prepare with flags 0 and its other fields kept.
        const WAVEHDR& prepared = fake::call(1).header_fields;
        EXPECT_EQ(prepared.dwFlags, 0u);
        EXPECT_EQ(prepared.lpData, reinterpret_cast<char*>(stream->capture_pcm[b]));
        EXPECT_EQ(prepared.dwBufferLength, 400u);
        EXPECT_EQ(prepared.dwBytesRecorded, 400u);
        for (int k = 0; k < BLOCK_COUNT; ++k) {
            if (k != b) {
                EXPECT_EQ(stream->capture_headers[k].dwFlags, flags_before[k]) << "header " << k;
            }
        }
        EXPECT_FALSE(stream->block_ready()) << "the next header is not filled yet";
        EXPECT_EQ(stream->block_pos, (b + 1) % BLOCK_COUNT);
    }
    EXPECT_EQ(stream->block_pos, 0);
    // The recycled header 0 reads as ready only after the device has filled it anew.
    stream->block_pos = 0;
    EXPECT_FALSE(stream->block_ready());
}

TEST_F(WaveStreamTest, RecycledBlocksSoundInRingOrderBehindTheSilenceOfPriming) {
    start_stream();
    std::vector<std::int16_t> played((BLOCK_COUNT + 3) * BLOCK_FRAMES * 2);
    // As in a real run, playback block b has sounded by the time capture block b is full.
    // Block 0 is recycled unchanged (silence), blocks 1 and 2 carry a pattern each.
    for (int b = 0; b < 3; ++b) {
        ASSERT_EQ(fake::play_frames(&played[2 * BLOCK_FRAMES * b], BLOCK_FRAMES), BLOCK_FRAMES);
        capture_block(0);
        ASSERT_TRUE(stream->block_ready());
        if (b > 0) {
            for (int i = 0; i < BLOCK_FRAMES; ++i) {
                stream->playback_pcm[b][i][0] = static_cast<std::int16_t>(1000 * b + i);
                stream->playback_pcm[b][i][1] = static_cast<std::int16_t>(-1000 * b - i);
            }
        }
        stream->recycle();
    }
    // The 37 primed blocks left, then blocks 0, 1, 2 as recycled.
    EXPECT_EQ(fake::playback_queued(), BLOCK_COUNT);
    const int frames = static_cast<int>(played.size() / 2);
    const int rest = frames - 3 * BLOCK_FRAMES;
    ASSERT_EQ(fake::play_frames(&played[2 * 3 * BLOCK_FRAMES], rest), rest);
    for (int t = 0; t < frames; ++t) {
        const int block = t / BLOCK_FRAMES;
        const int i = t % BLOCK_FRAMES;
        const bool patterned = block == BLOCK_COUNT + 1 || block == BLOCK_COUNT + 2;
        const int k = block - BLOCK_COUNT;
        SCOPED_TRACE("frame " + std::to_string(t));
        ASSERT_EQ(played[2 * t], patterned ? 1000 * k + i : 0);
        ASSERT_EQ(played[2 * t + 1], patterned ? -1000 * k - i : 0);
    }
    EXPECT_EQ(fake::playback_queued(), 0);
}

TEST_F(WaveStreamTest, ShutdownStopsPausesReleasesEveryPairThenClosesEvenWithBlocksQueued) {
    start_stream();
    capture_block(1);
    stream->recycle(); // header 0 queued again, the rest still queued from priming
    fake::clear_calls();
    const void* capture_handle = stream->capture_handle;
    const void* playback_handle = stream->playback_handle;

    stream->shutdown();

    ASSERT_EQ(fake::call_count(), 4 + 2 * BLOCK_COUNT);
    expect_calls(0, shutdown_calls());
    EXPECT_EQ(fake::call(0).handle, capture_handle);
    EXPECT_EQ(fake::call(1).handle, playback_handle);
    EXPECT_FALSE(fake::capture_running());
}

// Both opens, one of them, or none fail: every later call is still made, in the same order.
TEST_F(WaveStreamTest, FailedOpensChangeNoCallAndAFailedCaptureNeverReportsABlock) {
    struct Row {
        const char* name;
        bool fail_capture;
        bool fail_playback;
    };
    const Row rows[] = {
        {"both fail", true, true},
        {"capture fails", true, false},
        {"playback fails", false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        if (row.fail_capture) {
            fake::fail_next_open(Function::waveInOpen);
        }
        if (row.fail_playback) {
            fake::fail_next_open(Function::waveOutOpen);
        }
        stream->open();
        EXPECT_EQ(stream->capture_handle == nullptr, row.fail_capture);
        EXPECT_EQ(stream->playback_handle == nullptr, row.fail_playback);
        EXPECT_EQ(fake::call(0).result != MMRESULT{MMSYSERR_NOERROR}, row.fail_capture);
        EXPECT_EQ(fake::call(1).result != MMRESULT{MMSYSERR_NOERROR}, row.fail_playback);
        stream->prime();
        stream->start();
        ASSERT_EQ(fake::call_count(), 2 + 4 * BLOCK_COUNT + 1);
        for (int k = 2; k < fake::call_count(); ++k) {
            const fake::Call& c = fake::call(k);
            const bool capture_call = c.function <= Function::waveInClose;
            EXPECT_EQ(c.result != MMRESULT{MMSYSERR_NOERROR},
                      capture_call ? row.fail_capture : row.fail_playback)
                << fake::function_name(c.function);
        }

        const std::int16_t samples[BLOCK_FRAMES] = {};
        const int taken = fake::capture_samples(samples, BLOCK_FRAMES);
        EXPECT_EQ(taken, row.fail_capture ? 0 : BLOCK_FRAMES);
        EXPECT_EQ(stream->block_ready(), !row.fail_capture);
        if (!row.fail_capture) {
            stream->recycle(); // blocks go round even with no playback device
            EXPECT_EQ(stream->block_pos, 1);
        }

        const int before_shutdown = fake::call_count();
        stream->shutdown();
        ASSERT_EQ(fake::call_count() - before_shutdown, 4 + 2 * BLOCK_COUNT);
        expect_calls(before_shutdown, shutdown_calls());
    }
}

// The device fills a block from another thread while the program polls: the poll sees the
// flags change and, through them, the samples stored before.
TEST_F(WaveStreamTest, BlockReadySeesABlockCompletedOnTheDeviceThread) {
    start_stream();
    std::thread device([] {
        std::int16_t samples[BLOCK_FRAMES];
        for (int i = 0; i < BLOCK_FRAMES; ++i) {
            samples[i] = static_cast<std::int16_t>(7 * i - 300);
        }
        fake::capture_samples(samples, BLOCK_FRAMES);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < deadline) {
        ready = stream->block_ready();
    }
    device.join();
    ASSERT_TRUE(ready);
    for (int i = 0; i < BLOCK_FRAMES; ++i) {
        ASSERT_EQ(stream->capture_pcm[0][i], 7 * i - 300);
    }
}

} // namespace
} // namespace anc
