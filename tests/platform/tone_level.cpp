// tone_level: measures a sine tone in a raw recording (signed 16-bit little-endian mono), in
// consecutive windows of a whole number of the tone's periods: the tone's amplitude (least
// squares fit of a sine and a cosine at the frequency) and the RMS of what is left.
//
// Usage: tone_level FILE RATE FREQUENCY SKIP_SECONDS SECONDS WINDOW_SECONDS [each]
// Prints: "windows N amplitude_min A amplitude_max B residual_max C", or exits 1 with a line
// on stderr when the file holds less than SKIP_SECONDS + SECONDS. With "each", first one line
// per window: "START_SECONDS AMPLITUDE RESIDUAL".
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    const bool each = argc == 8 && std::strcmp(argv[7], "each") == 0;
    if (argc != 7 && !each) {
        std::fprintf(stderr, "usage: tone_level FILE RATE FREQUENCY SKIP_SECONDS SECONDS "
                             "WINDOW_SECONDS [each]\n");
        return 2;
    }
    const double rate = std::atof(argv[2]);
    const double freq = std::atof(argv[3]);
    const auto skip = static_cast<std::size_t>(std::atof(argv[4]) * rate);
    const auto length = static_cast<std::size_t>(std::atof(argv[5]) * rate);
    const auto window = static_cast<std::size_t>(std::atof(argv[6]) * rate);
    std::FILE* file = std::fopen(argv[1], "rb");
    if (file == nullptr || window == 0) {
        std::fprintf(stderr, "tone_level: cannot read %s\n", argv[1]);
        return 2;
    }
    std::vector<std::int16_t> samples(skip + length);
    const std::size_t got = std::fread(samples.data(), sizeof(std::int16_t), samples.size(), file);
    std::fclose(file);
    if (got < samples.size()) {
        std::fprintf(stderr, "tone_level: %zu samples, %zu needed\n", got, samples.size());
        return 1;
    }
    double amplitude_min = HUGE_VAL;
    double amplitude_max = 0.0;
    double residual_max = 0.0;
    std::size_t windows = 0;
    const double step = 2.0 * M_PI * freq / rate;
    for (std::size_t start = skip; start + window <= skip + length; start += window) {
        double c = 0.0;
        double s = 0.0;
        for (std::size_t i = 0; i < window; ++i) {
            const double phase = step * static_cast<double>(i);
            c += samples[start + i] * std::cos(phase);
            s += samples[start + i] * std::sin(phase);
        }
        c *= 2.0 / static_cast<double>(window);
        s *= 2.0 / static_cast<double>(window);
        double residual = 0.0;
        for (std::size_t i = 0; i < window; ++i) {
            const double phase = step * static_cast<double>(i);
            const double r = samples[start + i] - (c * std::cos(phase) + s * std::sin(phase));
            residual += r * r;
        }
        residual = std::sqrt(residual / static_cast<double>(window));
        const double amplitude = std::sqrt(c * c + s * s);
        if (each) {
            std::printf("%.3f %.2f %.2f\n", static_cast<double>(start) / rate, amplitude, residual);
        }
        amplitude_min = std::fmin(amplitude_min, amplitude);
        amplitude_max = std::fmax(amplitude_max, amplitude);
        residual_max = std::fmax(residual_max, residual);
        ++windows;
    }
    std::printf("windows %zu amplitude_min %.2f amplitude_max %.2f residual_max %.2f\n", windows,
                amplitude_min, amplitude_max, residual_max);
    return 0;
}
