// The recording fake as a device: answers for bad handles and closed devices, a failed open
// that fails once, capture only while running, playback stopped by a pause, and a log that
// stays in bounds.
#include "platform/wave/fake_device.h"
#include "tests/support/pcm_format.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace anc::wave {
namespace {

using anc::test::pcm_format;

using fake::Function;

constexpr UINT HEADER_SIZE = sizeof(WAVEHDR);

class FakeDevice : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
    void TearDown() override { fake::reset(); }
    WAVEFORMATEX mono = pcm_format(1);
    WAVEFORMATEX stereo = pcm_format(2);
};

TEST_F(FakeDevice, AFailedOpenFailsOnceAndLeavesEveryLaterCallFailing) {
    HWAVEIN in = reinterpret_cast<HWAVEIN>(0x1);
    fake::fail_next_open(Function::waveInOpen);
    EXPECT_EQ(wave::waveInOpen(&in, WAVE_MAPPER, &mono, 0, 0, CALLBACK_NULL),
              MMRESULT{MMSYSERR_BADDEVICEID});
    EXPECT_EQ(in, nullptr);
    WAVEHDR header{};
    EXPECT_EQ(wave::waveInPrepareHeader(in, &header, HEADER_SIZE), MMRESULT{MMSYSERR_INVALHANDLE});
    EXPECT_EQ(header.dwFlags, 0u);
    EXPECT_EQ(wave::waveInStart(in), MMRESULT{MMSYSERR_INVALHANDLE});
    EXPECT_EQ(wave::waveInClose(in), MMRESULT{MMSYSERR_INVALHANDLE});

    EXPECT_EQ(wave::waveInOpen(&in, WAVE_MAPPER, &mono, 0, 0, CALLBACK_NULL),
              MMRESULT{MMSYSERR_NOERROR});
    EXPECT_NE(in, nullptr);
    HWAVEIN second = reinterpret_cast<HWAVEIN>(0x1);
    EXPECT_EQ(wave::waveInOpen(&second, WAVE_MAPPER, &mono, 0, 0, CALLBACK_NULL),
              MMRESULT{MMSYSERR_ALLOCATED});
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(wave::waveInClose(in), MMRESULT{MMSYSERR_NOERROR});
    EXPECT_EQ(wave::waveInStart(in), MMRESULT{MMSYSERR_INVALHANDLE}); // closed

    HWAVEOUT out = nullptr;
    EXPECT_EQ(wave::waveOutOpen(&out, 3, &stereo, 0, 0, CALLBACK_NULL),
              MMRESULT{MMSYSERR_BADDEVICEID});
    WAVEFORMATEX eight_bit = stereo;
    eight_bit.wBitsPerSample = 8;
    EXPECT_EQ(wave::waveOutOpen(&out, WAVE_MAPPER, &eight_bit, 0, 0, CALLBACK_NULL),
              MMRESULT{WAVERR_BADFORMAT});
    EXPECT_EQ(wave::waveOutPause(reinterpret_cast<HWAVEOUT>(&in)), MMRESULT{MMSYSERR_INVALHANDLE});

    ASSERT_EQ(fake::call_count(), 11);
    EXPECT_EQ(fake::call(0).result, MMRESULT{MMSYSERR_BADDEVICEID});
    EXPECT_EQ(fake::call(1).function, Function::waveInPrepareHeader);
    EXPECT_EQ(fake::call(1).result, MMRESULT{MMSYSERR_INVALHANDLE});
    EXPECT_EQ(fake::call(10).function, Function::waveOutPause);
}

TEST_F(FakeDevice, CapturesOnlyWhileRunningAndPlaysOnlyUntilPaused) {
    HWAVEIN in = nullptr;
    HWAVEOUT out = nullptr;
    wave::waveInOpen(&in, WAVE_MAPPER, &mono, 0, 0, CALLBACK_NULL);
    wave::waveOutOpen(&out, WAVE_MAPPER, &stereo, 0, 0, CALLBACK_NULL);
    std::int16_t capture_block[4] = {};
    std::int16_t playback_block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    WAVEHDR in_header{};
    in_header.lpData = reinterpret_cast<char*>(capture_block);
    in_header.dwBufferLength = sizeof capture_block;
    WAVEHDR out_header{};
    out_header.lpData = reinterpret_cast<char*>(playback_block);
    out_header.dwBufferLength = sizeof playback_block;
    wave::waveInPrepareHeader(in, &in_header, HEADER_SIZE);
    wave::waveInAddBuffer(in, &in_header, HEADER_SIZE);
    wave::waveOutPrepareHeader(out, &out_header, HEADER_SIZE);
    wave::waveOutWrite(out, &out_header, HEADER_SIZE);

    const std::int16_t samples[6] = {11, 12, 13, 14, 15, 16};
    EXPECT_EQ(fake::capture_samples(samples, 6), 0); // not started
    wave::waveInStart(in);
    EXPECT_EQ(fake::capture_samples(samples, 6), 4); // one block of 4, two dropped
    EXPECT_EQ(in_header.dwFlags, DWORD{WHDR_DONE | WHDR_PREPARED});
    EXPECT_EQ(capture_block[3], 14);
    wave::waveInStop(in);
    EXPECT_FALSE(fake::capture_running());

    std::int16_t played[4] = {};
    EXPECT_EQ(fake::play_frames(played, 2), 2);
    EXPECT_EQ(played[3], 4);
    wave::waveOutPause(out);
    EXPECT_EQ(fake::play_frames(played, 2), 0);
    EXPECT_EQ(fake::playback_queued(), 1);
    EXPECT_EQ(wave::waveOutUnprepareHeader(out, &out_header, HEADER_SIZE),
              MMRESULT{WAVERR_STILLPLAYING});
    EXPECT_EQ(wave::waveOutClose(out), MMRESULT{MMSYSERR_NOERROR});
    EXPECT_EQ(fake::playback_queued(), 0);
    EXPECT_EQ(wave::waveInClose(in), MMRESULT{MMSYSERR_NOERROR});
}

TEST_F(FakeDevice, TheLogKeepsTheFirstCallsAndCountsTheRest) {
    for (int i = 0; i < fake::CALL_CAPACITY + 5; ++i) {
        wave::waveInStart(nullptr);
    }
    EXPECT_EQ(fake::call_count(), fake::CALL_CAPACITY);
    EXPECT_EQ(fake::calls_dropped(), 5);
    fake::clear_calls();
    EXPECT_EQ(fake::call_count(), 0);
    EXPECT_EQ(fake::calls_dropped(), 0);
}

} // namespace
} // namespace anc::wave
