// WAV files: reading checks the format, writing goes by way of a temporary name.
#include "room/wav_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "tests/room/wav_fixture.h"

namespace anc::room {
namespace {

TEST(ReadMonoWav, ReadsEverySample) {
    TempDir dir;
    std::vector<std::int16_t> samples;
    for (int i = 0; i < 1000; ++i)
        samples.push_back(static_cast<std::int16_t>(i * 61 - 30000));
    samples.push_back(-32768);
    samples.push_back(32767);
    ASSERT_EQ(write_test_wav(dir.file("m.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, samples),
              "");
    std::vector<std::int16_t> got;
    EXPECT_EQ(read_mono_wav(dir.file("m.wav"), got), "");
    EXPECT_EQ(got, samples);
}

TEST(ReadMonoWav, NamesWhatIsWrong) {
    TempDir dir;
    struct Case {
        const char* name;
        int format, channels, rate;
        const char* error; // after "<path>: "
    };
    const Case cases[] = {
        {"stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 8000, "2 channels, expected mono"},
        {"fast.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, "44100 Hz, expected 8000 Hz"},
        {"byte.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1, 8000, "not 16-bit PCM samples"},
        {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 8000, "not 16-bit PCM samples"},
        {"aiff.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 8000, "not a WAV file"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(write_test_wav(dir.file(c.name), c.format, c.channels, c.rate, {1, 2, 3, 4}), "")
            << c.name;
        std::vector<std::int16_t> got;
        EXPECT_EQ(read_mono_wav(dir.file(c.name), got), dir.file(c.name) + ": " + c.error);
    }
    std::ofstream(dir.file("text.wav")) << "not a sound file at all\n";
    std::vector<std::int16_t> got;
    const std::string error = read_mono_wav(dir.file("text.wav"), got);
    EXPECT_EQ(error.rfind(dir.file("text.wav") + ": cannot be read as a sound file", 0), 0u)
        << error;
    const std::string missing = read_mono_wav(dir.file("missing.wav"), got);
    EXPECT_EQ(missing.rfind(dir.file("missing.wav") + ": cannot be read as a sound file", 0), 0u)
        << missing;
}

TEST(WavWriter, TheFinalNameAppearsOnlyWhenComplete) {
    TempDir dir;
    const std::string path = dir.file("playback.wav");
    WavWriter writer;
    ASSERT_EQ(writer.open(path, 2), "");
    const std::int16_t frames[6] = {1, -1, 2, -2, 32767, -32768};
    writer.write(frames, 2);
    writer.write(frames + 4, 1);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(writer.finish(), "");
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(writer.temp_path));
    SF_INFO info;
    EXPECT_EQ(read_test_wav(path, info), std::vector<std::int16_t>(frames, frames + 6));
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.samplerate, 8000);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
}

TEST(WavWriter, DiscardLeavesAnOldFileAsItWas) {
    TempDir dir;
    const std::string path = dir.file("mic.wav");
    const std::int16_t old_samples[2] = {7, 8};
    ASSERT_EQ(write_wav(path, 1, old_samples, 2), "");
    WavWriter writer;
    ASSERT_EQ(writer.open(path, 1), "");
    const std::int16_t samples[3] = {1, 2, 3};
    writer.write(samples, 3);
    writer.discard();
    SF_INFO info;
    EXPECT_EQ(read_test_wav(path, info), std::vector<std::int16_t>({7, 8}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
}

TEST(WavWriter, AnUnwritablePlaceIsReportedAtOpen) {
    TempDir dir;
    WavWriter writer;
    const std::string error = writer.open(dir.file("no/such/dir/mic.wav"), 1);
    EXPECT_EQ(error.rfind(dir.file("no/such/dir/mic.wav.part") + ": cannot be written", 0), 0u)
        << error;
    EXPECT_NE(write_wav(dir.file("no/such/dir/mic.wav"), 1, nullptr, 0), "");
}

TEST(CheckWritableDir, TellsWhyNot) {
    TempDir dir;
    EXPECT_EQ(check_writable_dir(dir.path.string()), "");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 0);
    EXPECT_EQ(check_writable_dir(dir.file("missing")), dir.file("missing") + ": not a directory");
    std::ofstream(dir.file("plain")) << "x";
    EXPECT_EQ(check_writable_dir(dir.file("plain")), dir.file("plain") + ": not a directory");
    if (geteuid() != 0) { // root writes anywhere
        std::filesystem::create_directory(dir.file("locked"));
        std::filesystem::permissions(dir.file("locked"), std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::owner_exec);
        EXPECT_EQ(check_writable_dir(dir.file("locked")),
                  dir.file("locked") + ": cannot write files there");
    }
}

} // namespace
} // namespace anc::room
