// Response files and probe folders: what --room-ir, --room-dir and --estimate-dir load, the bits
// a one-tap file gives, and every file that is refused with its one line.
#include "io/path_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <sys/stat.h>

#include "io/wav_file.h"
#include "room/processor_choice.h"
#include "tests/support/wav_fixture.h"

namespace anc::room {
namespace {

// A response file: zeros, then the taps from index `at`, then `after` zeros.
std::string write_response(const std::string& path, int at, const std::vector<double>& taps,
                           int after = 0) {
    std::vector<double> samples(static_cast<std::size_t>(at), 0.0);
    samples.insert(samples.end(), taps.begin(), taps.end());
    samples.resize(samples.size() + static_cast<std::size_t>(after), 0.0);
    return write_test_real_wav(path, samples.data(), static_cast<std::int64_t>(samples.size()));
}

std::vector<std::int16_t> mic_of(const RoomSetup& setup, int samples) {
    auto room = std::make_unique<RoomModel>();
    room->setup = setup;
    room->reset();
    std::vector<std::int16_t> stream(2 * static_cast<std::size_t>(samples + 8000));
    for (std::size_t i = 0; i < stream.size(); ++i) {
        stream[i] = static_cast<std::int16_t>(std::lround(20000.0 * std::sin(0.013 * i * i)));
    }
    std::vector<std::int16_t> mic(static_cast<std::size_t>(samples));
    std::size_t sounded = 0;
    for (int t = 0; t < samples; t += 200) {
        while (!room->can_listen(200)) {
            EXPECT_TRUE(room->sound(&stream[2 * sounded], 200));
            sounded += 200;
        }
        EXPECT_TRUE(room->listen(&mic[static_cast<std::size_t>(t)], 200));
    }
    return mic;
}

TEST(PathFiles, AOneTapFileGivesTheBitsOfItsGainAndDelay) {
    TempDir dir;
    // Gains a float sample holds exactly; the file's sample k is at delay k.
    ASSERT_EQ(write_response(dir.file("l.wav"), 13, {0.375}, 50), "");
    ASSERT_EQ(write_response(dir.file("r.wav"), 230, {-0.625}), "");
    RoomSetup files;
    ASSERT_EQ(load_path_files(dir.file("l.wav") + "," + dir.file("r.wav"), files), "");
    EXPECT_EQ(files.left.start, 13); // the zeros around the tap are left out
    EXPECT_EQ(files.left.taps, std::vector<double>{0.375});
    EXPECT_EQ(files.right.start, 230);
    RoomSetup gains;
    set_paths(gains, {0.375, 13, -0.625, 230});
    EXPECT_EQ(mic_of(files, 20000), mic_of(gains, 20000));
}

TEST(PathFiles, AProbeFolderGivesEachFileItsStart) {
    TempDir dir;
    const std::vector<double> left = {0.01, -0.02, 0.5, 0.1, -0.03};
    const std::vector<double> right = {0.02, 0.25, -0.01};
    ASSERT_EQ(write_response(dir.file(LEFT_WAV), 0, left), "");
    ASSERT_EQ(write_response(dir.file(RIGHT_WAV), 2, right), "");
    std::ofstream(dir.file(ROOM_TXT)) << "# measured\nroom 0.5,-200,0.25,7\n"
                                      << "left_gain 0.5\nleft_start -202   # two before the peak\n"
                                      << "\nright_start 4\nright_delay 5.01\n";
    RoomSetup setup;
    ASSERT_EQ(load_room_dir(dir.path.string(), setup), "");
    EXPECT_EQ(setup.left.start, -202);
    EXPECT_EQ(setup.left.main_delay(), -200);
    ASSERT_EQ(setup.left.taps.size(), left.size());
    for (std::size_t k = 0; k < left.size(); ++k) {
        EXPECT_EQ(setup.left.taps[k], static_cast<double>(static_cast<float>(left[k])));
    }
    EXPECT_EQ(setup.right.start, 6); // two leading zeros after the start of 4
    EXPECT_EQ(setup.right.main_delay(), 7);
}

TEST(PathFiles, ARoomTxtSavedWithAByteOrderMarkReadsAsWithout) {
    TempDir dir;
    ASSERT_EQ(write_response(dir.file(LEFT_WAV), 0, {0.5}), "");
    ASSERT_EQ(write_response(dir.file(RIGHT_WAV), 0, {0.25}), "");
    std::ofstream(dir.file(ROOM_TXT)) << "\xEF\xBB\xBFleft_start 3\nright_start 4\n";
    RoomSetup setup;
    ASSERT_EQ(load_room_dir(dir.path.string(), setup), "");
    EXPECT_EQ(setup.left.start, 3);
    EXPECT_EQ(setup.right.start, 4);
}

TEST(PathFiles, RefusedFilesGetOneLineAndLeaveTheRoomAlone) {
    TempDir dir;
    const std::string good = dir.file("good.wav");
    ASSERT_EQ(write_response(good, 3, {0.5}), "");
    ASSERT_EQ(write_response(dir.file("far.wav"), 8000, {0.1, 0.1}), "");
    ASSERT_EQ(write_response(dir.file("heavy.wav"), 0, {6.0, -6.0}), "");
    ASSERT_EQ(write_response(dir.file("silent.wav"), 0, {}, 0), "");
    const int wav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    ASSERT_EQ(write_test_wav(dir.file("stereo.wav"), wav16, 2, 8000, {1, 2}), "");
    ASSERT_EQ(write_test_wav(dir.file("fast.wav"), wav16, 1, 44100, {1, 2}), "");
    const std::string missing = dir.file("missing.wav");
    struct Case {
        std::string text;
        std::string error; // the whole line, or its start when ending in "..."
    };
    const Case cases[] = {
        {good, "--room-ir wants LEFT.wav,RIGHT.wav (two files), got '" + good + "'"},
        {good + "," + good + "," + good, "--room-ir wants LEFT.wav,RIGHT.wav (two files)..."},
        {good + ",", "--room-ir wants LEFT.wav,RIGHT.wav (two files), got '" + good + ",'"},
        {missing + "," + good, "--room-ir: " + missing + ": cannot be read as a sound file..."},
        {good + "," + dir.file("stereo.wav"),
         "--room-ir: " + dir.file("stereo.wav") + ": 2 channels, expected mono"},
        {good + "," + dir.file("fast.wav"),
         "--room-ir: " + dir.file("fast.wav") + ": 44100 Hz, expected 8000 Hz"},
        {good + "," + dir.file("silent.wav"),
         "--room-ir: " + dir.file("silent.wav") + ": the file holds no samples"},
        {dir.file("far.wav") + "," + good,
         "--room-ir: " + dir.file("far.wav") +
             ": the impulse response reaches from delay 8000 to 8001, beyond -7800 to 8000"},
        {good + "," + dir.file("heavy.wav"),
         "--room-ir: " + dir.file("heavy.wav") +
             ": the impulse response's gain at 3950 Hz is 11.9977, more than 10: a tone a tenth "
             "of full scale would pass the microphone's 16-bit range"},
    };
    for (const Case& c : cases) {
        RoomSetup setup;
        const std::string error = load_path_files(c.text, setup);
        if (c.error.size() > 3 && c.error.compare(c.error.size() - 3, 3, "...") == 0) {
            EXPECT_EQ(error.rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << error;
        } else {
            EXPECT_EQ(error, c.error);
        }
        EXPECT_EQ(setup.left.start, DEFAULT_PATHS.delay_left) << c.text;
        EXPECT_EQ(setup.right.taps, std::vector<double>{DEFAULT_PATHS.gain_right}) << c.text;
    }
}

TEST(PathFiles, RefusedFoldersGetOneLineNamingTheLine) {
    struct Case {
        const char* room_txt; // nullptr: no room.txt
        std::string error;    // after "--room-dir: DIR/"
    };
    const Case cases[] = {
        {nullptr, "room.txt: cannot be read"},
        {"left_start 0\n", "room.txt: no right_start line"},
        {"right_start 0\n", "room.txt: no left_start line"},
        {"left_start 0\nright_start 1\nleft_start 2\n", "room.txt line 3: left_start given twice"},
        {"left_start -7801\nright_start 0\n",
         "room.txt line 1: left_start must be a whole number from -7800 to 8000, got '-7801'"},
        {"left_start 1.5\nright_start 0\n",
         "room.txt line 1: left_start must be a whole number from -7800 to 8000, got '1.5'"},
        {"left_start\nright_start 0\n",
         "room.txt line 1: wants KEY VALUE ('#' starts a comment), got 'left_start'"},
        {"left_start 0 0\nright_start 0\n",
         "room.txt line 1: wants KEY VALUE ('#' starts a comment), got 'left_start 0 0'"},
        {"left_start 0\nright_start 0\n", "right.wav: cannot be read as a sound file"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        ASSERT_EQ(write_response(dir.file(LEFT_WAV), 0, {0.5}), "");
        if (c.room_txt) {
            std::ofstream(dir.file(ROOM_TXT)) << c.room_txt;
        }
        RoomSetup setup;
        const std::string error = load_room_dir(dir.path.string(), setup);
        const std::string expected = "--room-dir: " + dir.file(c.error);
        EXPECT_EQ(error.substr(0, expected.size()), expected) << error;
        EXPECT_EQ(setup.left.start, DEFAULT_PATHS.delay_left);
    }
}

// A copy of the mono float file at `from`, its data chunk claiming `claimed` bytes, the file
// `held` bytes of samples long (a longer one sparse, taking no room on the disk).
void write_lying_wav(const std::string& from, const std::string& to, std::uint32_t claimed,
                     std::uintmax_t held) {
    std::ifstream in(from, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t data = bytes.find("data");
    ASSERT_NE(data, std::string::npos);
    for (int i = 0; i < 4; ++i) {
        bytes[data + 4 + static_cast<std::size_t>(i)] = static_cast<char>(claimed >> (8 * i));
    }
    bytes.resize(data + 8 + std::min<std::uintmax_t>(held, bytes.size() - data - 8));
    std::ofstream(to, std::ios::binary) << bytes;
    std::filesystem::resize_file(to, data + 8 + held);
}

// Every file of a room folder is read only when it is a regular file, and a WAV file only when
// its header's length is one a path can have and the file holds it: a FIFO would block for
// ever, /dev/zero would fill the memory, and a file cut short would be a shorter response.
TEST(PathFiles, FilesThatAreNoRegularFileOrLieAboutTheirLengthAreRefusedBeforeBeingRead) {
    TempDir dir;
    ASSERT_EQ(write_response(dir.file("good.wav"), 3, {0.5, 0.25}, 60), "");
    const std::string good = dir.file("good.wav");
    struct Case {
        const char* file;  // in the folder: room.txt or right.wav
        std::string kind;  // fifo, zero (a link to /dev/zero), folder, huge, cut, claims
        std::string error; // after "DIR/FILE: "
    };
    const Case cases[] = {
        {ROOM_TXT, "fifo", "not a regular file"},
        {ROOM_TXT, "zero", "not a regular file"},
        {ROOM_TXT, "folder", "not a regular file"},
        {ROOM_TXT, "long", "longer than 65536 bytes, not a probe folder's room.txt"},
        {RIGHT_WAV, "fifo", "not a regular file"},
        {RIGHT_WAV, "zero", "not a regular file"},
        {RIGHT_WAV, "folder", "not a regular file"},
        {RIGHT_WAV, "huge", "50000000 samples, more than the 15801 it may hold"},
        {RIGHT_WAV, "cut",
         "the file ends early (its header gives 264 bytes of samples, it holds "
         "41)"},
        {RIGHT_WAV, "claims",
         "the file ends early (its header gives 1000000000 bytes of "
         "samples, it holds 264)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.kind);
        TempDir folder;
        ASSERT_EQ(write_response(folder.file(LEFT_WAV), 0, {0.5}), "");
        std::filesystem::copy_file(good, folder.file(RIGHT_WAV));
        std::ofstream(folder.file(ROOM_TXT)) << "left_start 0\nright_start 0\n";
        const std::string path = folder.file(c.file);
        std::filesystem::remove(path);
        if (c.kind == "fifo") {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        } else if (c.kind == "zero") {
            std::filesystem::create_symlink("/dev/zero", path);
        } else if (c.kind == "folder") {
            std::filesystem::create_directory(path);
        } else if (c.kind == "long") {
            std::ofstream(path) << "left_start 0\nright_start 0\n" << std::string(70000, '#');
        } else if (c.kind == "huge") {
            write_lying_wav(good, path, 200000000, 200000000);
        } else if (c.kind == "cut") {
            write_lying_wav(good, path, 264, 41);
        } else {
            write_lying_wav(good, path, 1000000000, 264);
        }
        RoomSetup setup;
        EXPECT_EQ(load_room_dir(folder.path.string(), setup),
                  "--room-dir: " + path + ": " + c.error);
        EXPECT_EQ(setup.left.start, DEFAULT_PATHS.delay_left);
        EstimateChoice choice;
        EXPECT_EQ(load_estimate_dir(folder.path.string(), choice),
                  "--estimate-dir: " + path + ": " + c.error);
        if (std::string(c.file) == RIGHT_WAV) {
            RoomSetup files;
            EXPECT_EQ(load_path_files(good + "," + path, files),
                      "--room-ir: " + path + ": " + c.error);
        }
    }
}

// The lines describing a measurement are not read; an edit of one is refused with a line that
// says so, and a line of prose is pointed to the comment sign.
TEST(PathFiles, AnEditedDescriptionLineIsRefusedNotIgnored) {
    TempDir dir;
    OutputFolder out;
    ASSERT_EQ(out.begin(dir.path.string()), "");
    const PathResponse left{-3, {0.5, 0.25}}, right{2, {0.125}};
    ASSERT_EQ(write_room_dir(out, left, right,
                             "# measured\nroom 0.5,-3,0.125,2\nleft_gain 0.5\nright_gain 0.125\n"),
              "");
    ASSERT_EQ(out.commit(), "");
    std::ifstream in(dir.file(ROOM_TXT));
    const std::string written((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    const std::string path = dir.file(ROOM_TXT);
    const std::string edited = path + ": a line describing the measurement was edited; those "
                                      "lines are not read (the paths are left.wav and right.wav "
                                      "from left_start and right_start): undo the edit, or "
                                      "delete the description_digest line to keep it as a note";
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = written;
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    const std::string digest_line = written.substr(written.find("description_digest"));
    const struct {
        std::string text;
        std::string error; // empty: read
    } cases[] = {
        {written, ""},
        {replaced("left_gain 0.5", "left_gain 0.9"), edited},
        {replaced("room 0.5,-3,0.125,2", "room 0.5,-3,0.125,9"), edited},
        {replaced("right_gain 0.125\n", ""), edited},
        {replaced("left_gain 0.5", "left_gain   0.5   # spaces and a comment"), ""},
        {replaced("# measured", "# measured in the kitchen, again"), ""},
        {replaced("left_start -3", "left_start -4"), ""}, // read, so no description
        {replaced(digest_line, ""), ""},                  // no digest: nothing checked
        {replaced("# measured", "measured in the kitchen"),
         path + " line 1: wants KEY VALUE ('#' starts a comment), got 'measured in the kitchen'"},
    };
    for (const auto& c : cases) {
        std::ofstream(path) << c.text;
        RoomSetup setup;
        EXPECT_EQ(load_room_dir(dir.path.string(), setup),
                  c.error.empty() ? "" : "--room-dir: " + c.error)
            << c.text;
        EstimateChoice choice;
        EXPECT_EQ(load_estimate_dir(dir.path.string(), choice),
                  c.error.empty() ? "" : "--estimate-dir: " + c.error)
            << c.text;
    }
}

TEST(PathFiles, AProbeFolderSaysHowFarAboveTheNoiseItsRightPathWas) {
    TempDir dir;
    const struct {
        const char* room_txt;
        bool probed;
        double right_snr_db; // NaN: none given
    } cases[] = {
        {"# anc-probe: the loop\nleft_snr_db 30.5\nright_snr_db 41.2\nright_start 0\n", true, 41.2},
        {"# anc-probe: the loop\nright_start 0\n", true, NAN},
        {"# anc-lab room: a room\nright_snr_db 41.2\n", false, 41.2},
        {"right_snr_db x\n", false, NAN},
    };
    for (const auto& c : cases) {
        std::ofstream(dir.file(ROOM_TXT)) << c.room_txt;
        const ProbeNoise noise = read_probe_noise(dir.path.string());
        EXPECT_EQ(noise.probed, c.probed) << c.room_txt;
        if (std::isnan(c.right_snr_db)) {
            EXPECT_TRUE(std::isnan(noise.right_snr_db)) << c.room_txt;
        } else {
            EXPECT_EQ(noise.right_snr_db, c.right_snr_db) << c.room_txt;
        }
    }
    std::filesystem::remove(dir.file(ROOM_TXT));
    EXPECT_FALSE(read_probe_noise(dir.path.string()).probed);
}

TEST(PathFiles, AnEstimateFolderNeedsOnlyItsRightPath) {
    // The estimate is the right path: room.txt's right_start and right.wav; a folder without
    // the left path (or with a broken one) serves.
    TempDir dir;
    ASSERT_EQ(write_response(dir.file(RIGHT_WAV), 1, {0.25, -0.5}), "");
    std::ofstream(dir.file(ROOM_TXT)) << "right_start 9\n";
    EstimateChoice choice;
    ASSERT_EQ(load_estimate_dir(dir.path.string(), choice), "");
    EXPECT_TRUE(choice.probed);
    EXPECT_EQ(choice.probed_right.start, 10);
    EXPECT_EQ(choice.probed_right.taps, (std::vector<double>{0.25, -0.5}));
    std::ofstream(dir.file(LEFT_WAV)) << "not a sound file";
    std::ofstream(dir.file(ROOM_TXT)) << "left_start 99999\nright_start 9\n";
    EstimateChoice again;
    ASSERT_EQ(load_estimate_dir(dir.path.string(), again), "");
    EXPECT_EQ(again.probed_right.start, 10);

    // What it does read is checked as --room-dir checks it, under its own name.
    const struct {
        const char* room_txt;
        std::string error; // after "--estimate-dir: DIR/"
    } cases[] = {
        {"left_start 0\n", "room.txt: no right_start line"},
        {"right_start 0\nright_start 1\n", "room.txt line 2: right_start given twice"},
        {"right_start x\n",
         "room.txt line 1: right_start must be a whole number from -7800 to 8000, got 'x'"},
    };
    for (const auto& c : cases) {
        std::ofstream(dir.file(ROOM_TXT)) << c.room_txt;
        EstimateChoice refused;
        EXPECT_EQ(load_estimate_dir(dir.path.string(), refused),
                  "--estimate-dir: " + dir.file(c.error));
        EXPECT_FALSE(refused.probed);
    }
    std::filesystem::remove(dir.file(RIGHT_WAV));
    std::ofstream(dir.file(ROOM_TXT)) << "right_start 0\n";
    EstimateChoice missing;
    const std::string expected = "--estimate-dir: " + dir.file(RIGHT_WAV) + ": cannot be read";
    EXPECT_EQ(load_estimate_dir(dir.path.string(), missing).substr(0, expected.size()), expected);
}

} // namespace
} // namespace anc::room
