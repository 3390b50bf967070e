// Reads a 16-bit WAV file in chunks (long recordings need not fit in memory at once) and
// gives its shape and each channel's smallest and largest sample.
#pragma once

#include <cstdint>
#include <string>

namespace anc::reliability {

struct WavScan {
    std::string error; // empty when the file was read
    int channels = 0;
    int rate = 0;
    std::int64_t frames = 0;
    int min[2] = {0, 0};
    int max[2] = {0, 0};
};

WavScan scan_wav(const std::string& path);

} // namespace anc::reliability
