// The winmm device on the system's own wave functions: what WaveStream relies on from the
// default capture and playback devices holds through the forwarding (blocks come back in queue
// order with dwFlags exactly 3, a capture header is taken again after its dwFlags was cleared,
// a played header is written again without a new prepare), and calls on a device that could
// not be opened fail and return.
//
// ANC_WAVE_DEVICE says what the machine offers: "null" for a default device that accepts the
// formats and completes blocks (wine on ALSA's null PCM), "absent" for no device at all.
// Unset, the cases that depend on it are skipped.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/wave/wave_api.h"
#include "tests/support/pcm_format.h"

using namespace anc::wave; // types and flag bits; the functions are called as wave::...
namespace wave = anc::wave;

namespace {

using anc::test::pcm_format;

std::string wave_device() {
    const char* value = std::getenv("ANC_WAVE_DEVICE");
    return value ? value : "";
}

// Waits, at most ten seconds, until the device has given the header back with exactly
// WHDR_DONE and WHDR_PREPARED set.
bool wait_done(WAVEHDR& header) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (load_flags(header) != (WHDR_DONE | WHDR_PREPARED)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

constexpr UINT HEADER_SIZE = sizeof(WAVEHDR);
constexpr int BLOCKS = 3;

class WinmmDevice : public testing::Test {
protected:
    void SetUp() override {
        if (wave_device() != "null") {
            GTEST_SKIP() << "needs ANC_WAVE_DEVICE=null (a default device that completes blocks)";
        }
    }
};

TEST_F(WinmmDevice, CaptureFillsBlocksInQueueOrderAndTakesAClearedHeaderAgain) {
    static short pcm[BLOCKS][200];
    WAVEHDR headers[BLOCKS];
    const WAVEFORMATEX format = pcm_format(1);
    wave::HWAVEIN handle = nullptr;
    ASSERT_EQ(wave::waveInOpen(&handle, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL),
              MMSYSERR_NOERROR);
    for (int b = 0; b < BLOCKS; ++b) {
        std::memset(&headers[b], 0, sizeof headers[b]);
        headers[b].lpData = reinterpret_cast<char*>(pcm[b]);
        headers[b].dwBufferLength = 400;
        ASSERT_EQ(wave::waveInPrepareHeader(handle, &headers[b], HEADER_SIZE), MMSYSERR_NOERROR);
        EXPECT_EQ(load_flags(headers[b]) & WHDR_PREPARED, WHDR_PREPARED);
        ASSERT_EQ(wave::waveInAddBuffer(handle, &headers[b], HEADER_SIZE), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(wave::waveInStart(handle), MMSYSERR_NOERROR);
    for (int b = 0; b < BLOCKS; ++b) {
        ASSERT_TRUE(wait_done(headers[b]))
            << "capture block " << b << " dwFlags " << headers[b].dwFlags;
        EXPECT_EQ(headers[b].dwBytesRecorded, 400ul);
    }

    // Recycled as WaveStream does: dwFlags cleared, prepared again without a release, queued.
    headers[0].dwFlags = 0;
    EXPECT_EQ(wave::waveInPrepareHeader(handle, &headers[0], HEADER_SIZE), MMSYSERR_NOERROR);
    EXPECT_EQ(wave::waveInAddBuffer(handle, &headers[0], HEADER_SIZE), MMSYSERR_NOERROR);
    EXPECT_TRUE(wait_done(headers[0])) << "dwFlags " << headers[0].dwFlags;

    EXPECT_EQ(wave::waveInStop(handle), MMSYSERR_NOERROR);
    for (auto& header : headers) {
        EXPECT_EQ(wave::waveInUnprepareHeader(handle, &header, HEADER_SIZE), MMSYSERR_NOERROR);
    }
    EXPECT_EQ(wave::waveInClose(handle), MMSYSERR_NOERROR);
}

TEST_F(WinmmDevice, PlaybackTakesAPlayedHeaderAgainWithoutANewPrepare) {
    static short pcm[BLOCKS][200][2];
    WAVEHDR headers[BLOCKS];
    const WAVEFORMATEX format = pcm_format(2);
    wave::HWAVEOUT handle = nullptr;
    ASSERT_EQ(wave::waveOutOpen(&handle, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL),
              MMSYSERR_NOERROR);
    for (int b = 0; b < BLOCKS; ++b) {
        std::memset(&headers[b], 0, sizeof headers[b]);
        headers[b].lpData = reinterpret_cast<char*>(pcm[b]);
        headers[b].dwBufferLength = 800;
        ASSERT_EQ(wave::waveOutPrepareHeader(handle, &headers[b], HEADER_SIZE), MMSYSERR_NOERROR);
        ASSERT_EQ(wave::waveOutWrite(handle, &headers[b], HEADER_SIZE), MMSYSERR_NOERROR);
    }
    for (auto& header : headers) {
        ASSERT_TRUE(wait_done(header)) << "dwFlags " << header.dwFlags;
    }

    EXPECT_EQ(wave::waveOutWrite(handle, &headers[0], HEADER_SIZE), MMSYSERR_NOERROR);
    EXPECT_TRUE(wait_done(headers[0])) << "dwFlags " << headers[0].dwFlags;

    EXPECT_EQ(wave::waveOutPause(handle), MMSYSERR_NOERROR);
    for (auto& header : headers) {
        EXPECT_EQ(wave::waveOutUnprepareHeader(handle, &header, HEADER_SIZE), MMSYSERR_NOERROR);
    }
    EXPECT_EQ(wave::waveOutClose(handle), MMSYSERR_NOERROR);
}

// Without a device both opens fail, and the calls that follow on the handles left as they were
// fail too, without touching the headers' flags: no block can ever read as complete. Releasing
// a header that was never prepared is harmless; its result is not looked at.
TEST(WinmmNoDevice, OpensFailAndLaterCallsFailWithoutMarkingHeaders) {
    if (wave_device() != "absent") {
        GTEST_SKIP() << "needs ANC_WAVE_DEVICE=absent (no sound device at all)";
    }
    const WAVEFORMATEX capture_format = pcm_format(1);
    const WAVEFORMATEX playback_format = pcm_format(2);
    wave::HWAVEIN capture = nullptr;
    wave::HWAVEOUT playback = nullptr;
    EXPECT_NE(wave::waveInOpen(&capture, WAVE_MAPPER, &capture_format, 0, 0, CALLBACK_NULL),
              MMSYSERR_NOERROR);
    EXPECT_NE(wave::waveOutOpen(&playback, WAVE_MAPPER, &playback_format, 0, 0, CALLBACK_NULL),
              MMSYSERR_NOERROR);

    static short capture_pcm[200];
    static short playback_pcm[200][2];
    WAVEHDR capture_header{};
    capture_header.lpData = reinterpret_cast<char*>(capture_pcm);
    capture_header.dwBufferLength = 400;
    WAVEHDR playback_header{};
    playback_header.lpData = reinterpret_cast<char*>(playback_pcm);
    playback_header.dwBufferLength = 800;

    EXPECT_NE(wave::waveInPrepareHeader(capture, &capture_header, HEADER_SIZE), MMSYSERR_NOERROR);
    EXPECT_NE(wave::waveInAddBuffer(capture, &capture_header, HEADER_SIZE), MMSYSERR_NOERROR);
    EXPECT_NE(wave::waveOutPrepareHeader(playback, &playback_header, HEADER_SIZE),
              MMSYSERR_NOERROR);
    EXPECT_NE(wave::waveOutWrite(playback, &playback_header, HEADER_SIZE), MMSYSERR_NOERROR);
    EXPECT_NE(wave::waveInStart(capture), MMSYSERR_NOERROR);
    EXPECT_EQ(load_flags(capture_header), 0ul);
    EXPECT_EQ(load_flags(playback_header), 0ul);

    EXPECT_NE(wave::waveInStop(capture), MMSYSERR_NOERROR);
    EXPECT_NE(wave::waveOutPause(playback), MMSYSERR_NOERROR);
    wave::waveInUnprepareHeader(capture, &capture_header, HEADER_SIZE);
    wave::waveOutUnprepareHeader(playback, &playback_header, HEADER_SIZE);
    EXPECT_NE(wave::waveInClose(capture), MMSYSERR_NOERROR);
    EXPECT_NE(wave::waveOutClose(playback), MMSYSERR_NOERROR);
}

} // namespace
