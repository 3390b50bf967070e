// WaveStream: the capture and playback rings of 40 blocks over the wave API. Block b of the
// capture ring and block b of the playback ring are a fixed pair for the whole run.
#pragma once

#include <cstdint>

#include "common/constants.h"
#include "platform/wave/wave_api.h"

namespace anc {

struct WaveStream {
    wave::WAVEFORMATEX capture_format;
    wave::HWAVEIN capture_handle = nullptr;
    wave::WAVEFORMATEX playback_format;
    wave::HWAVEOUT playback_handle = nullptr;
    std::int16_t capture_pcm[BLOCK_COUNT][BLOCK_FRAMES];
    std::int16_t playback_pcm[BLOCK_COUNT][BLOCK_FRAMES][2];
    wave::WAVEHDR capture_headers[BLOCK_COUNT];
    wave::WAVEHDR playback_headers[BLOCK_COUNT];
    int block_pos = 0;

    void open();
    void prime();
    void start();
    bool block_ready();
    void recycle();
    void shutdown();
};

} // namespace anc
