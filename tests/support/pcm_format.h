// The program's own sound format for the device tests: 16-bit PCM at 8000 Hz, `channels`
// channels (1 for the microphone, 2 for the speakers).
#pragma once

#include "common/constants.h"
#include "platform/wave/wave_api.h"

namespace anc::test {

inline wave::WAVEFORMATEX pcm_format(int channels) {
    using namespace wave; // WAVE_FORMAT_PCM: the project's constant, or the platform's macro
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = static_cast<WORD>(channels);
    format.nSamplesPerSec = SAMPLE_RATE;
    format.nAvgBytesPerSec = static_cast<DWORD>(SAMPLE_RATE * 2 * channels);
    format.nBlockAlign = static_cast<WORD>(2 * channels);
    format.wBitsPerSample = 16;
    return format;
}

} // namespace anc::test
