// Bad command lines for anc-room, anc-lab and anc-probe-room (anc-probe too where it is built):
// every option given wrong types, values out of range, missing, unreadable and wrong-format
// files, truncated WAV files and directories that cannot be written. Each gets exactly one line
// on standard error naming what is wrong and pointing to --help, exit status 2, no output, and
// nothing written anywhere. And runs interrupted in the middle leave nothing half-written under
// a final name: earlier results stay as they were.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/wav_fixture.h"

namespace anc::reliability {
namespace {

using namespace std::chrono_literals;
using room::listing;
using room::TempDir;
namespace fs = std::filesystem;

// The files a bad option may point at, made once per test.
struct Fixtures {
    TempDir dir;
    // Paths only: the constructor creates what they name, except missing, which is never made, and
    // under_plain, which cannot exist because its parent is a regular file.
    std::string good, stereo, rate, pcm8, floating, aiff, no_samples, zero_bytes, text, header_cut,
        missing, folder, plain, under_plain, keys_bad_block, keys_bad_key, keys_no_keys, fifo,
        empty_dir, short_dir, mismatched_dir, response, huge_response, cut_response;
    // Probe folders with one file that is no regular file: room.txt or right.wav a FIFO, a
    // link to /dev/zero or a folder.
    std::vector<std::pair<std::string, std::string>> odd_folders; // folder, its odd file

    // Later files are made from earlier ones, so the order counts: header_cut reads good, the two
    // patched files and the odd folders copy response. Failures are reported with EXPECT because
    // googletest's ASSERT macros return from the function and cannot be used in a constructor.
    Fixtures() {
        const std::vector<std::int16_t> tone(800, 1000);
        const int wav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        // The one plain file that is right in every respect: mono, 16-bit PCM, 8000 Hz, 800
        // samples (0.1 s). The files after it depart from it, so that a refusal can be put down to
        // one property.
        good = make("good.wav", wav16, 1, 8000, tone);
        // The same 800 values in two channels make 400 frames.
        stereo = make("stereo.wav", wav16, 2, 8000, tone);
        rate = make("rate.wav", wav16, 1, 44100, tone);
        pcm8 = make("pcm8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1, 8000, tone);
        floating = make("float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 8000, tone);
        // Keeps the .wav name over AIFF content, so the refusal has to come from what the file
        // holds and not from its extension.
        aiff = make("aiff.wav", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 8000, tone);
        no_samples = make("no_samples.wav", wav16, 1, 8000, {});
        zero_bytes = put("zero_bytes.wav", "");
        text = put("text.wav", "this is not a sound file\n");
        std::ifstream in(good, std::ios::binary);
        // A WAV file opens with 12 bytes of RIFF header and 8 bytes that introduce the format
        // chunk, so 30 bytes stop 10 bytes into the format fields, before any data chunk.
        std::string bytes(30, '\0');
        in.read(bytes.data(), 30);
        header_cut = put("header_cut.wav", bytes); // the header ends in the middle
        missing = dir.file("missing.wav");
        folder = dir.file("folder");
        fs::create_directory(folder);
        plain = put("plain", "x");
        // A path below a regular file: it can be neither opened nor created, whatever the
        // permissions, so it also serves for root.
        under_plain = plain + "/sub";
        // The comment and the good entry come first, so the refusal shows that reading went on to
        // the third line and stopped at its block number.
        keys_bad_block = put("bad_block.keys", "# comment\n5 m\nabc m\n");
        keys_bad_key = put("bad_key.keys", "5 {nope}\n");
        // A block number with nothing after it to press.
        keys_no_keys = put("no_keys.keys", "5\n");
        fifo = dir.file("fifo.wav"); // would block an open until a writer comes
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // 64 samples of 4 bytes each are the 256 bytes of data that the sizes below reckon with.
        const std::vector<double> taps(64, 0.01);
        response = dir.file("response.wav");
        EXPECT_EQ(room::write_test_real_wav(response, taps.data(), 64), "");
        huge_response = dir.file("huge.wav"); // sparse: claims and holds 200 MB of zeros
        cut_response = dir.file("cut.wav");   // claims 1000000000 bytes, holds 256
        // This changes the claimed length alone; the file is still as short as response until it
        // is resized below.
        patch_data_length(response, huge_response, 200000000);
        patch_data_length(response, cut_response, 1000000000);
        // Growing the file by the claimed length less the 256 bytes already there makes the claim
        // true: 200000000 bytes, or 50000000 samples of 4 bytes. So this file can be refused for
        // its size, while cut_response is refused for ending early.
        std::filesystem::resize_file(huge_response,
                                     std::filesystem::file_size(huge_response) + 200000000 - 256);
        // Two file names by three kinds give six folders, named like "fifo-room.txt", each with
        // exactly one odd file.
        for (const std::string file : {"room.txt", "right.wav"}) {
            for (const std::string kind : {"fifo", "zero", "folder"}) {
                // This local name hides the member folder, which must stay the empty directory
                // that other cases use.
                const std::string folder = dir.file(kind + "-" + file);
                fs::create_directory(folder);
                // The folder is first filled with regular files throughout, so that the odd one
                // put in afterwards is the one thing wrong with it.
                for (const std::string wav : {"/left.wav", "/right.wav"}) {
                    fs::copy_file(response, folder + wav);
                }
                std::ofstream(folder + "/room.txt") << "left_start 0\nright_start 0\n";
                const std::string odd = folder + "/" + file;
                // The regular file has to go first: mkfifo, create_symlink and create_directory
                // would each fail or do nothing with the name already taken.
                fs::remove(odd);
                if (kind == "fifo") {
                    EXPECT_EQ(mkfifo(odd.c_str(), 0600), 0);
                } else if (kind == "zero") {
                    // Reading through this link never reaches an end of file, so a program that
                    // tried to load it whole would run into the time limit.
                    fs::create_symlink("/dev/zero", odd);
                } else {
                    fs::create_directory(odd);
                }
                // The path of the odd file is kept beside its folder because the error line must
                // name the file itself, not just the folder given on the command line.
                odd_folders.emplace_back(folder, odd);
            }
        }
        // Recordings plot cannot use: empty ones, a short one, and one whose mic.wav is longer
        // than its playback.wav.
        empty_dir = recording("empty", 0, 0);
        // 8000 samples are one second. With 3600 s being 144000 blocks, a block is 200 samples, so
        // the 41 blocks that plot asks for need 8200.
        short_dir = recording("short", 8000, 8000);
        // Long enough for plot, but the microphone has 4000 samples more than the playback has
        // frames, which is the one thing wrong with it.
        mismatched_dir = recording("mismatched", 16000, 20000);
    }

    // Returns the path even when the write failed: the failure is recorded against the file's name
    // and the test goes on. The writer's empty string means success.
    std::string make(const std::string& name, int format, int channels, int rate_hz,
                     const std::vector<std::int16_t>& samples) {
        const std::string path = dir.file(name);
        EXPECT_EQ(room::write_test_wav(path, format, channels, rate_hz, samples), "") << name;
        return path;
    }
    // Makes a folder as plot reads it: a stereo playback.wav of `frames` frames and a mono mic.wav
    // of `samples` samples. The two lengths are separate so that they can be made to disagree.
    std::string recording(const std::string& name, std::size_t frames, std::size_t samples) {
        const std::string folder = dir.file(name);
        fs::create_directory(folder);
        const int wav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        // Stereo samples are interleaved, two values to a frame, hence twice `frames`.
        EXPECT_EQ(room::write_test_wav(folder + "/playback.wav", wav16, 2, 8000,
                                       std::vector<std::int16_t>(2 * frames, 100)),
                  "");
        EXPECT_EQ(room::write_test_wav(folder + "/mic.wav", wav16, 1, 8000,
                                       std::vector<std::int16_t>(samples, 100)),
                  "");
        return folder;
    }
    // A copy of the WAV file from, its data chunk claiming `claimed` bytes.
    static void patch_data_length(const std::string& from, const std::string& to,
                                  std::uint32_t claimed) {
        // The bytes of the samples are left alone, so the header and the true length disagree
        // afterwards. Without a "data" mark the copy is unchanged.
        std::ifstream in(from, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::size_t data = bytes.find("data");
        for (std::size_t i = 0; i < 4 && data != std::string::npos; ++i) {
            // The length follows the four letters of the chunk's name, lowest byte first; the cast
            // keeps the low 8 bits of each shift. 200000000 is 0x0BEBC200 and is written as 00 C2
            // EB 0B.
            bytes[data + 4 + i] = static_cast<char>(claimed >> (8 * i));
        }
        std::ofstream(to, std::ios::binary) << bytes;
    }
    // Binary mode writes the bytes exactly as given; an empty string makes a file of no bytes.
    std::string put(const std::string& name, const std::string& bytes) {
        const std::string path = dir.file(name);
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
};

// One command line to be refused. The arguments leave out the program and, in some lists, the
// command, which the test then puts in front.
struct Case {
    std::vector<std::string> args;
    // Matched as a substring anywhere in the line, so a bare option name accepts whatever reason
    // is given, while a longer text also fixes the reason.
    std::string names; // what the error line must mention
};

// The quotes make an empty argument visible in a failure message: --room with an empty value shows
// as '--room' ''.
std::string shown(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& a : args) {
        text += "'" + a + "' ";
    }
    return text;
}

// Runs program with each case's arguments (plus `tail`, which names an output directory
// that must stay empty) and checks the refusal. Enter is waiting on standard input, so a
// command line wrongly taken as good ends at once instead of running on.
void expect_refused(const std::string& program, const std::string& prefix,
                    const std::vector<Case>& cases, const std::vector<std::string>& tail,
                    const std::string& out_dir, const std::set<std::string>& fixture_files,
                    const std::string& fixture_dir) {
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // The tail goes last, so a case may not end in an option that lacks its value: that option
        // would take the first word of the tail as its value.
        args.insert(args.end(), tail.begin(), tail.end());
        // The time limit turns a program that blocks, for example on opening a FIFO, into a failed
        // check instead of a test that hangs.
        const ChildResult r = run_child(program, args, "\r", 20s);
        SCOPED_TRACE(shown(args));
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 2) << r.err_text;
        EXPECT_EQ(r.out_text, "");
        // Counting line ends catches a second message; together with the check that the text ends
        // in one, it proves a single complete line.
        EXPECT_EQ(std::count(r.err_text.begin(), r.err_text.end(), '\n'), 1) << r.err_text;
        // rfind with position 0 can match only at the very start, so this says that the line
        // begins with the prefix.
        EXPECT_EQ(r.err_text.rfind(prefix, 0), 0u) << r.err_text;
        EXPECT_TRUE(!r.err_text.empty() && r.err_text.back() == '\n');
        EXPECT_NE(r.err_text.find(c.names), std::string::npos)
            << "the line does not name " << c.names << ": " << r.err_text;
        const std::string help = " --help)\n";
        // Dropping the two characters ": " from the prefix leaves the program's name. The start
        // and the end of the pointer are checked apart because a command may stand between them:
        // both "(see anc-lab --help)" and "(see anc-lab run --help)" pass.
        EXPECT_TRUE(r.err_text.find(" (see " + prefix.substr(0, prefix.size() - 2)) !=
                        std::string::npos &&
                    r.err_text.size() > help.size() &&
                    r.err_text.compare(r.err_text.size() - help.size(), help.size(), help) == 0)
            << "no pointer to --help: " << r.err_text;
        // Checked after each case, not once at the end, so that the trace names the command line
        // that wrote something.
        EXPECT_TRUE(listing(out_dir).empty()) << "something was written";
        EXPECT_EQ(listing(fixture_dir), fixture_files) << "something was written";
    }
}

// The command lines that the option parser itself refuses, for every program that takes
// options: each gets exactly this line, which names the option or the word and what is wrong
// with it and points to the help of the program (and of its command, once one is chosen).
TEST(BadInput, TheParsersRefusalsAreOneLineInTheProgramsWords) {
    // Unlike a Case, a Row holds the complete line and is compared for equality, so a change in a
    // program's wording has to be made here too.
    struct Row {
        std::string program;
        std::vector<std::string> args;
        std::string line; // the whole of standard error
    };
    // The pieces shared by many rows. Once a command is chosen the help text names it, as in
    // "anc-lab run --help", and those rows spell it out.
    const std::string room = "anc-room: ", room_help = " (see anc-room --help)\n";
    const std::string lab = "anc-lab: ", lab_help = " (see anc-lab --help)\n";
    const std::string commands = "the commands are run, sweep, advise, plot and room";
    std::vector<Row> rows = {
        {ANC_ROOM, {"--lock-step=3"}, room + "--lock-step takes no value" + room_help},
        {ANC_ROOM, {"--lock-step=false"}, room + "--lock-step takes no value" + room_help},
        {ANC_ROOM, {"--no-status=1"}, room + "--no-status takes no value" + room_help},
        {ANC_ROOM, {"--listen=0"}, room + "--listen takes no value" + room_help},
        {ANC_ROOM, {"--bogus"}, room + "unknown option '--bogus'" + room_help},
        {ANC_ROOM, {"--bogus=3"}, room + "unknown option '--bogus'" + room_help},
        {ANC_ROOM, {"extra", "more"}, room + "unexpected argument 'extra'" + room_help},
        {ANC_ROOM, {"--room"}, room + "--room needs a value" + room_help},
        {ANC_ROOM,
         {"--room", "0.3,7,0.4,1", "--room", "0.3,7,0.4,1"},
         room + "--room is given more than once" + room_help},
        {ANC_ROOM,
         {"--listen", "--lock-step"},
         room + "--lock-step cannot be used with --listen" + room_help},
        {ANC_ROOM, {"--listen-mix"}, room + "--listen-mix needs --listen" + room_help},
        {ANC_ROOM,
         {"--room", "1,2"},
         room + "--room wants gL,dL,gR,dR (four values), got '1,2'" + room_help},
        {ANC_LAB, {}, lab + "no command given: " + commands + lab_help},
        {ANC_LAB, {"--bogus"}, lab + "unknown option '--bogus'" + lab_help},
        {ANC_LAB, {"frobnicate"}, lab + "no command 'frobnicate': " + commands + lab_help},
        {ANC_LAB, {"run", "--bogus"}, lab + "unknown option '--bogus' (see anc-lab run --help)\n"},
        {ANC_LAB, {"run", "--seconds"}, lab + "--seconds needs a value (see anc-lab run --help)\n"},
        {ANC_LAB,
         {"run", "--seconds", "abc"},
         lab + "--seconds: 'abc' is not a number (see anc-lab run --help)\n"},
        {ANC_LAB,
         {"run", "--blocks", "1.5"},
         lab + "--blocks: '1.5' is not a whole number (see anc-lab run --help)\n"},
        {ANC_LAB,
         {"sweep", "--jobs", "1e3"},
         lab + "--jobs: '1e3' is not a whole number (see anc-lab sweep --help)\n"},
        {ANC_LAB,
         {"advise", "--jobs", "99999999999"},
         lab + "--jobs: '99999999999' is out of range (see anc-lab advise --help)\n"},
        {ANC_LAB,
         {"run", "--seconds", "5", "--blocks", "300"},
         lab + "--seconds cannot be used with --blocks (see anc-lab run --help)\n"},
        {ANC_LAB, {"plot"}, lab + "DIR is missing (see anc-lab plot --help)\n"},
        {ANC_LAB, {"plot", "a", "b"}, lab + "unexpected argument 'b' (see anc-lab plot --help)\n"},
        {ANC_LAB,
         {"run", "--seconds", "0"},
         lab + "--seconds must be more than 1 and at most 3600 (the first second hears the "
               "primed silence and has no level) (see anc-lab run --help)\n"},
        {ANC_PROBE_ROOM,
         {"--bogus"},
         "anc-probe-room: unknown option '--bogus' (see anc-probe-room --help)\n"},
        {ANC_PROBE_ROOM,
         {"--amplitude", "x"},
         "anc-probe-room: --amplitude: 'x' is not a number (see anc-probe-room --help)\n"},
        {ANC_PROBE_ROOM,
         {"--amplitude", "0"},
         "anc-probe-room: --amplitude must be from 1 to 32767 (see anc-probe-room --help)\n"},
        {ANC_PROBE_ROOM,
         {"--periods", "0"},
         "anc-probe-room: --periods must be from 1 to 32 (see anc-probe-room --help)\n"},
        {ANC_PROBE_ROOM,
         {"--periods", "33"},
         "anc-probe-room: --periods must be from 1 to 32 (see anc-probe-room --help)\n"},
        {ANC_PROBE_ROOM,
         {"--periods", "x"},
         "anc-probe-room: --periods: 'x' is not a number (see anc-probe-room --help)\n"},
        {ANC_PROBE_ROOM,
         {"--periods", "99999999999"},
         "anc-probe-room: --periods: '99999999999' is out of range (see anc-probe-room --help)\n"},
        {ANC_PROBE_ROOM,
         {"--lock-step=1"},
         "anc-probe-room: --lock-step takes no value (see anc-probe-room --help)\n"},
    };
#ifdef ANC_PROBE
    // ANC_PROBE holds the path of the program and is defined only in builds that have it. --room
    // is an unknown option here, with or without a value.
    rows.push_back({ANC_PROBE,
                    {"--room", "1"},
                    "anc-probe: unknown option '--room' (see anc-probe --help)\n"});
    rows.push_back({ANC_PROBE,
                    {"--amplitude"},
                    "anc-probe: --amplitude needs a value (see anc-probe --help)\n"});
    rows.push_back({ANC_PROBE,
                    {"--periods", "40"},
                    "anc-probe: --periods must be from 1 to 32 (see anc-probe --help)\n"});
#endif
    // One number syntax for every option: whole numbers in decimal digits, the others in
    // decimal with an optional exponent; hexadecimal, blanks and inf nowhere.
    const struct {
        std::string program;
        std::vector<std::string> args; // the value is appended
        std::string option;
        // Selects the wording expected ("a whole number" or "a number") and whether exponents are
        // refused too.
        bool whole;
    } numbers[] = {
        {ANC_LAB, {"run"}, "--seconds", false},
        {ANC_LAB, {"run"}, "--blocks", true},
        {ANC_LAB, {"sweep"}, "--jobs", true},
        {ANC_LAB, {"advise"}, "--jobs", true},
        {ANC_LAB, {"sweep"}, "--step-keys", true},
        {ANC_LAB, {"sweep"}, "--right-delay", true},
        {ANC_LAB, {"room"}, "--rt60", false},
        {ANC_LAB, {"room"}, "--noise-distance", false},
        {ANC_LAB, {"room"}, "--anti-distance", false},
        {ANC_LAB, {"room"}, "--desk", false},
        {ANC_LAB, {"room"}, "--cutoff", false},
        {ANC_LAB, {"room"}, "--q", false},
        {ANC_LAB, {"room"}, "--length", true},
        {ANC_LAB, {"room"}, "--gain", false},
        {ANC_PROBE_ROOM, {}, "--amplitude", true},
        {ANC_PROBE_ROOM, {}, "--periods", true},
    };
    for (const auto& n : numbers) {
        // The table names just two programs, so whatever is not anc-lab is taken for
        // anc-probe-room. A row for a third program needs its name added here.
        const std::string program = n.program == ANC_LAB ? "anc-lab" : "anc-probe-room";
        const std::string help =
            " (see " + program + (n.args.empty() ? "" : " " + n.args[0]) + " --help)\n";
        // The C library's strtod accepts each of these: hexadecimal, a leading blank and infinity.
        // A parser that handed the text straight to it would let them through.
        std::vector<std::string> values = {"0x10", " 5", "inf"};
        if (n.whole) {
            // 1e1 is a good way to write 10 for the options that are not whole, so it is a refusal
            // only for the whole ones.
            values.push_back("1e1");
        }
        for (const std::string& value : values) {
            std::vector<std::string> args = n.args;
            args.insert(args.end(), {n.option, value});
            const std::string what = n.whole ? "is not a whole number" : "is not a number";
            // For --jobs of sweep with 1e1 this gives "anc-lab: --jobs: '1e1' is not a whole
            // number (see anc-lab sweep --help)".
            rows.push_back(
                {n.program, args, program + ": " + n.option + ": '" + value + "' " + what + help});
        }
    }
    for (const Row& row : rows) {
        const ChildResult r = run_child(row.program, row.args, "\r", 20s);
        EXPECT_EQ(r.status, 2) << shown(row.args);
        EXPECT_EQ(r.out_text, "") << shown(row.args);
        // Equality covers the prefix, the single line and the pointer to --help at once, so they
        // need no checks of their own here.
        EXPECT_EQ(r.err_text, row.line) << shown(row.args);
    }
}

// Every file of the probe folders in f that is no regular file, through each option that reads
// such a folder (the estimate only with fxlms).
std::vector<Case> odd_folder_cases(const Fixtures& f) {
    std::vector<Case> cases;
    for (const auto& [folder, odd] : f.odd_folders) {
        // The line must give the option, then the path of the odd file inside the folder, then the
        // reason, in this order.
        cases.push_back({{"--room-dir", folder}, "--room-dir: " + odd + ": not a regular file"});
        cases.push_back({{"--algorithm", "fxlms", "--estimate-dir", folder},
                         "--estimate-dir: " + odd + ": not a regular file"});
    }
    return cases;
}

// Cases for the room options that anc-room and anc-lab share.
std::vector<Case> room_cases(const Fixtures& f) {
    // These cases carry no command and no output directory: anc-room takes them as they are,
    // anc-lab gets "run" put in front, and both get an output directory at the end.
    std::vector<Case> cases = odd_folder_cases(f);
    // Numbers are tried just past a limit (-7801 and 8001 for a delay, 32768 for the noise) as
    // well as far from any number. For the two impulse response cases the other file of the pair
    // is good, so the bad one is found in either position.
    const std::vector<Case> shared = {
        {{"--room", "abc"}, "--room"},
        {{"--room", "0.3,7,0.4"}, "--room"},
        {{"--room", "0.3,7,0.4,1,2"}, "--room"},
        {{"--room", "0.3,7,0.4,"}, "--room"},
        {{"--room", ",7,0.4,1"}, "--room"},
        {{"--room", "0.3,7.5,0.4,1"}, "--room"},
        {{"--room", "0.3,-7801,0.4,1"}, "--room"},
        {{"--room", "0.3,7,0.4,8001"}, "--room"},
        {{"--room", "10.5,7,0.4,1"}, "--room"},
        {{"--room", "0.3,7,-11,1"}, "--room"},
        {{"--room", "nan,7,0.4,1"}, "--room"},
        {{"--room", "inf,7,0.4,1"}, "--room"},
        {{"--room", "0.3,99999999999999999999,0.4,1"}, "--room"},
        {{"--noise", "abc"}, "--noise"},
        {{"--noise", "-1"}, "--noise"},
        {{"--noise", "32768"}, "--noise"},
        {{"--noise", "nan"}, "--noise"},
        {{"--noise", "inf"}, "--noise"},
        {{"--noise", "100,"}, "--noise"},
        {{"--noise", "100,-1"}, "--noise"},
        {{"--noise", "100,1.5"}, "--noise"},
        {{"--noise", "100,abc"}, "--noise"},
        {{"--noise", "100,1,2"}, "--noise"},
        {{"--noise", ",5"}, "--noise"},
        {{"--ambient", f.missing}, f.missing},
        {{"--ambient", f.folder}, f.folder},
        {{"--ambient", f.stereo}, f.stereo},
        {{"--ambient", f.rate}, f.rate},
        {{"--ambient", f.pcm8}, f.pcm8},
        {{"--ambient", f.floating}, f.floating},
        {{"--ambient", f.aiff}, f.aiff},
        {{"--ambient", f.no_samples}, f.no_samples},
        {{"--ambient", f.zero_bytes}, f.zero_bytes},
        {{"--ambient", f.text}, f.text},
        {{"--ambient", f.header_cut}, f.header_cut},
        {{"--ambient", f.good, "--noise", "100"}, "--"},
        {{"--ambient", f.fifo}, f.fifo + ": not a regular file"},
        {{"--ambient", "/dev/zero"}, "/dev/zero: not a regular file"},
        {{"--room-ir", f.response + "," + f.huge_response},
         f.huge_response + ": 50000000 samples, more than the 15801 it may hold"},
        {{"--room-ir", f.cut_response + "," + f.response},
         f.cut_response + ": the file ends early (its header gives 1000000000 bytes"},
        {{"--room", "0x1p-2,7,0.4,1"}, "--room"}, // decimal numbers only, like the delays
        {{"--room", ""}, "--room: an empty value"},
        {{"--noise", ""}, "--noise: an empty value"},
        {{"--ambient", ""}, "--ambient: an empty value"},
        {{"--bogus"}, "--bogus"},
    };
    cases.insert(cases.end(), shared.begin(), shared.end());
    return cases;
}

// The cases of an output directory that cannot be written, for `option` (a missing one is
// made).
std::vector<Case> unwritable_cases(const Fixtures& f, const std::string& option) {
    // The path is the last argument and each case brings the output option itself, so these must
    // run without a tail that would give the option a second time.
    return {
        {{option, f.plain}, f.plain},             // a file, not a directory
        {{option, f.under_plain}, f.under_plain}, // below a file
        {{option, "/proc"}, "/proc"},             // not writable even for root
    };
}

TEST(BadInput, AncRoomRefusesEveryBadOption) {
    const Fixtures f;
    // Taken once the fixtures are complete and before the first run, since each case is compared
    // with this list.
    const std::set<std::string> files = listing(f.dir.path.string());
    TempDir out;
    std::vector<Case> cases = room_cases(f);
    cases.push_back({{"extra"}, "extra"});
    cases.push_back({{"--lock-step=3"}, "lock-step"});
    cases.push_back({{"--lock-step=false"}, "lock-step"});
    // The tail names a good directory that can be written, so a command line wrongly accepted
    // would leave recordings there and the empty listing would catch it.
    expect_refused(ANC_ROOM, "anc-room: ", cases, {"--record", out.path.string()},
                   out.path.string(), files, f.dir.path.string());
    // Cases that need the whole command line to themselves.
    std::vector<Case> alone = unwritable_cases(f, "--record");
    // --room has to be the very last word to lack a value, so --record comes before it instead of
    // in a tail.
    alone.push_back({{"--record", out.path.string(), "--room"}, "--room"}); // no value
    alone.push_back({{"--record", ""}, "--record: an empty value"});
    expect_refused(ANC_ROOM, "anc-room: ", alone, {}, out.path.string(), files,
                   f.dir.path.string());
}

TEST(BadInput, AncLabRunRefusesEveryBadOption) {
    const Fixtures f;
    const std::set<std::string> files = listing(f.dir.path.string());
    TempDir out;
    std::vector<Case> cases = room_cases(f);
    // The key cases also give --blocks 80, a good length that fixes the last block: blocks count
    // from 0, so 79 is the last and "80:m" is one too late. 144001 blocks are one more than 3600 s
    // at 40 blocks a second.
    const std::vector<Case> run_cases = {
        {{"--seconds", "0"}, "--seconds"},
        {{"--seconds", "-1"}, "--seconds"},
        {{"--seconds", "3600.5"}, "--seconds"},
        {{"--seconds", "abc"}, "--seconds"},
        {{"--seconds", "nan"}, "--seconds"},
        {{"--seconds", "inf"}, "--seconds"},
        {{"--seconds", "1e999"}, "--seconds"},
        {{"--blocks", "0"}, "--blocks"},
        {{"--blocks", "-1"}, "--blocks"},
        {{"--blocks", "144001"}, "--blocks"},
        {{"--blocks", "1.5"}, "--blocks"},
        {{"--blocks", "abc"}, "--blocks"},
        {{"--blocks", "99999999999999999999"}, "--blocks"},
        {{"--seconds", "2", "--blocks", "80"}, "--"},
        {{"--blocks", "80", "--key", "abc"}, "abc"},
        {{"--blocks", "80", "--key", "5"}, "5"},
        {{"--blocks", "80", "--key", ":m"}, ":m"},
        {{"--blocks", "80", "--key", "-1:m"}, "-1:m"},
        {{"--blocks", "80", "--key", "x:m"}, "x:m"},
        {{"--blocks", "80", "--key", "1.5:m"}, "1.5:m"},
        {{"--blocks", "80", "--key", "5:{"}, "{"},
        {{"--blocks", "80", "--key", "5:{abc}"}, "{abc}"},
        {{"--blocks", "80", "--key", "5:{256}"}, "{256}"},
        {{"--blocks", "80", "--key", "5:{-1}"}, "{-1}"},
        {{"--blocks", "80", "--key", "80:m"}, "80"}, // after the last block
        {{"--blocks", "80", "--keys-file", f.missing}, f.missing},
        {{"--blocks", "80", "--keys-file", f.folder}, f.folder},
        {{"--blocks", "80", "--keys-file", f.keys_bad_block}, "abc"},
        {{"--blocks", "80", "--keys-file", f.keys_bad_key}, "{nope}"},
        {{"--blocks", "80", "--keys-file", f.keys_no_keys}, f.keys_no_keys},
        {{"--blocks", "80", "--keys-file", "/dev/zero"}, "/dev/zero: not a regular file"},
        {{"--blocks", "80", "--keys-file", f.fifo}, f.fifo + ": not a regular file"},
        {{"--blocks", "80", "--keys-file", ""}, "--keys-file: an empty value"},
        {{"--blocks", "80", "--key", ""}, "--key: an empty value"},
        {{"--blocks", "40"}, "--blocks must be from 41"}, // no block would have a level
        {{"--seconds", "1"}, "--seconds must be more than 1"},
        {{"extra"}, "extra"},
    };
    cases.insert(cases.end(), run_cases.begin(), run_cases.end());
    for (Case& c : cases) {
        // The command has to come before its options, and the shared room cases were written
        // without one.
        c.args.insert(c.args.begin(), "run");
    }
    expect_refused(ANC_LAB, "anc-lab: ", cases, {"--out", out.path.string()}, out.path.string(),
                   files, f.dir.path.string());
    // Cases that need the whole command line to themselves.
    std::vector<Case> alone = unwritable_cases(f, "--out");
    alone.push_back({{"--out", out.path.string(), "--room"}, "--room"}); // no value
    alone.push_back({{"--out", ""}, "--out: an empty value"});
    for (Case& c : alone) {
        // The short good length, 80 blocks or 2 s, keeps a run that is wrongly accepted from
        // taking long.
        c.args.insert(c.args.begin(), {"run", "--blocks", "80"});
    }
    expect_refused(ANC_LAB, "anc-lab: ", alone, {}, out.path.string(), files, f.dir.path.string());
}

TEST(BadInput, AncLabSweepAndPlotRefuseEveryBadOption) {
    const Fixtures f;
    TempDir out;
    // A recording directory for plot with one file of each kind that is wrong.
    TempDir recording;
    const std::vector<std::int16_t> samples(1600, 0);
    const int wav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    // One channel where plot wants two; the mic.wav beside it is good, so the fault lies in
    // playback.wav alone.
    ASSERT_EQ(room::write_test_wav(recording.file("playback.wav"), wav16, 1, 8000, samples), "");
    ASSERT_EQ(room::write_test_wav(recording.file("mic.wav"), wav16, 1, 8000, samples), "");
    TempDir half;
    // In stereo the 1600 values make 800 frames. This file is good, so plot gets past it to
    // mic.wav.
    ASSERT_EQ(room::write_test_wav(half.file("playback.wav"), wav16, 2, 8000, samples), "");
    // Thirty letters R: as short as a cut header, and without the marks of a WAV file.
    std::ofstream(half.file("mic.wav"), std::ios::binary) << std::string(30, 'R');
    TempDir piped; // a FIFO where the microphone's recording belongs
    ASSERT_EQ(room::write_test_wav(piped.file("playback.wav"), wav16, 2, 8000, samples), "");
    // Opening a FIFO to read waits for a writer, and none comes here, so plot must look at the
    // kind of file before it opens it.
    ASSERT_EQ(mkfifo(piped.file("mic.wav").c_str(), 0600), 0);
    const std::set<std::string> files = listing(f.dir.path.string());

    // --freq takes multiples of 50 Hz: 75 fails on that, 100:50:50 ends below its start, and a
    // step of 0 or -50 would never get from 50 to 3950. A step of 0.001 would ask for about 3.9
    // million points.
    std::vector<Case> sweep = {
        {{"--freq", "75"}, "--freq"},
        {{"--freq", "0"}, "--freq"},
        {{"--freq", "4000"}, "--freq"},
        {{"--freq", "a"}, "--freq"},
        {{"--freq", "100:50:50"}, "--freq"},
        {{"--freq", "50:3950:0"}, "--freq"},
        {{"--freq", "50:3950:-50"}, "--freq"},
        {{"--freq", "200,"}, "--freq"},
        {{"--step-keys", "1.5"}, "--step-keys"},
        {{"--step-keys", "10001"}, "--step-keys"},
        {{"--step-keys", "x"}, "--step-keys"},
        {{"--direction", "sideways"}, "--direction"},
        {{"--direction", "normal,"}, "--direction"},
        {{"--right-delay", "-7801"}, "--right-delay"},
        {{"--right-delay", "8001"}, "--right-delay"},
        {{"--right-delay", "2.5"}, "--right-delay"},
        {{"--jobs", "-1"}, "--jobs"},
        {{"--jobs", "1025"}, "--jobs"},
        {{"--jobs", "x"}, "--jobs"},
        {{"--axes", "freq"}, "--axes"},
        {{"--axes", "freq,freq"}, "--axes"},
        {{"--axes", "freq,bogus"}, "--axes"},
        {{"--axes", "freq,step-keys,direction"}, "--axes"},
        {{"--seconds", "0"}, "--seconds"},
        {{"--room", "0.3,7,0.4"}, "--room"},
        {{"--freq", "50:3950:0.001"}, "--freq"}, // too many points
        {{"--freq", "50.0000000001"}, "--freq: 50.0000000001 Hz is not a multiple of 50"},
        {{"--freq", ""}, "--freq: an empty value"},
        {{"--axes", ""}, "--axes: an empty value"},
        {{"--blocks", "40"}, "--blocks must be from 41"},
        // A heat map wider than any PNG, found before the runs.
        {{"--right-delay", "0:8000:1", "--axes", "right-delay,freq"},
         "a heat map of 8001 by 1 cells would be 48206 by"},
    };
    // Cases that already carry their command must be added after this loop, or "sweep" would stand
    // in front of them twice.
    for (Case& c : sweep) {
        c.args.insert(c.args.begin(), "sweep");
    }
    // A value given twice in any list would run and print its points twice.
    const std::vector<Case> repeated = {
        {{"--freq", "200,200"}, "--freq: 200 is given more than once in '200,200'"},
        {{"--freq", "200,250,200.0"}, "--freq: 200 is given more than once in '200,250,200.0'"},
        {{"--step-keys", "0,0"}, "--step-keys: 0 is given more than once in '0,0'"},
        {{"--algorithm", "lms,lms"}, "--algorithm wants lms, fxlms, nfxlms or several"},
    };
    for (const char* command : {"sweep", "advise"}) {
        // Taken by value on purpose: the command is inserted into the copy, and the list is used
        // again for the second command.
        for (Case c : repeated) {
            c.args.insert(c.args.begin(), command);
            sweep.push_back(c);
        }
    }
    // Too large a grid is told in the options the user gives, advise's map without --axes.
    sweep.push_back({{"advise", "--step-keys", "-10000:10000:1"},
                     "anc-lab: 6320316 points (79 of --freq x 20001 of --step-keys x 2 "
                     "directions x 2 of --algorithm), more than 100000: give fewer values"});
    // 2 frequencies x 6001 step keys x 2 directions x 2 algorithms are 48008 points, under the
    // limit of 100000, so this case gets past the count of points and is refused for the size of
    // the map.
    sweep.push_back({{"advise", "--step-keys", "-3000:3000:1", "--freq", "200,300"},
                     "anc-lab: the stability map: a heat map of 2 by 6001 cells would be"});
    sweep.push_back(
        {{"sweep", "--right-delay", "1,1"}, "--right-delay: 1 is given more than once in '1,1'"});
    sweep.push_back({{"sweep", "--keeper", "on,on"}, "--keeper wants off, on or off,on"});
    sweep.push_back(
        {{"sweep", "--direction", "normal,normal"}, "--direction wants normal, reverse or both"});
    // Each of these cases starts with its command by now, sweep or advise, and the output
    // directory follows.
    expect_refused(ANC_LAB, "anc-lab: ", sweep, {"--out", out.path.string()}, out.path.string(),
                   files, f.dir.path.string());

    // Listed before plot runs, to be compared afterwards: plot is given this folder, and a refusal
    // must not add a picture or anything else to it.
    const std::set<std::string> recorded = listing(recording.path.string());
    const std::vector<Case> plot = {
        {{"plot"}, "DIR"},
        {{"plot", f.missing}, f.missing},
        {{"plot", f.folder}, f.folder},                      // no recording in it
        {{"plot", recording.path.string()}, "playback.wav"}, // mono where stereo belongs
        {{"plot", half.path.string()}, "mic.wav"},           // a mic.wav cut short
        {{"plot", piped.path.string()}, piped.file("mic.wav") + ": not a regular file"},
        {{"plot", half.path.string(), "--room", "x"}, "--room"},
        {{"plot", f.empty_dir}, "mic.wav: 0 samples"},
        {{"plot", f.short_dir}, "mic.wav: 8000 samples, fewer than a run of 41 blocks"},
        {{"plot", f.mismatched_dir}, "more than the 16000 frames of playback.wav"},
        {{"plot", ""}, "DIR: an empty value"},
        {{}, "anc-lab"}, // no command
        {{"walk"}, "no command 'walk': the commands are run, sweep, advise, plot and room"},
        {{"frobnicate", "--out", out.path.string()}, "no command 'frobnicate'"},
    };
    // No tail here: the cases with no command or no DIR have to reach the program exactly as they
    // stand.
    expect_refused(ANC_LAB, "anc-lab: ", plot, {}, out.path.string(), files, f.dir.path.string());
    EXPECT_EQ(listing(recording.path.string()), recorded);
    EXPECT_EQ(listing(half.path.string()), (std::set<std::string>{"mic.wav", "playback.wav"}));
}

// A file that cannot be opened reads as an empty string, which equals no planted text, so a result
// that was deleted fails the comparison as well as one that was changed.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits, at most `limit`, until the directory holds a name it did not hold before.
void wait_for_new_name(const std::string& dir, const std::set<std::string>& before,
                       std::chrono::milliseconds limit) {
    // Reaching the limit is not an error and is not reported: the caller goes on and ends the run
    // either way. The steady clock keeps the limit right if the system time is changed.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && listing(dir) == before) {
        std::this_thread::sleep_for(10ms);
    }
}

// Earlier results under the final names, which an interrupted run must leave untouched.
std::set<std::string> plant_results(const std::string& dir, const std::vector<std::string>& names) {
    // Each file holds its own name, so a result that was overwritten, emptied or swapped with
    // another one is noticed.
    for (const std::string& name : names) {
        std::ofstream(dir + "/" + name, std::ios::binary) << "earlier " << name;
    }
    // The listing includes the planted names, so that only a further name counts as a sign that
    // the run has begun to write.
    return listing(dir);
}

void expect_results_untouched(const std::string& dir, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        EXPECT_EQ(read_file(dir + "/" + name), "earlier " + name) << name << " was replaced";
    }
}

TEST(BadInput, AnInterruptedRunLeavesEarlierResultsAsTheyWere) {
    struct Run {
        std::string program;
        std::vector<std::string> args; // the output directory follows
        std::vector<std::string> outputs;
        // This is an upper limit, since the wait ends at the first new name. It must stay shorter
        // than the run itself, or the run could finish and replace the results properly before the
        // signal comes.
        std::chrono::milliseconds wait; // the longest wait for the run to start writing
    };
    const Run runs[] = {
        {ANC_LAB,
         {"run", "--seconds", "3600", "--out"},
         {"playback.wav", "mic.wav", "trace.csv", "console.txt", "convergence.png"},
         500ms}, // far less than an hour of sound takes
        {ANC_ROOM, {"--record"}, {"playback.wav", "mic.wav"}, 20s}, // runs until Enter
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.program);
        TempDir dir;
        // The results are planted before the program starts; planted later, they could overwrite
        // its output or pass for the new name waited for.
        const std::set<std::string> before = plant_results(dir.path.string(), run.outputs);
        std::vector<std::string> args = run.args;
        args.push_back(dir.path.string());
        Child child;
        ASSERT_TRUE(child.start(run.program, args));
        // Once the run has started writing (a new name appears), it is ended by a signal.
        wait_for_new_name(dir.path.string(), before, run.wait);
        // The signal is sent whether or not a new name was seen, and the program then has up to 20
        // s to end.
        child.stop(SIGTERM, 20s);
        // 128 plus the signal's number, 143 for SIGTERM, is the usual way a status tells of an end
        // by a signal. A run that had finished by itself with status 0 would fail here, so the
        // check also proves that the run was interrupted.
        EXPECT_EQ(child.result.status, 128 + SIGTERM);
        // Compares the planted names only: the new name that ended the wait may remain or be gone.
        expect_results_untouched(dir.path.string(), run.outputs);
    }
}

} // namespace
} // namespace anc::reliability
