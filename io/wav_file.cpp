// WAV reading and writing with libsndfile, files written on descriptors of an output folder.
#include "io/wav_file.h"

#include <sndfile.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <unistd.h>

#include "common/constants.h"
#include "io/input_file.h"

namespace anc::room {

namespace {

// Why a write of libsndfile failed: the system's reason where there is one.
std::string write_failure(SNDFILE* file) {
    const int code = errno;
    if (sf_error(file) == SF_ERR_SYSTEM && code != 0) {
        return std::strerror(code);
    }
    return sf_strerror(file);
}

std::uint64_t little_endian(const unsigned char* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value = value << 8 | bytes[i];
    }
    return value;
}

// Whether the file holds the sample bytes its data chunk claims. libsndfile reads a file cut
// short (or a chunk claiming more than is there) as a shorter one, which would pass for a short
// response or recording. RF64 files give the data size in their ds64 chunk. Returns an empty
// string or one line naming the file.
std::string check_data_length(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::error_code code;
    const std::uintmax_t size = std::filesystem::file_size(path, code);
    unsigned char riff[12];
    if (!in.read(reinterpret_cast<char*>(riff), sizeof riff) || code) {
        return path + ": the file ends early";
    }
    const bool rf64 = std::memcmp(riff, "RF64", 4) == 0;
    std::uint64_t ds64_data = 0;
    for (std::uint64_t at = sizeof riff;;) {
        unsigned char chunk[24];
        in.seekg(static_cast<std::streamoff>(at));
        if (!in.read(reinterpret_cast<char*>(chunk), 8)) {
            return path + ": the file ends early";
        }
        const std::uint64_t length = little_endian(chunk + 4, 4);
        if (std::memcmp(chunk, "ds64", 4) == 0 && in.read(reinterpret_cast<char*>(chunk + 8), 16)) {
            ds64_data = little_endian(chunk + 16, 8);
        }
        if (std::memcmp(chunk, "data", 4) == 0) {
            const std::uint64_t claimed = rf64 && length == 0xFFFFFFFFu ? ds64_data : length;
            const std::uint64_t held = size - at - 8;
            if (claimed > held) {
                return path + ": the file ends early (its header gives " + std::to_string(claimed) +
                       " bytes of samples, it holds " + std::to_string(held) + ")";
            }
            return "";
        }
        at += 8 + length + (length & 1);
    }
}

// Opens a WAV file (plain, with the extensible header, or RF64) of at most max_frames frames for
// reading; its length is checked from the header before anything is read. Returns the handle,
// or null with the reason in error.
SNDFILE* open_wav(const std::string& path, std::int64_t max_frames, SF_INFO& info,
                  std::string& error) {
    error = not_regular_file(path);
    if (!error.empty()) {
        return nullptr;
    }
    info = SF_INFO{};
    errno = 0;
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        // The system's reason where there is one; libsndfile's own texts name its internals
        // ("SF_INFO struct incomplete" for a header of rate 0), not what is wrong with the file.
        const int code = errno;
        error = path + ": cannot be read as a sound file (" +
                (sf_error(nullptr) == SF_ERR_SYSTEM && code != 0
                     ? std::string(std::strerror(code))
                     : std::string("not a sound file, or its header is damaged")) +
                ")";
        return nullptr;
    }
    const int container = info.format & SF_FORMAT_TYPEMASK;
    if (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX && container != SF_FORMAT_RF64) {
        error = path + ": not a WAV file";
    } else if (info.frames > max_frames) {
        error = path + ": " + std::to_string(info.frames) + " samples, more than the " +
                std::to_string(max_frames) + " it may hold";
    } else {
        error = check_data_length(path);
    }
    if (!error.empty()) {
        sf_close(file);
        return nullptr;
    }
    return file;
}

// Creates the file `name` in the folder and opens it as a WAV file at SAMPLE_RATE with
// `channels` channels of `sample_format` (libsndfile's subtype bits). Returns the handle, with
// the file's descriptor in fd, or null with fd -1 and the reason in error.
SNDFILE* create_wav(OutputFolder& folder, const std::string& name, int channels, int sample_format,
                    int& fd, std::string& error) {
    fd = folder.create(name, error);
    if (fd < 0) {
        return nullptr;
    }
    SF_INFO info{};
    info.samplerate = SAMPLE_RATE;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | sample_format;
    SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
    if (!file) {
        error = folder.shown(name) + ": cannot be written (" + sf_strerror(nullptr) + ")";
        close(fd);
        fd = -1;
        return nullptr;
    }
    // No PEAK chunk: it carries the time of writing, so the same samples written twice would
    // not be the same file.
    sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    return file;
}

// Completes a WAV file that create_wav opened: its header, then its bytes on the disk, then its
// descriptor. The first failure goes into error, unless error holds an earlier one.
void complete_wav(SNDFILE* file, int fd, const std::string& path, std::string& error) {
    if (sf_close(file) != 0 && error.empty()) {
        error = path + ": closing failed";
    }
    if (fsync(fd) != 0 && error.empty()) {
        error = path + ": write failed (" + std::strerror(errno) + ")";
    }
    if (close(fd) != 0 && error.empty()) {
        error = path + ": write failed (" + std::strerror(errno) + ")";
    }
}

} // namespace

std::string read_wav(const std::string& path, int channels, std::vector<std::int16_t>& samples) {
    SF_INFO info;
    std::string error;
    SNDFILE* file = open_wav(path, WAV_DATA_LIMIT / (2 * channels), info, error);
    if (!file) {
        return error;
    }
    if ((info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16) {
        error = path + ": not 16-bit PCM samples";
    } else if (info.channels != channels) {
        error = path + ": " + std::to_string(info.channels) + " channels, expected " +
                (channels == 1 ? "mono" : "stereo");
    } else if (info.samplerate != SAMPLE_RATE) {
        error = path + ": " + std::to_string(info.samplerate) + " Hz, expected " +
                std::to_string(SAMPLE_RATE) + " Hz";
    }
    if (error.empty()) {
        samples.assign(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(channels),
                       0);
        const sf_count_t got = sf_readf_short(file, samples.data(), info.frames);
        if (got != info.frames) {
            error = path + ": the file ends early";
        }
    }
    sf_close(file);
    return error;
}

std::string read_real_wav(const std::string& path, std::int64_t max_frames,
                          std::vector<double>& samples) {
    SF_INFO info;
    std::string error;
    SNDFILE* file = open_wav(path, max_frames, info, error);
    if (!file) {
        return error;
    }
    if (info.channels != 1) {
        error = path + ": " + std::to_string(info.channels) + " channels, expected mono";
    } else if (info.samplerate != SAMPLE_RATE) {
        error = path + ": " + std::to_string(info.samplerate) + " Hz, expected " +
                std::to_string(SAMPLE_RATE) + " Hz";
    }
    if (error.empty()) {
        samples.assign(static_cast<std::size_t>(info.frames), 0.0);
        if (sf_readf_double(file, samples.data(), info.frames) != info.frames) {
            error = path + ": the file ends early";
        }
    }
    sf_close(file);
    return error;
}

std::string write_real_wav(OutputFolder& folder, const std::string& name, const double* samples,
                           std::int64_t count) {
    std::string error;
    int fd = -1;
    SNDFILE* file = create_wav(folder, name, 1, SF_FORMAT_FLOAT, fd, error);
    if (!file) {
        return error;
    }
    const std::string path = folder.shown(name);
    if (sf_writef_double(file, samples, count) != count) {
        error = path + ": write failed (" + write_failure(file) + ")";
    }
    complete_wav(file, fd, path, error);
    return error;
}

std::string WavWriter::open(OutputFolder& folder, const std::string& name, int channel_count) {
    path = folder.shown(name);
    channels = channel_count;
    error.clear();
    frames_written = 0;
    at_limit = false;
    file = create_wav(folder, name, channel_count, SF_FORMAT_PCM_16, fd, error);
    return error;
}

void WavWriter::write(const std::int16_t* frames, std::int64_t frame_count) {
    if (!file || !error.empty() || at_limit) {
        return;
    }
    const std::int64_t room_left = max_data_bytes / (2 * channels) - frames_written;
    if (frame_count > room_left) {
        frame_count = room_left;
        at_limit = true;
    }
    if (sf_writef_short(static_cast<SNDFILE*>(file), frames, frame_count) != frame_count) {
        error = path + ": write failed (" + write_failure(static_cast<SNDFILE*>(file)) + ")";
    }
    frames_written += frame_count;
}

std::string WavWriter::finish() {
    if (!file) {
        return error.empty() ? path + ": was never opened" : error;
    }
    complete_wav(static_cast<SNDFILE*>(file), fd, path, error);
    file = nullptr;
    fd = -1;
    return error;
}

std::string write_wav(OutputFolder& folder, const std::string& name, int channels,
                      const std::int16_t* frames, std::int64_t frame_count) {
    WavWriter writer;
    const std::string error = writer.open(folder, name, channels);
    if (!error.empty()) {
        return error;
    }
    writer.write(frames, frame_count);
    const std::string finished = writer.finish();
    if (finished.empty() && writer.at_limit) {
        return writer.path + ": more samples than a WAV file holds";
    }
    return finished;
}

} // namespace anc::room
