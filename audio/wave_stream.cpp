// WaveStream: opens the default capture (mono) and playback (stereo) devices, primes both rings
// of 40 blocks, and keeps them turning one block pair at a time. No result of a wave call is
// examined: a device that fails simply never hands back a block.
#include "audio/wave_stream.h"

#include <cstring>

namespace anc {

using namespace anc::wave;

namespace {

constexpr DWORD CAPTURE_BLOCK_BYTES = sizeof(WaveStream::capture_pcm[0]);   // 400
constexpr DWORD PLAYBACK_BLOCK_BYTES = sizeof(WaveStream::playback_pcm[0]); // 800
constexpr DWORD READY = WHDR_DONE | WHDR_PREPARED;
constexpr UINT HEADER_SIZE = sizeof(WAVEHDR);

static_assert(CAPTURE_BLOCK_BYTES == 400 && PLAYBACK_BLOCK_BYTES == 800);

WAVEFORMATEX pcm_format(WORD channels) {
    WAVEFORMATEX format;
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = channels;
    format.nSamplesPerSec = SAMPLE_RATE;
    format.nAvgBytesPerSec = SAMPLE_RATE * 2 * channels;
    format.nBlockAlign = static_cast<WORD>(2 * channels);
    format.wBitsPerSample = 16;
    format.cbSize = 0;
    return format;
}

void set_up_header(WAVEHDR& header, void* block, DWORD length) {
    std::memset(&header, 0, sizeof header);
    header.lpData = static_cast<char*>(block);
    header.dwBufferLength = length;
    header.dwFlags = 0;
}

} // namespace

void WaveStream::open() {
    capture_format = pcm_format(1);
    wave::waveInOpen(&capture_handle, WAVE_MAPPER, &capture_format, 0, 0, CALLBACK_NULL);
    playback_format = pcm_format(2);
    wave::waveOutOpen(&playback_handle, WAVE_MAPPER, &playback_format, 0, 0, CALLBACK_NULL);
}

void WaveStream::prime() {
    std::memset(capture_pcm, 0, sizeof capture_pcm);
    std::memset(playback_pcm, 0, sizeof playback_pcm);
    for (int b = 0; b < BLOCK_COUNT; ++b) {
        set_up_header(capture_headers[b], capture_pcm[b], CAPTURE_BLOCK_BYTES);
        wave::waveInPrepareHeader(capture_handle, &capture_headers[b], HEADER_SIZE);
        wave::waveInAddBuffer(capture_handle, &capture_headers[b], HEADER_SIZE);
        set_up_header(playback_headers[b], playback_pcm[b], PLAYBACK_BLOCK_BYTES);
        wave::waveOutPrepareHeader(playback_handle, &playback_headers[b], HEADER_SIZE);
        wave::waveOutWrite(playback_handle, &playback_headers[b], HEADER_SIZE);
    }
}

void WaveStream::start() {
    block_pos = 0;
    wave::waveInStart(capture_handle);
}

// The device sets dwFlags from its own thread: read it afresh, with acquire ordering so that
// the samples it stored before are seen. Exactly 3, not just the WHDR_DONE bit.
bool WaveStream::block_ready() {
    return load_flags(capture_headers[block_pos]) == READY;
}

void WaveStream::recycle() {
    wave::waveOutWrite(playback_handle, &playback_headers[block_pos], HEADER_SIZE);
    // Clearing the flags takes the place of a release: the header is prepared again at once,
    // and cannot read as ready until the device has filled it anew.
    publish_flags(capture_headers[block_pos], 0);
    wave::waveInPrepareHeader(capture_handle, &capture_headers[block_pos], HEADER_SIZE);
    wave::waveInAddBuffer(capture_handle, &capture_headers[block_pos], HEADER_SIZE);
    block_pos = (block_pos + 1) % BLOCK_COUNT;
}

void WaveStream::shutdown() {
    wave::waveInStop(capture_handle);
    wave::waveOutPause(playback_handle);
    for (int b = 0; b < BLOCK_COUNT; ++b) {
        wave::waveInUnprepareHeader(capture_handle, &capture_headers[b], HEADER_SIZE);
        wave::waveOutUnprepareHeader(playback_handle, &playback_headers[b], HEADER_SIZE);
    }
    wave::waveInClose(capture_handle);
    wave::waveOutClose(playback_handle);
}

} // namespace anc
