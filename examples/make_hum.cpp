// make-hum: writes the example ambient sound, a mains hum: one second of 100 Hz and its
// harmonics at 200, 300 and 400 Hz (amplitudes 1, 1/2, 1/3, 1/4 of 1500 in 16-bit steps),
// mono 16-bit at 8000 Hz. A second holds whole periods of each, so the file loops without a
// click. The build runs it to make build/hum.wav.
// Usage: make-hum DIR    (writes DIR/hum.wav; DIR is made when missing)
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "common/constants.h"
#include "io/output_folder.h"
#include "io/wav_file.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-hum DIR\n");
        return 2;
    }
    constexpr double FUNDAMENTAL = 100.0; // hertz
    constexpr double AMPLITUDE = 1500.0;  // of the fundamental, in 16-bit steps
    constexpr int HARMONICS = 4;
    std::vector<std::int16_t> samples(anc::SAMPLE_RATE);
    for (int n = 0; n < anc::SAMPLE_RATE; ++n) {
        double value = 0.0;
        for (int h = 1; h <= HARMONICS; ++h) {
            value += AMPLITUDE / h *
                     std::sin(2.0 * std::numbers::pi * FUNDAMENTAL * h * n / anc::SAMPLE_RATE);
        }
        samples[n] = static_cast<std::int16_t>(std::lround(value));
    }
    anc::room::OutputFolder folder;
    std::string error = folder.begin(argv[1]);
    if (error.empty()) {
        error = anc::room::write_wav(folder, "hum.wav", 1, samples.data(),
                                     static_cast<std::int64_t>(samples.size()));
    }
    if (error.empty()) {
        error = folder.commit();
    }
    if (!error.empty()) {
        std::fprintf(stderr, "make-hum: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
