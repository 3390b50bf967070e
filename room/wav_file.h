// WAV files through libsndfile: reading a mono 16-bit 8000 Hz file, and writing mono or
// stereo 16-bit 8000 Hz files that never appear half-written: the samples go to a temporary
// name in the target directory, which is renamed to the final name only once complete.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace anc::room {

// Reads the whole file into samples (frames of `channels` interleaved samples, 1 or 2). Returns an
// empty string, or one line naming the file and what is wrong with it (missing, not WAV, not
// 16-bit PCM, another channel count, not 8000 Hz).
std::string read_wav(const std::string& path, int channels, std::vector<std::int16_t>& samples);

inline std::string read_mono_wav(const std::string& path, std::vector<std::int16_t>& samples) {
    return read_wav(path, 1, samples);
}

// A file being written, sample frames appended as they come.
struct WavWriter {
    std::string path;      // the final name
    std::string temp_path; // where the samples go until finish()
    int channels = 0;
    void* file = nullptr; // the open libsndfile handle
    std::string error;    // the first failure, if any

    // Opens the temporary file. Returns an empty string or the reason it cannot be written.
    std::string open(const std::string& final_path, int channel_count);
    // Appends frame_count frames (channels samples each, interleaved). A failure is kept in
    // error and reported by finish().
    void write(const std::int16_t* frames, std::int64_t frame_count);
    // Closes the file and gives it its final name. Returns an empty string or the failure;
    // on failure the temporary file is removed and nothing appears under the final name.
    std::string finish();
    // Closes and removes the temporary file, leaving the final name untouched.
    void discard();
};

// Writes a whole file at once, by way of a temporary name.
std::string write_wav(const std::string& path, int channels, const std::int16_t* frames,
                      std::int64_t frame_count);

// Tells whether files can be created in the directory, by creating and removing one.
// Returns an empty string or one line saying why not.
std::string check_writable_dir(const std::string& dir);

} // namespace anc::room
