// WAV reading and writing with libsndfile, written through a temporary name and a rename.
#include "room/wav_file.h"

#include <sndfile.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/constants.h"

namespace anc::room {

// Loads a whole WAV file into memory after checking its header, and writes one through a handle
// that stays open between calls. A writer goes through open, any number of writes, then finish or
// discard; a null file pointer marks it as closed, and the first failure is held in error until
// finish returns it. The one-call writer runs the same sequence, and the directory check creates a
// real file.
std::string read_wav(const std::string& path, int channels, std::vector<std::int16_t>& samples) {
    // libsndfile wants the format field zero before opening for reading.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file)
        return path + ": cannot be read as a sound file (" + sf_strerror(nullptr) + ")";
    std::string error;
    if ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAV)
        error = path + ": not a WAV file";
    else if ((info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16)
        error = path + ": not 16-bit PCM samples";
    else if (info.channels != channels)
        error = path + ": " + std::to_string(info.channels) + " channels, expected " +
                (channels == 1 ? "mono" : "stereo");
    else if (info.samplerate != SAMPLE_RATE)
        error = path + ": " + std::to_string(info.samplerate) + " Hz, expected 8000 Hz";
    if (error.empty()) {
        // Reached only when the header fits, so a refused format leaves the caller's samples
        // alone. A short read does not: the vector keeps its full size.
        samples.assign(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(channels),
                       0);
        // Counts frames, not values: 8000 stereo frames fill 16000 elements.
        const sf_count_t got = sf_readf_short(file, samples.data(), info.frames);
        if (got != info.frames)
            error = path + ": the file ends early";
    }
    sf_close(file);
    return error;
}

std::string WavWriter::open(const std::string& final_path, int channel_count) {
    path = final_path;
    temp_path = final_path + ".part";
    channels = channel_count;
    error.clear();
    SF_INFO info{};
    info.samplerate = SAMPLE_RATE;
    info.channels = channel_count;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    file = sf_open(temp_path.c_str(), SFM_WRITE, &info);
    if (!file)
        return temp_path + ": cannot be written (" + sf_strerror(nullptr) + ")";
    return "";
}

void WavWriter::write(const std::int16_t* frames, std::int64_t frame_count) {
    // After a failure later blocks are ignored, so error keeps the first cause.
    if (!file || !error.empty())
        return;
    if (sf_writef_short(static_cast<SNDFILE*>(file), frames, frame_count) != frame_count)
        error = temp_path + ": write failed (" + sf_strerror(static_cast<SNDFILE*>(file)) + ")";
}

std::string WavWriter::finish() {
    if (!file)
        return path + ": was never opened";
    SNDFILE* handle = static_cast<SNDFILE*>(file);
    // Cleared before closing, so a later discard does nothing and a second finish reports an
    // unopened file.
    file = nullptr;
    // sf_close stands first in the condition so that the handle is closed even after a failed
    // write.
    if (sf_close(handle) != 0 && error.empty())
        error = temp_path + ": closing failed";
    std::error_code code;
    if (error.empty()) {
        std::filesystem::rename(temp_path, path, code);
        if (code)
            error = path + ": cannot be renamed into place (" + code.message() + ")";
    }
    // Also covers a failed rename; its message is already built, so reusing code loses nothing.
    if (!error.empty())
        std::filesystem::remove(temp_path, code);
    return error;
}

void WavWriter::discard() {
    if (!file)
        return;
    sf_close(static_cast<SNDFILE*>(file));
    file = nullptr;
    std::error_code code;
    std::filesystem::remove(temp_path, code);
}

std::string write_wav(const std::string& path, int channels, const std::int16_t* frames,
                      std::int64_t frame_count) {
    WavWriter writer;
    std::string error = writer.open(path, channels);
    // A failed open leaves no handle, so there is nothing to finish.
    if (!error.empty())
        return error;
    writer.write(frames, frame_count);
    return writer.finish();
}

std::string check_writable_dir(const std::string& dir) {
    std::error_code code;
    // With the error_code overload a failed lookup gives false instead of an exception.
    if (!std::filesystem::is_directory(dir, code))
        return dir + ": not a directory";
    const std::filesystem::path probe = std::filesystem::path(dir) / ".anc-write-test";
    std::FILE* file = std::fopen(probe.string().c_str(), "wb");
    if (!file)
        return dir + ": cannot write files there";
    std::fclose(file);
    std::filesystem::remove(probe, code);
    return "";
}

} // namespace anc::room
