// The room model: the microphone formula, the two stream histories and the ambient sources.
#include "room/room_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <string>

#include "common/constants.h"
#include "common/number_text.h"
#include "dsp/fir_lanes.h"

namespace anc::room {

std::int16_t mic_sample(double left_sum, double right_sum, std::int32_t ambient) {
    const double sum = left_sum + right_sum;
    const double rounded = std::floor(sum + 0.5);
    // Each path's taps weigh at most MAX_TAP_WEIGHT in all, so |sum| stays below 2e6 * 32768
    // and the rounded value is a whole number that fits.
    const std::int64_t level = static_cast<std::int64_t>(rounded) + ambient;
    if (level > 32767) {
        return 32767;
    }
    if (level < -32768) {
        return -32768;
    }
    return static_cast<std::int16_t>(level);
}

int PathResponse::main_delay() const {
    std::size_t strongest = 0;
    for (std::size_t k = 1; k < taps.size(); ++k) {
        if (std::fabs(taps[k]) > std::fabs(taps[strongest])) {
            strongest = k;
        }
    }
    return start + static_cast<int>(strongest);
}

void response_sums(const PathResponse& path, const double* speaker, int count, double* sum,
                   bool wide) {
    fir_sums(path.taps.data(), static_cast<int>(path.taps.size()), speaker, count, sum,
             SumStart::first_product, wide);
}

void PathResponse::move_to(int delay) {
    start += delay - main_delay();
}

PathResponse gain_delay_path(double gain, int delay) {
    return {delay, {gain}};
}

double response_gain(const std::vector<double>& taps, double hertz) {
    const double w = 2.0 * std::numbers::pi * hertz / SAMPLE_RATE;
    double re = 0.0, im = 0.0;
    for (std::size_t k = 0; k < taps.size(); ++k) {
        re += taps[k] * std::cos(w * static_cast<double>(k));
        im -= taps[k] * std::sin(w * static_cast<double>(k));
    }
    return std::hypot(re, im);
}

PathResponse turned_path(const PathResponse& path, double gain, double phase_deg) {
    const double turn = phase_deg * std::numbers::pi / 180.0;
    const double direct = gain * std::cos(turn), quadrature = gain * std::sin(turn);
    std::vector<double> kernel(2 * TURN_HALF + 1, 0.0);
    for (int n = 1; n <= TURN_HALF; n += 2) {
        const double x = std::numbers::pi * n / (TURN_HALF + 1);
        const double tap = 2.0 / (std::numbers::pi * n) *
                           (0.42 + 0.5 * std::cos(x) + 0.08 * std::cos(2.0 * x)) * quadrature;
        kernel[static_cast<std::size_t>(TURN_HALF + n)] = tap;
        kernel[static_cast<std::size_t>(TURN_HALF - n)] = -tap;
    }
    kernel[TURN_HALF] = direct;
    PathResponse turned{path.start - TURN_HALF,
                        std::vector<double>(path.taps.size() + 2 * TURN_HALF, 0.0)};
    for (std::size_t k = 0; k < path.taps.size(); ++k) {
        for (std::size_t n = 0; n < kernel.size(); ++n) {
            turned.taps[k + n] += path.taps[k] * kernel[n];
        }
    }
    // Only the delays a room has: a path at their ends loses the kernel's far taps there.
    const int early = std::max(0, MIN_DELAY - turned.start);
    const long late = std::max(0L, static_cast<long>(turned.start) +
                                       static_cast<long>(turned.taps.size()) - 1 - MAX_DELAY);
    turned.taps.erase(turned.taps.end() - late, turned.taps.end());
    turned.taps.erase(turned.taps.begin(), turned.taps.begin() + early);
    turned.start += early;
    return turned;
}

ToneGain peak_tone_gain(const std::vector<double>& taps) {
    ToneGain peak = {0.0, FREQ_MIN};
    for (double f = FREQ_MIN; f <= FREQ_MAX; f += FREQ_STEP) {
        const double gain = response_gain(taps, f);
        if (gain > peak.gain) {
            peak = {gain, f};
        }
    }
    return peak;
}

std::string check_path(const PathResponse& path, const std::string& what) {
    if (path.taps.empty()) {
        return what + ": the impulse response has no taps";
    }
    if (path.taps.size() > static_cast<std::size_t>(MAX_TAPS)) {
        return what + ": the impulse response has " + std::to_string(path.taps.size()) +
               " taps, more than " + std::to_string(MAX_TAPS);
    }
    const long long last =
        static_cast<long long>(path.start) + static_cast<long long>(path.taps.size()) - 1;
    if (path.start < MIN_DELAY || last > MAX_DELAY) {
        return what + ": the impulse response reaches from delay " + std::to_string(path.start) +
               " to " + std::to_string(last) + ", beyond " + delay_range();
    }
    double weight = 0.0;
    for (const double tap : path.taps) {
        if (!std::isfinite(tap)) {
            return what + ": the impulse response holds a sample that is not a finite number";
        }
        weight += std::fabs(tap);
    }
    if (weight > MAX_TAP_WEIGHT) {
        return what + ": the impulse response's taps weigh " + printed("%.9g", weight) +
               " in magnitude together, more than " + printed("%.9g", MAX_TAP_WEIGHT);
    }
    const ToneGain peak = peak_tone_gain(path.taps);
    if (peak.gain > MAX_GAIN) {
        return what + ": the impulse response's gain at " + printed("%g", peak.hertz) + " Hz is " +
               printed("%.6g", peak.gain) + ", more than " + printed("%g", MAX_GAIN) +
               ": a tone a tenth of full scale would pass the microphone's 16-bit range";
    }
    return "";
}

void set_paths(RoomSetup& setup, const RoomPaths& paths) {
    setup.left = gain_delay_path(paths.gain_left, paths.delay_left);
    setup.right = gain_delay_path(paths.gain_right, paths.delay_right);
}

namespace {

// splitmix64: a small generator that gives the same sequence on every platform.
std::uint64_t next_random(std::uint64_t& state) {
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Gaussian white noise of the given RMS, rounded to 16-bit steps: the sum of twelve uniform
// numbers in [0, 1) less 6 has mean 0 and variance 1 (and stays within +-6). Only additions
// and one multiplication, so every platform gives the same samples.
std::int32_t noise_sample(std::uint64_t& state, double rms) {
    double sum = 0.0;
    for (int i = 0; i < 12; ++i) {
        sum += static_cast<double>(next_random(state) >> 11) * 0x1.0p-53;
    }
    return static_cast<std::int32_t>(std::floor(rms * (sum - 6.0) + 0.5));
}

std::int32_t ambient_sample(RoomModel& room, std::int64_t t) {
    const Ambient& ambient = room.setup.ambient;
    switch (ambient.kind) {
    case AmbientKind::file:
        return ambient
            .loop[static_cast<std::size_t>(t % static_cast<std::int64_t>(ambient.loop.size()))];
    case AmbientKind::noise:
        return noise_sample(room.noise_state, ambient.noise_rms);
    case AmbientKind::none:
        break;
    }
    return 0;
}

// The playback sample of stream index t (t may be negative: silence before the start).
std::int16_t history(const std::int16_t* channel, std::int64_t t) {
    return t < 0 ? 0 : channel[t % HISTORY];
}

// One path's sums for the count microphone samples from stream index first (see
// response_sums), the speaker's samples gathered from the channel's history, which is silence
// before frame `silent`. A path with FFT sums has only its head summed directly, and its tail's
// sums added after. Where every sample hears only that silence, the sums are 0.0: the products
// of a silent speaker are zeros, which the microphone's rounding hears alike whatever their
// sign.
void path_sums(const std::int16_t* channel, const PathResponse& path, PartitionedSums& fft,
               std::int64_t silent, std::int64_t first, int count, double* speaker, double* sum) {
    if (first + count - 1 - path.start < silent) {
        std::fill_n(sum, count, 0.0);
        return;
    }
    const int taps = fft.prepared() ? fft.head() : static_cast<int>(path.taps.size());
    const std::int64_t oldest = first - path.start - (taps - 1);
    for (int j = 0; j < count + taps - 1; ++j) {
        speaker[j] = history(channel, oldest + j);
    }
    fir_sums(path.taps.data(), taps, speaker, count, sum, SumStart::first_product, cpu_has_avx2());
    if (fft.prepared()) {
        fft.add_tail(channel, HISTORY, path.start, silent, first, count, sum);
    }
}

// A channel's silence at its start (see RoomModel::left_silent) once count more frames from
// frame `sounded` are sounded: it goes on as far as they keep it (nullptr: silence).
std::int64_t silent_from(std::int64_t silent, std::int64_t sounded, const std::int16_t* frames,
                         int channel, int count) {
    if (silent != sounded) {
        return silent;
    }
    int i = 0;
    while (i < count && (frames == nullptr || frames[2 * i + channel] == 0)) {
        ++i;
    }
    return sounded + i;
}

// The FFT sums of a path where it has fft_taps taps or more and the build has them.
void prepare_fft(const PathResponse& path, int fft_taps, PartitionedSums& fft) {
    const int at_least = std::max(fft_taps, PartitionedSums::MIN_TAPS);
    if (PartitionedSums::available() && path.taps.size() >= static_cast<std::size_t>(at_least)) {
        fft.prepare(path.taps);
        fft.restart();
    } else {
        fft.release();
    }
}

} // namespace

void RoomModel::reset() {
    sounded = 0;
    heard = 0;
    lead = std::max(0, -std::min(setup.left.start, setup.right.start));
    noise_state = setup.ambient.noise_seed;
    left_silent = 0;
    right_silent = 0;
    if (!left_sums_in) { // kept sums are read, not summed
        prepare_fft(setup.left, fft_taps, left_fft);
    }
    prepare_fft(setup.right, fft_taps, right_fft);
    std::memset(left, 0, sizeof left);
    std::memset(right, 0, sizeof right);
}

bool RoomModel::sound(const std::int16_t* frames, int count) {
    if (sounded + count - heard > MAX_LEAD) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        const std::size_t slot = static_cast<std::size_t>((sounded + i) % HISTORY);
        left[slot] = frames ? frames[2 * i] : 0;
        right[slot] = frames ? frames[2 * i + 1] : 0;
    }
    left_silent = silent_from(left_silent, sounded, frames, 0, count);
    right_silent = silent_from(right_silent, sounded, frames, 1, count);
    sounded += count;
    return true;
}

bool RoomModel::can_listen(int count) const {
    return heard + count + lead <= sounded;
}

bool RoomModel::listen(std::int16_t* mic, int count) {
    if (!can_listen(count)) {
        return false;
    }
    for (int done = 0; done < count;) {
        const int n = std::min(CHUNK, count - done);
        if (left_sums_in) {
            std::copy_n(left_sums_in->begin() + heard, n, left_sum);
        } else {
            path_sums(left, setup.left, left_fft, left_silent, heard, n, speaker, left_sum);
            if (left_sums_out) {
                left_sums_out->insert(left_sums_out->end(), left_sum, left_sum + n);
            }
        }
        path_sums(right, setup.right, right_fft, right_silent, heard, n, speaker, right_sum);
        for (int i = 0; i < n; ++i) {
            mic[done + i] = mic_sample(left_sum[i], right_sum[i], ambient_sample(*this, heard + i));
        }
        heard += n;
        done += n;
    }
    return true;
}

} // namespace anc::room
