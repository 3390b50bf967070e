// WAV files through libsndfile: reading a mono or stereo 16-bit 8000 Hz file, and writing
// mono or stereo 16-bit 8000 Hz files into an output folder (io/output_folder.h), where they
// appear under their final names only once the run's files are all complete.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "io/output_folder.h"

namespace anc::room {

// Reads the whole file into samples (frames of `channels` interleaved samples, 1 or 2). Returns an
// empty string, or one line naming the file and what is wrong with it (missing, not a regular
// file, not WAV, not 16-bit PCM, another channel count, not 8000 Hz, shorter than its header
// says, more samples than a plain WAV file holds). WAV files with the extensible format header,
// and RF64 files, are WAV files too.
std::string read_wav(const std::string& path, int channels, std::vector<std::int16_t>& samples);

// Reads a mono 8000 Hz WAV file of at most max_frames samples, of any sample format, as real
// numbers: float files as they stand, integer ones scaled to [-1, 1) (a 16-bit sample divided by
// 32768). Returns an empty string or one line naming the file and what is wrong with it.
std::string read_real_wav(const std::string& path, std::int64_t max_frames,
                          std::vector<double>& samples);

// Writes the file `name` into the folder: mono 8000 Hz, 32-bit float samples.
std::string write_real_wav(OutputFolder& folder, const std::string& name, const double* samples,
                           std::int64_t count);

inline std::string read_mono_wav(const std::string& path, std::vector<std::int16_t>& samples) {
    return read_wav(path, 1, samples);
}

// The most sample bytes a WAV file holds: its sizes are 32-bit, the data chunk's and the whole
// file's less its 8-byte RIFF header, and 36 more bytes of header precede the samples.
inline constexpr std::int64_t WAV_DATA_LIMIT = 0xFFFFFFFFll - 36;

// A file being written into an output folder, sample frames appended as they come. A file
// stops growing at max_data_bytes: the frames beyond are dropped and at_limit is set.
struct WavWriter {
    std::string path; // the file's final name in the output folder, which its messages give
    int channels = 0;
    int fd = -1;          // the file's descriptor
    void* file = nullptr; // the open libsndfile handle
    std::string error;    // the first failure, if any
    std::int64_t max_data_bytes = WAV_DATA_LIMIT;
    std::int64_t frames_written = 0;
    bool at_limit = false; // frames were dropped at max_data_bytes

    // Creates the file `name` in the folder. Returns an empty string or the reason it cannot
    // be written.
    std::string open(OutputFolder& folder, const std::string& name, int channel_count);
    // Appends frame_count frames (channels samples each, interleaved). A failure is kept in
    // error and reported by finish().
    void write(const std::int16_t* frames, std::int64_t frame_count);
    // Completes the file (its header, its bytes on disk). Returns an empty string or the
    // first failure since open(); a file that reached its limit is complete, not failed.
    std::string finish();

    WavWriter() = default;
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    ~WavWriter() {
        if (file) {
            finish();
        }
    }
};

// Appends one tick of a recording to its two files: frame_count stereo frames to playback and
// mic_count samples to mic. The two end at the same moment: the tick that fills playback gives
// mic no more samples than playback kept, and once either is full, later ticks go into neither
// (the microphone's file, of half the bytes a frame, is never the first to fill).
inline void record_tick(WavWriter& playback, WavWriter& mic, const std::int16_t* frames,
                        std::int64_t frame_count, const std::int16_t* samples,
                        std::int64_t mic_count) {
    if (playback.at_limit || mic.at_limit) {
        return;
    }
    const std::int64_t played = playback.frames_written;
    playback.write(frames, frame_count);
    if (playback.at_limit) {
        mic_count = std::min(mic_count, playback.frames_written - played);
    }
    mic.write(samples, mic_count);
}

// Writes a whole file at once into the folder.
std::string write_wav(OutputFolder& folder, const std::string& name, int channels,
                      const std::int16_t* frames, std::int64_t frame_count);

} // namespace anc::room
