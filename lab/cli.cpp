// The command line of anc-lab, parsed with CLI11 and checked whole before any work.
#include "lab/cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <new>
#include <set>
#include <system_error>
#include <thread>

#include "analysis/plots.h"
#include "cli/command_line.h"
#include "cli/option_groups.h"
#include "common/constants.h"
#include "common/number_text.h"
#include "common/version.h"
#include "console/key_commands.h"
#include "io/output_folder.h"
#include "io/path_files.h"
#include "io/wav_file.h"
#include "lab/advise.h"
#include "lab/commands.h"
#include "room/room_generator.h"
#include "room/room_options.h"

namespace anc::lab {

namespace {

constexpr long MAX_BLOCKS = 144000; // one hour of sound
constexpr double MAX_SECONDS = 3600.0;
// The microphone hears the primed second of silence during the first 40 blocks, which have no
// level: a run needs at least one block more to say anything.
constexpr long MIN_BLOCKS = BLOCK_COUNT + 1;
constexpr double MIN_SECONDS = static_cast<double>(BLOCK_COUNT) * BLOCK_FRAMES / SAMPLE_RATE;
constexpr char SHORTEST_RUN[] = " (the first second hears the primed silence and has no level)";
constexpr int MAX_JOBS = 1024;
// Memory a sweep leaves for everything besides its workers' streams.
constexpr std::uint64_t MEMORY_HELD_BACK = 256ull << 20;

std::string megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f MB", static_cast<double>(bytes) / 1e6);
    return text;
}
constexpr std::size_t MAX_LIST = 100000;

// What the run, sweep and advise commands share: the room, the length of a run, the output
// folder, the processing.
struct CommonArgs {
    cli::RoomTexts room;
    cli::ProcessingTexts processing;
    double seconds = 0.0;
    long blocks = 0;
    std::string out = ".";
    CLI::Option* seconds_option = nullptr;
    CLI::Option* blocks_option = nullptr;
};

// The room, the run's length, the output folder, the processing (`several`: what a list of
// algorithms gives, for the commands that take one); `keeper_flag`: --keeper as a flag (a
// sweep takes it as an axis of its own).
void add_common(CLI::App& command, CommonArgs& args, bool keeper_flag = true,
                const char* several = nullptr) {
    cli::add_room_options(command, args.room);
    args.seconds_option =
        command.add_option("--seconds", args.seconds, "length of a run in seconds (default 20)")
            ->check(cli::real_number());
    args.blocks_option =
        command.add_option("--blocks", args.blocks, "length of a run in blocks of 25 ms")
            ->check(cli::whole_number())
            ->excludes(args.seconds_option);
    cli::add_output_option(command, args.out, "the files are", ".");
    if (keeper_flag) {
        cli::add_keeper_flag(command, args.room);
    }
    cli::add_processing_options(command, args.processing, several);
}

// The room and the run's length from the shared options, the room kept when asked for (what the
// keeper did in `kept`). Returns an empty string or the error.
std::string check_common(const CommonArgs& args, room::RoomSetup& room, long& blocks,
                         std::string& kept) {
    if (const std::string error = cli::read_room(args.room, room); !error.empty()) {
        return error;
    }
    if (args.blocks_option->count() > 0) {
        if (args.blocks < MIN_BLOCKS || args.blocks > MAX_BLOCKS) {
            return "--blocks must be from " + std::to_string(MIN_BLOCKS) + " to " +
                   std::to_string(MAX_BLOCKS) + SHORTEST_RUN;
        }
        blocks = args.blocks;
    }
    if (args.seconds_option->count() > 0) {
        if (!(args.seconds > MIN_SECONDS && args.seconds <= MAX_SECONDS)) {
            return "--seconds must be more than 1 and at most 3600" + std::string(SHORTEST_RUN);
        }
        // Whole blocks, at least as many seconds as asked for.
        blocks = static_cast<long>(std::ceil(args.seconds * SAMPLE_RATE / BLOCK_FRAMES - 1e-9));
    }
    return cli::apply_keeper(args.room, room, kept);
}

// A number as its shortest text that reads back as the same double: 50.0000000001 stays
// itself in a message instead of becoming 50.
std::string shortest(double value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// Any finite number.
bool parse_real(const std::string& text, double& value) {
    return room::parse_real(text, -std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::max(), value);
}

// "V1,V2,..." or "A:B:STEP" (A, A + STEP, ... up to B). Returns an empty string or the error.
std::string parse_values(const std::string& option, const std::string& text,
                         std::vector<double>& values) {
    values.clear();
    const std::size_t colon = text.find(':');
    if (colon != std::string::npos) {
        const std::size_t second = text.find(':', colon + 1);
        double a = 0, b = 0, step = 0;
        if (second == std::string::npos || !parse_real(text.substr(0, colon), a) ||
            !parse_real(text.substr(colon + 1, second - colon - 1), b) ||
            !parse_real(text.substr(second + 1), step) || step <= 0.0 || b < a) {
            return option + " wants LIST or A:B:STEP with A <= B and STEP > 0, got '" + text + "'";
        }
        const double count = std::floor((b - a) / step + 1e-9) + 1.0;
        if (count > static_cast<double>(MAX_LIST)) {
            return option + ": '" + text + "' gives more than 100000 values";
        }
        for (long i = 0; i < static_cast<long>(count); ++i) {
            values.push_back(a + static_cast<double>(i) * step);
        }
        return "";
    }
    for (const std::string& part : room::split_list(text)) {
        double value = 0;
        if (!parse_real(part, value)) {
            return option + " wants numbers separated by commas or A:B:STEP, got '" + text + "'";
        }
        // Each at most once, as with every list option: a value given twice would run and
        // print its points twice.
        if (std::find(values.begin(), values.end(), value) != values.end()) {
            return option + ": " + shortest(value) + " is given more than once in '" + text + "'";
        }
        values.push_back(value);
    }
    return "";
}

// Whole numbers from low to high, given as LIST or A:B:STEP.
std::string parse_whole_values(const std::string& option, const std::string& text, int low,
                               int high, std::vector<int>& values) {
    // Written as whole numbers, as every whole-number option is ("1e1" is no count of presses).
    std::string token;
    for (const char c : text + ",") {
        if (c != ',' && c != ':') {
            token += c;
        } else if (!token.empty() && !cli::decimal_whole(token)) {
            return option + ": '" + token + "' is not a whole number";
        } else {
            token.clear();
        }
    }
    std::vector<double> reals;
    std::string error = parse_values(option, text, reals);
    if (!error.empty()) {
        return error;
    }
    values.clear();
    for (const double v : reals) {
        if (v != std::floor(v) || v < low || v > high) {
            return option + ": " + shortest(v) + " is not a whole number from " +
                   std::to_string(low) + " to " + std::to_string(high);
        }
        values.push_back(static_cast<int>(v));
    }
    return "";
}

std::string check_keys(std::vector<KeyPress>& keys, long blocks) {
    sort_schedule(keys);
    if (!keys.empty() && keys.back().block >= blocks) {
        return "a key is scheduled before block " + std::to_string(keys.back().block) +
               ", but the run has only blocks 0 to " + std::to_string(blocks - 1);
    }
    return "";
}

bool parse_axis(const std::string& name, SweepAxis& axis) {
    for (const SweepAxis a : SWEEP_AXES) {
        if (name == axis_name(a)) {
            axis = a;
            return true;
        }
    }
    return false;
}

// How many different values the grid has along an axis: the heat map's cells along it.
std::size_t axis_count(const SweepGrid& grid, SweepAxis axis) {
    switch (axis) {
    case SweepAxis::freq:
        return std::set<double>(grid.freqs.begin(), grid.freqs.end()).size();
    case SweepAxis::step_keys:
        return std::set<int>(grid.step_keys.begin(), grid.step_keys.end()).size();
    case SweepAxis::direction:
        return std::set<bool>(grid.reverse.begin(), grid.reverse.end()).size();
    case SweepAxis::right_delay:
        return std::set<int>(grid.right_delays.begin(), grid.right_delays.end()).size();
    case SweepAxis::algorithm:
        return std::set<room::Algorithm>(grid.algorithms.begin(), grid.algorithms.end()).size();
    case SweepAxis::keeper:
        return std::set<bool>(grid.keepers.begin(), grid.keepers.end()).size();
    }
    return 0;
}

struct SweepArgs {
    std::string freq = "200";
    std::string step_keys = "0";
    std::string direction = "normal";
    std::string right_delay;
    std::string keeper = "off";
    std::string axes = "freq,step-keys";
    bool fixed_axes = false; // advise: its map's axes and directions are not options
    int jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
};

// A whole number of hertz as the messages write it.
std::string whole(double hertz) {
    return std::to_string(static_cast<long>(hertz));
}

// --freq: frequencies the keys reach, as a list or a range.
std::string check_freqs(const std::string& text, std::vector<double>& freqs) {
    std::string error = parse_values("--freq", text, freqs);
    if (!error.empty()) {
        return error;
    }
    for (const double f : freqs) {
        if (f < FREQ_MIN || f > FREQ_MAX || std::fmod(f, double{FREQ_STEP}) != 0.0) {
            return "--freq: " + shortest(f) + " Hz is not a multiple of " + whole(FREQ_STEP) +
                   " from " + whole(FREQ_MIN) + " to " + whole(FREQ_MAX) +
                   " (the frequencies the keys reach)";
        }
    }
    return "";
}

// run --freq: the x or z presses that reach the tone, given before block 0 ahead of the keys.
std::string check_run_freq(const std::string& text, std::vector<KeyPress>& keys) {
    std::vector<double> freqs;
    std::string error = check_freqs(text, freqs);
    if (error.empty() && freqs.size() != 1) {
        error = "--freq wants one frequency, got '" + text + "'";
    }
    if (!error.empty()) {
        return error;
    }
    std::vector<KeyPress> presses;
    for (const char key : point_keys({freqs[0], 0, false, 0})) {
        presses.push_back({0, static_cast<signed char>(key)});
    }
    keys.insert(keys.begin(), presses.begin(), presses.end());
    return "";
}

std::string check_sweep(const SweepArgs& args, SweepOptions& options) {
    std::vector<double> freqs;
    std::string error = check_freqs(args.freq, freqs);
    if (!error.empty()) {
        return error;
    }
    options.grid.freqs = freqs;
    error =
        parse_whole_values("--step-keys", args.step_keys, -10000, 10000, options.grid.step_keys);
    if (!error.empty()) {
        return error;
    }
    options.grid.reverse.clear();
    for (const std::string& d : room::split_list(args.direction)) {
        if ((d != "normal" && d != "reverse") ||
            std::find(options.grid.reverse.begin(), options.grid.reverse.end(), d == "reverse") !=
                options.grid.reverse.end()) {
            return "--direction wants normal, reverse or both separated by a comma, got '" +
                   args.direction + "'";
        }
        options.grid.reverse.push_back(d == "reverse");
    }
    // The right path moves whole to each delay: its main tap there, every tap within the room.
    const room::PathResponse& right = options.room.right;
    const int main_delay = right.main_delay();
    const int lowest = room::MIN_DELAY + (main_delay - right.start);
    const int highest =
        room::MAX_DELAY - (right.start + static_cast<int>(right.taps.size()) - 1 - main_delay);
    if (args.right_delay.empty()) {
        options.grid.right_delays = {main_delay};
    } else if (error = parse_whole_values("--right-delay", args.right_delay, lowest, highest,
                                          options.grid.right_delays);
               !error.empty()) {
        return error;
    }
    options.grid.keepers.clear();
    for (const std::string& k : room::split_list(args.keeper)) {
        const bool on = k == "on";
        if ((k != "off" && !on) ||
            std::find(options.grid.keepers.begin(), options.grid.keepers.end(), on) !=
                options.grid.keepers.end()) {
            return "--keeper wants off, on or off,on, got '" + args.keeper + "'";
        }
        options.grid.keepers.push_back(on);
    }
    const std::vector<std::string> axes = room::split_list(args.axes);
    if (axes.size() != 2 || !parse_axis(axes[0], options.x_axis) ||
        !parse_axis(axes[1], options.y_axis) || options.x_axis == options.y_axis) {
        return "--axes wants two different names of freq, step-keys, direction, right-delay, "
               "algorithm, keeper, got '" +
               args.axes + "'";
    }
    const double points = static_cast<double>(options.grid.freqs.size()) *
                          options.grid.step_keys.size() * options.grid.reverse.size() *
                          options.grid.right_delays.size() * options.grid.algorithms.size() *
                          options.grid.keepers.size();
    if (points > static_cast<double>(MAX_LIST)) {
        // Named by the options that give them.
        std::string counts;
        const std::pair<std::size_t, const char*> factors[] = {
            {options.grid.freqs.size(), "of --freq"},
            {options.grid.step_keys.size(), "of --step-keys"},
            {options.grid.reverse.size(), args.fixed_axes ? "directions" : "of --direction"},
            {options.grid.right_delays.size(), "of --right-delay"},
            {options.grid.algorithms.size(), "of --algorithm"},
            {options.grid.keepers.size(), "of --keeper"}};
        for (const auto& [count, name] : factors) {
            if (count > 1) {
                counts += (counts.empty() ? "" : " x ") + std::to_string(count) + " " + name;
            }
        }
        return printed("%.0f", points) + " points (" + counts + "), more than " +
               std::to_string(MAX_LIST) + ": give fewer values";
    }
    if (error = heat_map_fits(axis_count(options.grid, options.x_axis),
                              axis_count(options.grid, options.y_axis),
                              panels_by_algorithm(options) ? options.grid.algorithms.size() : 1);
        !error.empty()) {
        return args.fixed_axes
                   ? "the stability map: " + error + ": give fewer values of --freq or --step-keys"
                   : "--axes " + args.axes + ": " + error + ": sweep fewer values along them";
    }
    if (args.jobs < 1 || args.jobs > MAX_JOBS) {
        return "--jobs must be from 1 to " + std::to_string(MAX_JOBS);
    }
    options.jobs = args.jobs;
    // Each worker keeps one run's streams: refused now rather than failing in the middle.
    const std::uint64_t workers = std::min<std::uint64_t>(static_cast<std::uint64_t>(options.jobs),
                                                          static_cast<std::uint64_t>(points));
    const std::uint64_t each = point_memory(options.blocks);
    const std::uint64_t available = memory_available();
    if (workers * each > available - std::min(available, MEMORY_HELD_BACK)) {
        return "the sweep's " + std::to_string(workers) + " workers would keep " +
               megabytes(workers * each) + " of streams (" + megabytes(each) +
               " each for runs of " + std::to_string(options.blocks) + " blocks), more than the " +
               megabytes(available) + " it may take with " + megabytes(MEMORY_HELD_BACK) +
               " held back: give fewer --jobs or a shorter run";
    }
    return "";
}

// --shard K/N and --merge DIR,...: the part of the grid a sweep runs, or the parts' folders
// whose results it writes its files from (read now, so that a part missing stops it here).
std::string check_parts(const std::string& shard, const std::string& merge, SweepOptions& options) {
    if (!shard.empty() && !merge.empty()) {
        return "--shard runs a part and --merge merges the parts: give one of them";
    }
    if (!shard.empty()) {
        int k = 0, n = 0;
        const char* end = shard.data() + shard.size();
        const auto first = std::from_chars(shard.data(), end, k);
        const bool slash = first.ec == std::errc() && first.ptr != end && *first.ptr == '/';
        const auto second = slash ? std::from_chars(first.ptr + 1, end, n) : first;
        if (!slash || second.ec != std::errc() || second.ptr != end || k < 1 || k > n) {
            return "--shard: '" + shard + "' is not K/N with K from 1 to N";
        }
        options.shard = k;
        options.shards = n;
    }
    if (!merge.empty()) {
        std::vector<std::string> dirs;
        for (std::size_t at = 0;;) {
            const std::size_t comma = merge.find(',', at);
            dirs.push_back(merge.substr(at, comma == std::string::npos ? comma : comma - at));
            if (comma == std::string::npos) {
                break;
            }
            at = comma + 1;
        }
        return read_parts(dirs, journal_key(options), grid_points(options.grid).size(),
                          options.merged_known, options.merged);
    }
    return "";
}

// The file anc-lab run leaves and a recording of anc-room does not: its trace and figure are
// the run's own, which plot must not replace.
constexpr char RUN_MARK[] = "console.txt";

std::string check_plot(const cli::RoomTexts& room, const std::string& out, PlotOptions& options) {
    std::string error = cli::read_room(room, options.room);
    std::string kept; // the recording's run said so itself
    if (error.empty()) {
        // The paths as the recording's run had them: moved by the keeper.
        error = cli::apply_keeper(room, options.room, kept);
    }
    if (!error.empty()) {
        return error;
    }
    error = room::read_wav(options.dir + "/playback.wav", 2, options.playback);
    if (error.empty()) {
        error = room::read_wav(options.dir + "/mic.wav", 1, options.mic);
    }
    if (!error.empty()) {
        return error;
    }
    // The speakers sound a frame for every tick, the microphone delivers at most one sample:
    // a mic.wav longer than playback.wav is from another recording.
    const std::size_t frames = options.playback.size() / 2;
    if (options.mic.size() < static_cast<std::size_t>(MIN_BLOCKS) * BLOCK_FRAMES) {
        return options.dir + "/mic.wav: " + std::to_string(options.mic.size()) +
               " samples, fewer than a run of " + std::to_string(MIN_BLOCKS) + " blocks" +
               SHORTEST_RUN;
    }
    if (options.mic.size() > frames) {
        return options.dir + "/mic.wav: " + std::to_string(options.mic.size()) +
               " samples, more than the " + std::to_string(frames) +
               " frames of playback.wav: not one recording";
    }
    std::error_code code;
    if (std::filesystem::exists(std::filesystem::path(out) / RUN_MARK, code)) {
        return out + " holds the files of anc-lab run, whose trace.csv and convergence.png plot "
                     "would replace: give --out another folder";
    }
    return "";
}

// The command line but for --jobs and --out, which change neither a sweep's points nor their
// results, and --shard and --merge, which only share them out: what a sweep resumes by, and
// what its parts are merged by.
std::string sweep_identity(int argc, char** argv) {
    std::string identity;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--jobs" || word == "--out" || word == "--shard" || word == "--merge") {
            ++i;
            continue;
        }
        if (word.rfind("--jobs=", 0) == 0 || word.rfind("--out=", 0) == 0 ||
            word.rfind("--shard=", 0) == 0 || word.rfind("--merge=", 0) == 0) {
            continue;
        }
        for (const char c : word) {
            identity += c == '\n' ? ' ' : c;
        }
        identity += '\t';
    }
    return identity;
}

// The options of room: the recipe as given, checked by check_room.
struct RoomArgs {
    std::string size = "4,5,2.7";
    room::RoomRecipe recipe;
    std::string out = ".";
};

// A number of the recipe within its range: an empty string or the line saying what is wrong.
std::string check_range(const char* option, double value, double low, double high,
                        const char* unit) {
    if (!(value >= low && value <= high)) {
        return std::string(option) + " must be from " + shortest(low) + " to " + shortest(high) +
               unit + ", got " + shortest(value);
    }
    return "";
}

// Every option of room, then the room itself (whose speakers must stand in it and whose paths
// the room model must take), before the output folder is begun.
std::string check_room(RoomArgs& args, room::GeneratedRoom& generated) {
    room::RoomRecipe& r = args.recipe;
    const std::vector<std::string> sides = room::split_list(args.size);
    double side[3] = {0, 0, 0};
    bool good = sides.size() == 3;
    for (std::size_t i = 0; good && i < 3; ++i) {
        good = room::parse_real(sides[i], room::MIN_ROOM_SIDE, room::MAX_ROOM_SIDE, side[i]);
    }
    if (!good) {
        return "--size wants X,Y,Z, three lengths in metres from " + shortest(room::MIN_ROOM_SIDE) +
               " to " + shortest(room::MAX_ROOM_SIDE) + ", got '" + args.size + "'";
    }
    r.size = {side[0], side[1], side[2]};
    for (const std::string& problem :
         {check_range("--rt60", r.rt60, room::MIN_RT60, room::MAX_RT60, " s"),
          check_range("--noise-distance", r.noise_distance, room::MIN_DISTANCE, room::MAX_DISTANCE,
                      " m"),
          check_range("--anti-distance", r.anti_distance, room::MIN_DISTANCE, room::MAX_DISTANCE,
                      " m"),
          check_range("--desk", r.desk, 0.0, 1.0, ""),
          check_range("--cutoff", r.cutoff, room::MIN_CUTOFF, room::MAX_CUTOFF, " Hz"),
          check_range("--q", r.q, room::MIN_Q, room::MAX_Q, ""),
          check_range("--length", r.length, room::MIN_LENGTH, room::MAX_LENGTH, " taps")}) {
        if (!problem.empty()) {
            return problem;
        }
    }
    if (!(r.gain > 0.0 && r.gain <= room::MAX_PATH_GAIN)) {
        return "--gain must be more than 0 and at most " + shortest(room::MAX_PATH_GAIN) +
               ", got " + shortest(r.gain);
    }
    return room::generate_room(r, generated);
}

// The options of run as given.
struct RunArgs {
    CommonArgs common;
    std::vector<std::string> keys;
    std::string keys_file;
    std::string freq;
};

// The options of sweep and advise as given: a grid of runs.
struct GridArgs {
    CommonArgs common;
    SweepArgs grid;
    std::string shard; // sweep only
    std::string merge; // sweep only
};

// The options of plot as given.
struct PlotArgs {
    PlotOptions options;
    cli::RoomTexts room; // the paths and --keeper
    std::string out;
};

// Every command's options as given, and the commands.
struct LabArgs {
    RunArgs run;
    GridArgs sweep;
    GridArgs advise;
    PlotArgs plot;
    RoomArgs room;
};

struct LabCommands {
    CLI::App* run = nullptr;
    CLI::App* sweep = nullptr;
    CLI::App* advise = nullptr;
    CLI::App* plot = nullptr;
    CLI::App* room = nullptr;
};

CLI::App* add_run_command(CLI::App& app, RunArgs& args) {
    CLI::App* run = app.add_subcommand(
        "run", "One closed-loop run; writes playback.wav, mic.wav, trace.csv, console.txt and "
               "convergence.png, and prints a summary line.");
    add_common(*run, args.common);
    run->add_option("--key", args.keys,
                    "B:KEYS: keys given just before block B, in order; KEYS holds characters and "
                    "{space}, {enter}, {N} for code N; Enter ends the run (repeatable)");
    run->add_option("--keys-file", args.keys_file,
                    "a file of lines 'B KEYS' ('#' starts a comment)");
    run->add_option("--freq", args.freq,
                    "HZ: the noise tone from the start (50 to 3950, a multiple of 50): its x or z "
                    "presses given before block 0, ahead of the other keys");
    return run;
}

CLI::App* add_sweep_command(CLI::App& app, GridArgs& args) {
    CLI::App* sweep = app.add_subcommand(
        "sweep", "Runs over a grid of settings on every core; writes sweep.csv and sweep.png.");
    add_common(*sweep, args.common, false,
               "; with several, a map whose axes are neither shows one panel per algorithm");
    SweepArgs& grid = args.grid;
    sweep->add_option("--freq", grid.freq, "noise frequencies, LIST or A:B:STEP (default 200)");
    sweep->add_option("--step-keys", grid.step_keys,
                      "presses of n (negative: of m), LIST or A:B:STEP (default 0)");
    sweep->add_option("--direction", grid.direction, "normal, reverse or normal,reverse");
    sweep->add_option("--right-delay", grid.right_delay,
                      "right path delays in samples, LIST or A:B:STEP (default the room's)");
    sweep->add_option("--jobs", grid.jobs, "worker threads (default every core)")
        ->check(cli::whole_number());
    sweep
        ->add_option("--keeper", grid.keeper,
                     "off, on or off,on (default off): the loop keeper on each point's room, as "
                     "the live program's ALSA device runs it (the loop made whole, every tone "
                     "equalized to one loop gain at phase 0), or both, as an axis")
        ->type_name("LIST");
    sweep->add_option("--axes", grid.axes,
                      "the heat map's two axes among freq, step-keys, direction, right-delay, "
                      "algorithm, keeper (default freq,step-keys)");
    sweep
        ->add_option("--shard", args.shard,
                     "runs only the K-th of N interleaved parts of the grid (its points K, K + N, "
                     "K + 2N, ...) and leaves their results in sweep-K-of-N.points, for --merge")
        ->type_name("K/N");
    sweep
        ->add_option("--merge", args.merge,
                     "the folders holding the parts' sweep-K-of-N.points of this same sweep: "
                     "writes sweep.csv and sweep.png from them, as the whole sweep would, "
                     "running nothing")
        ->type_name("DIR,...");
    return sweep;
}

CLI::App* add_advise_command(CLI::App& app, GridArgs& args) {
    CLI::App* advise = app.add_subcommand(
        "advise", "For each tone, the keys to press from the start that reach -40 dB fastest "
                  "(direction and step presses), from runs on every core; prints the table and "
                  "writes advise.csv and advise.png (the stability map, one panel per "
                  "algorithm and direction).");
    args.common.processing.algorithm = "lms,fxlms";
    add_common(*advise, args.common, true, ": the advice and the map of each");
    SweepArgs& grid = args.grid;
    // Every tone the keys reach, as A:B:STEP: 50:3950:50.
    grid.freq = whole(FREQ_MIN) + ":" + whole(FREQ_MAX) + ":" + whole(FREQ_STEP);
    grid.step_keys = "-30:30:3";
    grid.direction = "normal,reverse";
    grid.fixed_axes = true;
    advise->add_option("--freq", grid.freq,
                       "tones, LIST or A:B:STEP (default every tone the keys reach, " + grid.freq +
                           ")");
    advise->add_option("--step-keys", grid.step_keys,
                       "the map's presses of n (negative: of m), LIST or A:B:STEP (default "
                       "-30:30:3); around the fastest the presses between are tried too");
    advise->add_option("--jobs", grid.jobs, "worker threads (default every core)")
        ->check(cli::whole_number());
    return advise;
}

CLI::App* add_plot_command(CLI::App& app, PlotArgs& args) {
    CLI::App* plot = app.add_subcommand(
        "plot", "trace.csv and convergence.png for a recording made by anc-room --record DIR.");
    plot->add_option("DIR", args.options.dir, "the recording's directory")->required();
    cli::add_room_paths(*plot, args.room);
    plot->add_flag("--keeper", args.room.keeper,
                   "the recording was made with anc-room --keeper: its levels are measured "
                   "against the paths as the keeper moved them")
        ->disable_flag_override();
    cli::add_output_option(*plot, args.out, "trace.csv and convergence.png are",
                           "DIR; never the folder of an anc-lab run");
    return plot;
}

CLI::App* add_room_command(CLI::App& app, RoomArgs& args) {
    CLI::App* room_cmd = app.add_subcommand(
        "room", "Writes a room folder (room.txt, left.wav, right.wav, as anc-probe writes and "
                "--room-dir reads) from physical parameters: an image-method shoebox room (Allen "
                "and Berkley), its walls from the reverberation time (Sabine), a desk's "
                "reflection, small speakers (an RBJ high-pass), or a headphone-like cup.");
    room::RoomRecipe& recipe = args.recipe;
    room_cmd->add_option("--size", args.size,
                         "X,Y,Z: the room's sides in metres, each from " +
                             shortest(room::MIN_ROOM_SIDE) + " to " +
                             shortest(room::MAX_ROOM_SIDE) + " (default 4,5,2.7)");
    room_cmd
        ->add_option("--rt60", recipe.rt60,
                     "reverberation time in seconds, 0.1 to 1 (default 0.3): one reflection "
                     "coefficient for every wall by Sabine's formula")
        ->check(cli::real_number());
    room_cmd
        ->add_option("--noise-distance", recipe.noise_distance,
                     "metres from the microphone to the noise (left) speaker, 0.02 to 3 "
                     "(default 0.6)")
        ->check(cli::real_number());
    CLI::Option* anti =
        room_cmd
            ->add_option("--anti-distance", recipe.anti_distance,
                         "metres from the microphone to the anti-noise (right) speaker, 0.02 "
                         "to 3 (default 0.3)")
            ->check(cli::real_number());
    room_cmd
        ->add_option("--desk", recipe.desk,
                     "the desk's reflection coefficient, 0 to 1 (default 0.7; 0: no desk)")
        ->check(cli::real_number());
    room_cmd
        ->add_option("--cutoff", recipe.cutoff,
                     "the speakers' high-pass cutoff in Hz, 20 to 1000 (default 120)")
        ->check(cli::real_number());
    room_cmd->add_option("--q", recipe.q, "the speakers' high-pass Q, 0.5 to 4 (default 1)")
        ->check(cli::real_number());
    room_cmd
        ->add_option("--length", recipe.length,
                     "taps of each response from delay 0, 64 to 8001 (default 4096, 0.512 s)")
        ->check(cli::whole_number());
    room_cmd
        ->add_option("--gain", recipe.gain,
                     "the right path's gain over 500 to 2000 Hz (root mean square), more than "
                     "0, at most 1 (default 0.4); the left path's in proportion")
        ->check(cli::real_number());
    room_cmd
        ->add_flag("--cup", recipe.cup,
                   "a headphone-like cup: the anti-noise speaker 2 cm from the microphone in a "
                   "small closed, damped volume (a response of 256 taps); the noise from "
                   "outside attenuated and low-passed")
        ->excludes(anti)
        ->disable_flag_override(); // --cup=2 or =false is no way to say it
    cli::add_output_option(*room_cmd, args.out, "the room folder's files are", ".");
    return room_cmd;
}

// run's options in order, then the output folder begun (what the keeper did printed last).
std::string check_run(const RunArgs& args, RunOptions& options, room::OutputFolder& out) {
    std::string kept;
    std::string error = check_common(args.common, options.room, options.blocks, kept);
    std::vector<room::Algorithm> algorithms;
    if (error.empty()) {
        error =
            cli::read_processing(args.common.processing, algorithms, options.processing.estimate);
    }
    if (error.empty()) {
        options.processing.algorithm = algorithms[0];
    }
    for (std::size_t i = 0; error.empty() && i < args.keys.size(); ++i) {
        error = parse_key_option(args.keys[i], options.keys);
    }
    if (error.empty() && !args.keys_file.empty()) {
        error = parse_keys_file(args.keys_file, options.keys);
    }
    if (error.empty() && !args.freq.empty()) {
        error = check_run_freq(args.freq, options.keys);
    }
    if (error.empty()) {
        error = check_keys(options.keys, options.blocks);
    }
    if (error.empty()) {
        error = cli::begin_output(out, args.common.out);
    }
    if (error.empty() && !kept.empty()) {
        std::printf("%s\n", kept.c_str());
    }
    return error;
}

// sweep's and advise's options, checked in the same order (`parts`: --shard and --merge too),
// then the output folder begun (what the keeper did printed last).
std::string check_grid(const GridArgs& args, bool parts, SweepOptions& options,
                       room::OutputFolder& out) {
    std::string kept;
    std::string error = check_common(args.common, options.room, options.blocks, kept);
    if (error.empty()) {
        error =
            cli::read_processing(args.common.processing, options.grid.algorithms, options.estimate);
    }
    if (error.empty()) {
        error = check_sweep(args.grid, options);
    }
    if (error.empty() && parts) {
        error = check_parts(args.shard, args.merge, options);
    }
    if (error.empty()) {
        error = cli::begin_output(out, args.common.out);
    }
    if (error.empty() && !kept.empty()) {
        std::printf("%s\n", kept.c_str());
    }
    return error;
}

// advise's grid; in a probed loop, the probe's error, which the noise it was measured in bounds.
std::string check_advise(const GridArgs& args, SweepOptions& options, room::OutputFolder& out) {
    if (std::string error = check_grid(args, false, options, out); !error.empty()) {
        return error;
    }
    if (!args.common.room.room_dir.empty()) {
        // A probed loop: the noise it was measured in bounds its right path's response.
        const room::ProbeNoise noise = room::read_probe_noise(args.common.room.room_dir);
        if (noise.probed) {
            options.probe_error = std::pow(10.0, -noise.right_snr_db / 20.0);
        }
    }
    return "";
}

// plot's options: the output folder is the recording's own unless --out names another.
std::string check_plot_command(PlotArgs& args, room::OutputFolder& out) {
    const std::string dir = args.out.empty() ? args.options.dir : args.out;
    std::string error = check_plot(args.room, dir, args.options);
    return error.empty() ? cli::begin_output(out, dir) : error;
}

// The chosen command's options checked, then the command run. Returns the exit status.
int check_and_run(const CLI::App& app, const LabCommands& commands, LabArgs& args, int argc,
                  char** argv) {
    room::OutputFolder out;
    std::string error;
    if (commands.run->parsed()) {
        RunOptions options;
        if (error = check_run(args.run, options, out); error.empty()) {
            return run_command(options, out);
        }
    } else if (commands.sweep->parsed()) {
        SweepOptions options;
        options.identity = sweep_identity(argc, argv);
        if (error = check_grid(args.sweep, true, options, out); error.empty()) {
            return sweep_command(options, out);
        }
    } else if (commands.advise->parsed()) {
        SweepOptions options;
        if (error = check_advise(args.advise, options, out); error.empty()) {
            return advise_command(options, out);
        }
    } else if (commands.plot->parsed()) {
        if (error = check_plot_command(args.plot, out); error.empty()) {
            return plot_command(args.plot.options, out);
        }
    } else {
        room::GeneratedRoom generated;
        error = check_room(args.room, generated);
        if (error.empty()) {
            error = cli::begin_output(out, args.room.out);
        }
        if (error.empty()) {
            return room_command(generated, out);
        }
    }
    return cli::refuse("anc-lab", app, error);
}

int parse_and_run(int argc, char** argv) {
    CLI::App app{"anc-lab: offline runs of the noise canceller in the virtual room, faster than "
                 "real time: recordings, convergence curves, sweeps, plots and advice on "
                 "which keys converge."};
    app.set_version_flag("--version", std::string("anc-lab ") + VERSION,
                         "Print the version and exit");
    LabArgs args;
    const LabCommands commands = {
        add_run_command(app, args.run), add_sweep_command(app, args.sweep),
        add_advise_command(app, args.advise), add_plot_command(app, args.plot),
        add_room_command(app, args.room)};

    // The refusals name the command chosen, if any, in their pointer to its help.
    const auto bad_input = [&](const std::string& line) {
        return cli::refuse("anc-lab", app, line);
    };
    std::string names;
    const std::vector<CLI::App*> all = app.get_subcommands({});
    for (std::size_t i = 0; i < all.size(); ++i) {
        names += (i == 0 ? "" : i + 1 == all.size() ? " and " : ", ") + all[i]->get_name();
    }
    // A first word that is no option and no command is named as such (CLI11 would only say
    // that it was not expected).
    const auto is_command = [&](const char* word) {
        return !app.get_subcommands([&](CLI::App* c) { return c->check_name(word); }).empty();
    };
    if (argc > 1 && argv[1][0] != '-' && !is_command(argv[1])) {
        return bad_input(std::string("no command '") + argv[1] + "': the commands are " + names);
    }
    if (const cli::ParsedLine line = cli::parse_command_line(app, argc, argv); line.done) {
        return 0;
    } else if (!line.error.empty()) {
        return bad_input(line.error);
    }
    if (app.get_subcommands().empty()) {
        return bad_input("no command given: the commands are " + names);
    }
    return check_and_run(app, commands, args, argc, argv);
}

} // namespace

int lab_main(int argc, char** argv) {
    // Memory or threads that run out in the middle of a command end it with one line; the
    // output folder's files in progress go with the unwinding.
    try {
        return parse_and_run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("\nanc-lab: out of memory: nothing was written\n", stderr);
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "\nanc-lab: %s: nothing was written\n", e.what());
    }
    return 1;
}

} // namespace anc::lab
