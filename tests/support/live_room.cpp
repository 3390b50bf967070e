// live_room: the files of a live room, a private PipeWire whose filter-chain convolves the
// program's two speakers with a room folder's responses (scripts/pipewire-server --room).
//
//   live_room shift ROOMDIR OUTDIR   the convolvers' files: ROOMDIR's left.wav and right.wav
//       (mono 8000 Hz; sample k at delay START + k, START room.txt's left_start, right_start)
//       written into OUTDIR as left.wav and right.wav (mono 8000 Hz float) whose sample k is
//       at delay k - S, S = -min(left_start, right_start, 0): a convolver's tap k is delay k.
//       Prints "shift S left_taps N right_taps M".
//   live_room make OUTDIR            (made if need be) a small synthetic room folder (room.txt,
//   left.wav,
//       right.wav): left 0.3, 0.12, 0.05 from delay 7; right a high-pass-like 0.4, -0.7, 0.35,
//       -0.05 from delay -2.
//   live_room signal FILE SECONDS    a known stereo signal (8000 Hz float): 0.5 s of silence,
//       SECONDS of two independent pseudo-random noises at +-0.25, 0.5 s of silence.
//   live_room compare ROOMDIR PLAYED MIC [MAX_ERROR]   the recording MIC (mono float WAV) of
//       the live room's microphone while the stereo PLAYED sounded, against the convolution
//       of PLAYED with the room's shifted responses, at the offset that matches best. Prints
//       "offset O samples N max_error E rms_error R signal_rms S error_db D"; exits 1 when
//       the largest error exceeds MAX_ERROR (default 1e-5) or the recording is too short.
//
// A bad folder or argument: one line on stderr, exit 2; a file not written: exit 1.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int RATE = 8000;

[[noreturn]] void fail(int status, const std::string& line) {
    std::fprintf(stderr, "live_room: %s\n", line.c_str());
    std::exit(status);
}

// Reads a WAV file of `channels` channels at 8000 Hz as floats (interleaved).
std::vector<float> read_wav(const std::string& path, int channels) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        fail(2, path + ": " + sf_strerror(nullptr));
    }
    if (info.channels != channels || info.samplerate != RATE) {
        sf_close(file);
        fail(2, path + ": " + std::to_string(info.channels) + " channels at " +
                    std::to_string(info.samplerate) + " Hz, not " + std::to_string(channels) +
                    " at 8000");
    }
    std::vector<float> samples(static_cast<std::size_t>(info.frames) *
                               static_cast<std::size_t>(channels));
    const sf_count_t got = sf_readf_float(file, samples.data(), info.frames);
    sf_close(file);
    if (got != info.frames) {
        fail(2, path + ": could not read its " + std::to_string(info.frames) + " frames");
    }
    return samples;
}

// Makes the folder (and its parents) when it is not there.
void make_folder(const std::string& dir) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) {
        fail(1, dir + ": " + error.message());
    }
}

void write_wav(const std::string& path, const std::vector<float>& samples, int channels) {
    SF_INFO info{};
    info.samplerate = RATE;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        fail(1, path + ": " + sf_strerror(nullptr));
    }
    const auto frames =
        static_cast<sf_count_t>(samples.size() / static_cast<std::size_t>(channels));
    const sf_count_t written = sf_writef_float(file, samples.data(), frames);
    if (sf_close(file) != 0 || written != frames) {
        fail(1, path + ": not written whole");
    }
}

bool whole_number(const std::string& text, long& value) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    return *end == '\0' && std::labs(value) <= 1000000;
}

// room.txt's left_start and right_start ('#' starts a comment; other keys are not read).
void read_starts(const std::string& dir, long& left, long& right) {
    const std::string path = dir + "/room.txt";
    std::ifstream in(path);
    if (!in) {
        fail(2, path + ": cannot be read");
    }
    bool have_left = false;
    bool have_right = false;
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string key;
        std::string value;
        std::string more;
        if (!(words >> key)) {
            continue;
        }
        if (key != "left_start" && key != "right_start") {
            continue;
        }
        long number = 0;
        if (!(words >> value) || (words >> more) || !whole_number(value, number)) {
            fail(2, path + ": " + key + " needs one whole number");
        }
        (key == "left_start" ? left : right) = number;
        (key == "left_start" ? have_left : have_right) = true;
    }
    if (!have_left || !have_right) {
        fail(2, path + ": left_start and right_start are both needed");
    }
}

struct Responses {
    long shift = 0;
    std::vector<float> left; // tap k at delay k - shift
    std::vector<float> right;
};

Responses shifted(const std::string& dir) {
    long left_start = 0;
    long right_start = 0;
    read_starts(dir, left_start, right_start);
    Responses r;
    r.shift = -std::min({left_start, right_start, 0L});
    const auto place = [&](const std::string& name, long start) {
        const std::vector<float> taps = read_wav(dir + "/" + name, 1);
        if (taps.empty()) {
            fail(2, dir + "/" + name + ": no samples");
        }
        std::vector<float> out(static_cast<std::size_t>(start + r.shift), 0.0F);
        out.insert(out.end(), taps.begin(), taps.end());
        return out;
    };
    r.left = place("left.wav", left_start);
    r.right = place("right.wav", right_start);
    return r;
}

int shift_command(const std::string& room, const std::string& out) {
    const Responses r = shifted(room);
    make_folder(out);
    write_wav(out + "/left.wav", r.left, 1);
    write_wav(out + "/right.wav", r.right, 1);
    std::printf("shift %ld left_taps %zu right_taps %zu\n", r.shift, r.left.size(), r.right.size());
    return 0;
}

int make_command(const std::string& out) {
    make_folder(out);
    write_wav(out + "/left.wav", {0.3F, 0.12F, 0.05F}, 1);
    write_wav(out + "/right.wav", {0.4F, -0.7F, 0.35F, -0.05F}, 1);
    std::ofstream txt(out + "/room.txt");
    txt << "# a synthetic room: the noise speaker at 0.3 and two echoes, the anti-noise\n"
           "# speaker through a high-pass-like response, heard a little before the ring\n"
           "room synthetic\n"
           "left_start 7\n"
           "right_start -2\n";
    txt.close();
    if (!txt) {
        fail(1, out + "/room.txt: not written");
    }
    return 0;
}

int signal_command(const std::string& path, const std::string& seconds_text) {
    long seconds = 0;
    if (!whole_number(seconds_text, seconds) || seconds < 1 || seconds > 60) {
        fail(2, "SECONDS must be a whole number from 1 to 60");
    }
    const std::size_t quiet = RATE / 2;
    const std::size_t frames = quiet + static_cast<std::size_t>(seconds) * RATE + quiet;
    std::vector<float> samples(2 * frames, 0.0F);
    std::uint32_t state = 12345;
    const auto next = [&state] {
        state = state * 1664525U + 1013904223U;
        return static_cast<float>(static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.5F;
    };
    for (std::size_t i = quiet; i < frames - quiet; ++i) {
        samples[2 * i] = next();
        samples[2 * i + 1] = next();
    }
    write_wav(path, samples, 2);
    return 0;
}

int compare_command(const std::string& room, const std::string& played_path,
                    const std::string& mic_path, double max_error) {
    const Responses r = shifted(room);
    const std::vector<float> played = read_wav(played_path, 2);
    const std::vector<float> mic = read_wav(mic_path, 1);
    const std::size_t frames = played.size() / 2;
    const std::size_t length = frames + std::max(r.left.size(), r.right.size());
    // What the microphone should hear: each path's taps summed in double precision.
    std::vector<double> expected(length, 0.0);
    for (std::size_t t = 0; t < frames; ++t) {
        for (std::size_t k = 0; k < r.left.size(); ++k) {
            expected[t + k] += static_cast<double>(r.left[k]) * played[2 * t];
        }
        for (std::size_t k = 0; k < r.right.size(); ++k) {
            expected[t + k] += static_cast<double>(r.right[k]) * played[2 * t + 1];
        }
    }
    if (mic.size() < length) {
        std::fprintf(stderr, "live_room: %zu samples recorded, fewer than the %zu played\n",
                     mic.size(), length);
        return 1;
    }
    // The offset: the best correlation over two seconds from the first sound.
    std::size_t first = 0;
    while (first < length && expected[first] == 0.0) {
        ++first;
    }
    const std::size_t piece = std::min<std::size_t>(2 * RATE, length - first);
    std::size_t offset = 0;
    double best = -HUGE_VAL;
    for (std::size_t o = 0; o + length <= mic.size(); ++o) {
        double c = 0.0;
        for (std::size_t i = first; i < first + piece; ++i) {
            c += expected[i] * mic[o + i];
        }
        if (c > best) {
            best = c;
            offset = o;
        }
    }
    double worst = 0.0;
    double error_power = 0.0;
    double signal_power = 0.0;
    for (std::size_t i = 0; i < length; ++i) {
        const double e = mic[offset + i] - expected[i];
        worst = std::max(worst, std::fabs(e));
        error_power += e * e;
        signal_power += expected[i] * expected[i];
    }
    const double n = static_cast<double>(length);
    std::printf("offset %zu samples %zu max_error %.3g rms_error %.3g signal_rms %.4f "
                "error_db %.1f\n",
                offset, length, worst, std::sqrt(error_power / n), std::sqrt(signal_power / n),
                10.0 * std::log10((error_power + 1e-300) / signal_power));
    if (!(worst <= max_error)) {
        std::fprintf(stderr, "live_room: an error of %.3g, above %.3g\n", worst, max_error);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::string command = args.empty() ? "" : args[0];
    if (command == "shift" && args.size() == 3) {
        return shift_command(args[1], args[2]);
    }
    if (command == "make" && args.size() == 2) {
        return make_command(args[1]);
    }
    if (command == "signal" && args.size() == 3) {
        return signal_command(args[1], args[2]);
    }
    if (command == "compare" && (args.size() == 4 || args.size() == 5)) {
        double max_error = 1e-5;
        if (args.size() == 5) {
            char* end = nullptr;
            max_error = std::strtod(args[4].c_str(), &end);
            if (*end != '\0' || !(max_error > 0.0)) {
                fail(2, "MAX_ERROR must be a number above 0");
            }
        }
        return compare_command(args[1], args[2], args[3], max_error);
    }
    std::fprintf(stderr, "usage: live_room shift ROOMDIR OUTDIR | make OUTDIR | signal FILE "
                         "SECONDS | compare ROOMDIR PLAYED MIC [MAX_ERROR]\n");
    return 2;
}
