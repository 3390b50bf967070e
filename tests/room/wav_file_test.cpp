// WAV files: reading checks the format and the kind of file, writing goes into an output folder
// and stops at the largest WAV file.
#include "io/wav_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/wav_fixture.h"

namespace anc::room {
namespace {

// Checks both directions of WAV handling with real files in a temporary folder. Reading returns an
// empty string and the samples, or one line that starts with the path and says why the file is
// refused. Writing goes through an OutputFolder in a fixed order: begin the folder, open a writer,
// write frames, finish the writer, commit the folder; the tests read a result back only after the
// commit. Size limits are lowered by hand so that a full file can be reached with a few samples.
TEST(ReadMonoWav, ReadsEverySample) {
    TempDir dir;
    std::vector<std::int16_t> samples;
    // The ramp goes from -30000 to 999 * 61 - 30000 = 30939, so the cast to 16 bits loses nothing.
    // The two extreme values are appended after it.
    for (int i = 0; i < 1000; ++i) {
        samples.push_back(static_cast<std::int16_t>(i * 61 - 30000));
    }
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
    // Each file departs from mono 16-bit WAV at 8000 Hz in one respect only, so the expected
    // message does not depend on the order in which the reader makes its checks.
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
    // rfind with position 0 is a test for a prefix. The rest of the line is left open here, as
    // only the beginning is fixed by this test.
    EXPECT_EQ(error.rfind(dir.file("text.wav") + ": cannot be read as a sound file", 0), 0u)
        << error;
    // A header of rate 0: said in the file's terms, not in libsndfile's internal ones.
    ASSERT_EQ(
        write_test_wav(dir.file("rate0.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, {1, 2}),
        "");
    {
        // Opening for both reading and writing keeps the file's contents, where output alone would
        // truncate it. The inner block closes the stream, and so flushes the four bytes, before
        // the file is read.
        std::fstream file(dir.file("rate0.wav"), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(24); // the fmt chunk's sample rate
        // The length is passed explicitly because the text consists of zero bytes and would
        // otherwise count as empty.
        file.write("\0\0\0\0", 4);
    }
    EXPECT_EQ(read_mono_wav(dir.file("rate0.wav"), got),
              dir.file("rate0.wav") +
                  ": cannot be read as a sound file (not a sound file, or its header is damaged)");
    const std::string missing = read_mono_wav(dir.file("missing.wav"), got);
    EXPECT_EQ(missing, dir.file("missing.wav") +
                           ": cannot be read as a sound file (No such file or directory)");
}

TEST(ReadMonoWav, TakesTheExtensibleHeaderAndRefusesWhatIsNoRegularFile) {
    TempDir dir;
    ASSERT_EQ(
        write_test_wav(dir.file("x.wav"), SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 1, 8000, {5, -6, 7}),
        "");
    std::vector<std::int16_t> got;
    EXPECT_EQ(read_mono_wav(dir.file("x.wav"), got), "");
    EXPECT_EQ(got, (std::vector<std::int16_t>{5, -6, 7}));
    // A FIFO would block the open until a writer comes, and a folder is no sound.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // The answer has to come from the file's type before any open: nothing ever writes to this
    // FIFO, so a blocking open would hang the test instead of failing it.
    EXPECT_EQ(read_mono_wav(dir.file("fifo"), got), dir.file("fifo") + ": not a regular file");
    EXPECT_EQ(read_mono_wav(dir.path.string(), got), dir.path.string() + ": not a regular file");
}

TEST(WavWriter, WritesIntoTheOutputFolderUntilItIsCommitted) {
    TempDir dir;
    OutputFolder out;
    ASSERT_EQ(out.begin(dir.path.string()), "");
    WavWriter writer;
    ASSERT_EQ(writer.open(out, "playback.wav", 2), "");
    EXPECT_EQ(writer.path, out.shown("playback.wav"));
    const std::int16_t frames[6] = {1, -1, 2, -2, 32767, -32768};
    // Counts are in frames, not samples: two stereo frames use up four values, which is why the
    // next write starts at frames + 4. The two writes must join without a gap.
    writer.write(frames, 2);
    writer.write(frames + 4, 1);
    EXPECT_EQ(writer.finish(), "");
    // Finishing the writer completes the file but does not put it under its final name; only the
    // commit does, so a run that stops earlier leaves no playback.wav behind.
    EXPECT_FALSE(std::filesystem::exists(dir.file("playback.wav")));
    EXPECT_EQ(out.commit(), "");
    SF_INFO info;
    EXPECT_EQ(read_test_wav(dir.file("playback.wav"), info),
              std::vector<std::int16_t>(frames, frames + 6));
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.samplerate, 8000);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
}

TEST(WavWriter, StopsAtTheLargestSizeOfAWavFile) {
    TempDir dir;
    OutputFolder out;
    ASSERT_EQ(out.begin(dir.path.string()), "");
    WavWriter writer;
    ASSERT_EQ(writer.open(out, "mic.wav", 1), "");
    writer.max_data_bytes = 10; // five samples
    const std::int16_t samples[4] = {1, 2, 3, 4};
    writer.write(samples, 4);
    EXPECT_FALSE(writer.at_limit);
    // The first write used 8 of the 10 bytes, so this one is cut to a single sample and sets
    // at_limit. The next write adds nothing, which leaves 1, 2, 3, 4, 1 in the file. Reaching the
    // limit is not an error for finish().
    writer.write(samples, 4);
    EXPECT_TRUE(writer.at_limit);
    writer.write(samples, 4);
    EXPECT_EQ(writer.frames_written, 5);
    EXPECT_EQ(writer.finish(), ""); // complete, only shorter
    ASSERT_EQ(out.commit(), "");
    SF_INFO info;
    EXPECT_EQ(read_test_wav(dir.file("mic.wav"), info), (std::vector<std::int16_t>{1, 2, 3, 4, 1}));
    // The real limit: the 32-bit sizes of the header hold it, with the header's 36 bytes.
    EXPECT_EQ(WAV_DATA_LIMIT + 36, 0xFFFFFFFFll);
}

TEST(WavWriter, ARecordingsTwoFilesEndAtTheSameMomentWhenOneIsFull) {
    TempDir dir;
    OutputFolder out;
    ASSERT_EQ(out.begin(dir.path.string()), "");
    WavWriter playback, mic;
    ASSERT_EQ(playback.open(out, "playback.wav", 2), "");
    ASSERT_EQ(mic.open(out, "mic.wav", 1), "");
    playback.max_data_bytes = 4 * 5; // five stereo frames
    const std::int16_t frames[3][2] = {{1, -1}, {2, -2}, {3, -3}};
    const std::int16_t samples[3] = {10, 20, 30};
    for (int tick = 0; tick < 4; ++tick) {
        // Both files are written through one call so that they stay equally long. The first tick
        // writes three frames to each; the second finds room for two in playback.wav and cuts
        // mic.wav to two samples, although mic.wav has not reached a limit of its own. Five frames
        // stay five samples, and the recordings still line up.
        record_tick(playback, mic, &frames[0][0], 3, samples, 3);
    }
    // The tick that fills playback.wav keeps two of its frames, and mic.wav two of its samples;
    // later ticks go into neither.
    EXPECT_TRUE(playback.at_limit);
    EXPECT_EQ(playback.frames_written, 5);
    EXPECT_EQ(mic.frames_written, 5);
    EXPECT_EQ(playback.finish(), "");
    EXPECT_EQ(mic.finish(), "");
    ASSERT_EQ(out.commit(), "");
    SF_INFO info;
    EXPECT_EQ(read_test_wav(dir.file("mic.wav"), info),
              (std::vector<std::int16_t>{10, 20, 30, 10, 20}));
    // Five stereo frames are ten values, as read_test_wav returns the channels interleaved.
    EXPECT_EQ(read_test_wav(dir.file("playback.wav"), info).size(), 10u);
}

TEST(WavWriter, WriteWavNamesAFolderThatWasNotMade) {
    OutputFolder out;
    // begin() was not called on this folder, so there is nowhere to write. Even a recording of no
    // frames, for which nullptr is passed, must report that instead of succeeding silently.
    EXPECT_NE(write_wav(out, "mic.wav", 1, nullptr, 0), "");
}

} // namespace
} // namespace anc::room
