// Chunked scan of a WAV file through libsndfile: see wav_scan.h.
#include "tests/support/wav_scan.h"

#include <sndfile.h>

#include <algorithm>
#include <vector>

namespace anc::reliability {

WavScan scan_wav(const std::string& path) {
    WavScan scan;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        scan.error = path + ": " + sf_strerror(nullptr);
        return scan;
    }
    scan.channels = info.channels;
    scan.rate = info.samplerate;
    if (info.channels < 1 || info.channels > 2) {
        scan.error = path + ": neither mono nor stereo";
        sf_close(file);
        return scan;
    }
    std::fill(std::begin(scan.min), std::end(scan.min), 32767);
    std::fill(std::begin(scan.max), std::end(scan.max), -32768);
    std::vector<short> chunk(65536 * 2);
    for (;;) {
        const sf_count_t got = sf_readf_short(file, chunk.data(), 65536);
        if (got <= 0) {
            break;
        }
        for (sf_count_t f = 0; f < got; ++f) {
            for (int c = 0; c < info.channels; ++c) {
                const int v = chunk[static_cast<std::size_t>(f * info.channels + c)];
                scan.min[c] = std::min(scan.min[c], v);
                scan.max[c] = std::max(scan.max[c], v);
            }
        }
        scan.frames += got;
    }
    sf_close(file);
    return scan;
}

} // namespace anc::reliability
