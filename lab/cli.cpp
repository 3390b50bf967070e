// The command line of anc-lab, parsed with CLI11 and checked whole before any work.
#include "lab/cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

#include "common/constants.h"
#include "lab/commands.h"
#include "room/wav_file.h"

namespace anc::lab {

namespace {

constexpr long MAX_BLOCKS = 144000; // one hour of sound
constexpr double MAX_SECONDS = 3600.0;
constexpr int MAX_JOBS = 1024;
constexpr std::size_t MAX_LIST = 100000;

// What the run and sweep commands share: the room and the length of a run.
struct CommonArgs {
    std::string room;
    std::string ambient;
    std::string noise;
    double seconds = 0.0;
    long blocks = 0;
    std::string out = ".";
    CLI::Option* seconds_option = nullptr;
    CLI::Option* blocks_option = nullptr;
};

// The default room as --room takes it.
std::string default_room() {
    const room::RoomPaths& p = room::DEFAULT_PATHS;
    char text[64];
    std::snprintf(text, sizeof text, "%g,%d,%g,%d", p.gain_left, p.delay_left, p.gain_right,
                  p.delay_right);
    return text;
}

void add_common(CLI::App& command, CommonArgs& args) {
    command.add_option("--room", args.room,
                       "gL,dL,gR,dR: gains of the left and right paths and their delays in samples "
                       "(default " +
                           default_room() + ")");
    CLI::Option* ambient =
        command.add_option("--ambient", args.ambient,
                           "a mono 16-bit 8000 Hz WAV file, looped, heard by the "
                           "microphone besides the speakers");
    command
        .add_option("--noise", args.noise,
                    "RMS[,SEED]: white noise at the microphone, RMS in "
                    "16-bit steps")
        ->excludes(ambient);
    args.seconds_option =
        command.add_option("--seconds", args.seconds, "length of a run in seconds (default 20)");
    args.blocks_option =
        command.add_option("--blocks", args.blocks, "length of a run in blocks of 25 ms")
            ->excludes(args.seconds_option);
    command.add_option("--out", args.out, "directory the files are written to (default .)");
}

// The room and the run's length from the shared options. Returns an empty string or the error.
std::string check_common(const CommonArgs& args, room::RoomSetup& room, long& blocks) {
    if (!args.room.empty()) {
        const std::string error = room::parse_paths(args.room, room.paths);
        if (!error.empty())
            return error;
    }
    if (!args.noise.empty()) {
        const std::string error = room::parse_noise(args.noise, room.ambient);
        if (!error.empty())
            return error;
    }
    if (!args.ambient.empty()) {
        const std::string error = room::load_ambient(args.ambient, room.ambient);
        if (!error.empty())
            return error;
    }
    if (args.blocks_option->count() > 0) {
        if (args.blocks < 1 || args.blocks > MAX_BLOCKS)
            return "--blocks must be from 1 to " + std::to_string(MAX_BLOCKS);
        blocks = args.blocks;
    }
    if (args.seconds_option->count() > 0) {
        if (!(args.seconds > 0.0 && args.seconds <= MAX_SECONDS))
            return "--seconds must be more than 0 and at most 3600";
        // Whole blocks, at least as many seconds as asked for.
        blocks = static_cast<long>(std::ceil(args.seconds * SAMPLE_RATE / BLOCK_FRAMES - 1e-9));
    }
    const std::string error = room::check_writable_dir(args.out);
    return error.empty() ? "" : "--out: " + error;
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
            !parse_real(text.substr(second + 1), step) || step <= 0.0 || b < a)
            return option + " wants LIST or A:B:STEP with A <= B and STEP > 0, got '" + text + "'";
        const double count = std::floor((b - a) / step + 1e-9) + 1.0;
        if (count > static_cast<double>(MAX_LIST))
            return option + ": '" + text + "' gives more than 100000 values";
        for (long i = 0; i < static_cast<long>(count); ++i)
            values.push_back(a + static_cast<double>(i) * step);
        return "";
    }
    for (const std::string& part : room::split_list(text)) {
        double value = 0;
        if (!parse_real(part, value))
            return option + " wants numbers separated by commas or A:B:STEP, got '" + text + "'";
        values.push_back(value);
    }
    return "";
}

// Whole numbers from low to high, given as LIST or A:B:STEP.
std::string parse_whole_values(const std::string& option, const std::string& text, int low,
                               int high, std::vector<int>& values) {
    std::vector<double> reals;
    std::string error = parse_values(option, text, reals);
    if (!error.empty())
        return error;
    values.clear();
    for (const double v : reals) {
        if (v != std::floor(v) || v < low || v > high)
            return option + ": " + CLI::detail::to_string(v) + " is not a whole number from " +
                   std::to_string(low) + " to " + std::to_string(high);
        values.push_back(static_cast<int>(v));
    }
    return "";
}

std::string check_keys(std::vector<KeyPress>& keys, long blocks) {
    sort_schedule(keys);
    if (!keys.empty() && keys.back().block >= blocks)
        return "a key is scheduled before block " + std::to_string(keys.back().block) +
               ", but the run has only blocks 0 to " + std::to_string(blocks - 1);
    return "";
}

bool parse_axis(const std::string& name, SweepAxis& axis) {
    for (const SweepAxis a : SWEEP_AXES)
        if (name == axis_name(a)) {
            axis = a;
            return true;
        }
    return false;
}

struct SweepArgs {
    std::string freq = "200";
    std::string step_keys = "0";
    std::string direction = "normal";
    std::string right_delay;
    std::string axes = "freq,step-keys";
    int jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
};

std::string check_sweep(const SweepArgs& args, SweepOptions& options) {
    std::vector<double> freqs;
    std::string error = parse_values("--freq", args.freq, freqs);
    if (!error.empty())
        return error;
    for (const double f : freqs)
        if (f < 50.0 || f > 3950.0 || std::fmod(f, 50.0) != 0.0)
            return "--freq: " + CLI::detail::to_string(f) +
                   " Hz is not a multiple of 50 from 50 to 3950 (the frequencies the keys reach)";
    options.grid.freqs = freqs;
    error =
        parse_whole_values("--step-keys", args.step_keys, -10000, 10000, options.grid.step_keys);
    if (!error.empty())
        return error;
    options.grid.reverse.clear();
    for (const std::string& d : room::split_list(args.direction)) {
        if (d != "normal" && d != "reverse")
            return "--direction wants normal, reverse or both separated by a comma, got '" +
                   args.direction + "'";
        options.grid.reverse.push_back(d == "reverse");
    }
    if (args.right_delay.empty())
        options.grid.right_delays = {options.room.paths.delay_right};
    else if (error = parse_whole_values("--right-delay", args.right_delay, 0, room::MAX_DELAY,
                                        options.grid.right_delays);
             !error.empty())
        return error;
    const std::vector<std::string> axes = room::split_list(args.axes);
    if (axes.size() != 2 || !parse_axis(axes[0], options.x_axis) ||
        !parse_axis(axes[1], options.y_axis) || options.x_axis == options.y_axis)
        return "--axes wants two different names of freq, step-keys, direction, right-delay, got "
               "'" +
               args.axes + "'";
    const double points = static_cast<double>(options.grid.freqs.size()) *
                          options.grid.step_keys.size() * options.grid.reverse.size() *
                          options.grid.right_delays.size();
    if (points > static_cast<double>(MAX_LIST))
        return "the sweep has more than 100000 points";
    if (args.jobs < 1 || args.jobs > MAX_JOBS)
        return "--jobs must be from 1 to " + std::to_string(MAX_JOBS);
    options.jobs = args.jobs;
    return "";
}

std::string check_plot(const std::string& room_text, PlotOptions& options) {
    if (!room_text.empty()) {
        const std::string error = room::parse_paths(room_text, options.paths);
        if (!error.empty())
            return error;
    }
    std::string error = room::read_wav(options.dir + "/playback.wav", 2, options.playback);
    if (error.empty())
        error = room::read_wav(options.dir + "/mic.wav", 1, options.mic);
    if (error.empty())
        error = room::check_writable_dir(options.dir);
    return error;
}

int bad_input(const std::string& error) {
    std::string line = error;
    std::replace(line.begin(), line.end(), '\n', ' ');
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    std::fprintf(stderr, "anc-lab: %s (see anc-lab --help)\n", line.c_str());
    return 2;
}

} // namespace

int lab_main(int argc, char** argv) {
    CLI::App app{"anc-lab: offline runs of the noise canceller in the virtual room, faster than "
                 "real time: recordings, convergence curves, sweeps and plots."};
    app.require_subcommand(1);

    CLI::App* run = app.add_subcommand(
        "run", "One closed-loop run; writes playback.wav, mic.wav, trace.csv, console.txt and "
               "convergence.png, and prints a summary line.");
    CommonArgs run_args;
    add_common(*run, run_args);
    std::vector<std::string> key_options;
    std::string keys_file;
    run->add_option("--key", key_options,
                    "B:KEYS: keys given just before block B, in order; KEYS holds characters and "
                    "{space}, {enter}, {N} for code N; Enter ends the run (repeatable)");
    run->add_option("--keys-file", keys_file, "a file of lines 'B KEYS' ('#' starts a comment)");

    CLI::App* sweep = app.add_subcommand(
        "sweep", "Runs over a grid of settings on every core; writes sweep.csv and sweep.png.");
    CommonArgs sweep_args;
    add_common(*sweep, sweep_args);
    SweepArgs grid;
    sweep->add_option("--freq", grid.freq, "noise frequencies, LIST or A:B:STEP (default 200)");
    sweep->add_option("--step-keys", grid.step_keys,
                      "presses of n (negative: of m), LIST or A:B:STEP (default 0)");
    sweep->add_option("--direction", grid.direction, "normal, reverse or normal,reverse");
    sweep->add_option("--right-delay", grid.right_delay,
                      "right path delays in samples, LIST or A:B:STEP (default the room's)");
    sweep->add_option("--jobs", grid.jobs, "worker threads (default every core)");
    sweep->add_option("--axes", grid.axes,
                      "the heat map's two axes among freq, step-keys, direction, right-delay "
                      "(default freq,step-keys)");

    CLI::App* plot = app.add_subcommand(
        "plot", "trace.csv and convergence.png for a recording made by anc-room --record DIR.");
    PlotOptions plot_options;
    std::string plot_room;
    plot->add_option("DIR", plot_options.dir, "the recording's directory")->required();
    plot->add_option("--room", plot_room,
                     "the room the recording was made in (default " + default_room() + ")");

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return bad_input(e.what());
    }

    std::string error;
    if (run->parsed()) {
        RunOptions options;
        error = check_common(run_args, options.room, options.blocks);
        for (std::size_t i = 0; error.empty() && i < key_options.size(); ++i)
            error = parse_key_option(key_options[i], options.keys);
        if (error.empty() && !keys_file.empty())
            error = parse_keys_file(keys_file, options.keys);
        if (error.empty())
            error = check_keys(options.keys, options.blocks);
        if (!error.empty())
            return bad_input(error);
        options.out_dir = run_args.out;
        return run_command(options);
    }
    if (sweep->parsed()) {
        SweepOptions options;
        error = check_common(sweep_args, options.room, options.blocks);
        if (error.empty())
            error = check_sweep(grid, options);
        if (!error.empty())
            return bad_input(error);
        options.out_dir = sweep_args.out;
        return sweep_command(options);
    }
    error = check_plot(plot_room, plot_options);
    if (!error.empty())
        return bad_input(error);
    return plot_command(plot_options);
}

} // namespace anc::lab
