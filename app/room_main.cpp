// anc-room: the program, unchanged, in a virtual room instead of on sound devices. The
// speakers and the microphone of the room are the wave devices (anc_wave_room); the keys
// come from the terminal. Unlike anc it takes options, all checked before any device opens:
// the room's paths (gains and delays, or impulse responses), an ambient sound, the clock, a
// directory to record the streams in, and the processor: the program's own LMS, or filtered-x
// LMS with an estimate of the room's right path.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/program.h"
#include "app/room_cli.h"
#include "app/room_listen.h"
#include "app/room_status.h"
#include "cli/command_line.h"
#include "cli/option_groups.h"
#include "common/version.h"
#include "dsp/fxlms_processor.h"
#include "platform/keyboard/keyboard.h"
#include "platform/wave/room_device.h"
#include "room/processor_choice.h"
#include "room/room_keeper.h"

namespace {

// Every option of anc-room as given.
struct RoomProgramArgs {
    anc::RoomArgs room;
    anc::cli::ProcessingTexts processing;
    std::string record_dir;
    bool no_status = false;
    bool listen = false;
    bool listen_mix = false;
};

void add_options(CLI::App& app, RoomProgramArgs& args) {
    CLI::Option* const lock_step_flag = anc::add_room_options(app, args.room);
    anc::cli::add_keeper_flag(app, args.room.room);
    anc::cli::add_processing_options(app, args.processing);
    app.add_option("--record", args.record_dir,
                   "write playback.wav (stereo: everything the speakers sounded) and mic.wav "
                   "(mono: every capture sample delivered) into DIR when the run ends by Enter")
        ->type_name("DIR");
    app.add_flag("--no-status", args.no_status,
                 "no status line: in a terminal too, the output is the program's texts alone "
                 "(when standard output is no terminal, there is no status line anyway)")
        ->disable_flag_override();
    auto* listen_flag =
        app.add_flag("--listen", args.listen,
                     "also play what the microphone hears on the system's default playback "
                     "device (ALSA), so that the tone is heard fading; when none opens, one line "
                     "says so and the run goes on")
            ->excludes(lock_step_flag)
            ->disable_flag_override();
    app.add_flag("--listen-mix", args.listen_mix,
                 "with --listen: the right ear hears the noise as the microphone would without "
                 "the anti-noise (the left path alone), the left ear the microphone")
        ->needs(listen_flag)
        ->disable_flag_override();
    app.set_version_flag("--version", std::string("anc-room ") + anc::VERSION,
                         "Print the version and exit");
}

// What the checked options make before the devices open.
struct RoomRun {
    anc::room::PathResponse left_path; // for the status and --listen-mix
    // Made before the devices open: the processor's storage is taken once, at start-up.
    std::unique_ptr<anc::FxLmsProcessor> fxlms;
    std::string kept; // what the loop keeper did, or empty
};

// Checks the options in order and configures the room's devices with them. Returns an empty
// string or the line saying what is wrong.
std::string prepare(const RoomProgramArgs& args, RoomRun& run) {
    anc::wave::RoomDeviceConfig config;
    std::string error = anc::room_config(args.room, config);
    if (error.empty()) {
        error = anc::cli::apply_keeper(args.room.room, config.setup, run.kept);
    }
    run.left_path = config.setup.left;
    std::vector<anc::room::Algorithm> algorithms;
    anc::room::EstimateChoice estimate;
    if (error.empty()) {
        error = anc::cli::read_processing(args.processing, algorithms, estimate);
    }
    if (error.empty() && anc::room::filtered_x(algorithms[0])) {
        run.fxlms = std::make_unique<anc::FxLmsProcessor>(
            anc::room::room_estimate(anc::room::heard_right_path(config.setup), estimate));
        run.fxlms->set_normalised(algorithms[0] == anc::room::Algorithm::nfxlms);
    }
    if (!error.empty()) {
        return error;
    }
    if (args.record_dir.empty()) {
        return anc::wave::room_device_configure(std::move(config));
    }
    // The keyboard is set up first, so that the recording's removal on a signal runs before
    // the terminal's own restore.
    anc::keyboard::key_test();
    config.record_dir = args.record_dir;
    error = anc::wave::room_device_configure(std::move(config));
    return error.empty() ? "" : "--record: " + error;
}

// The program in the configured room, with the listening speaker and the status line asked
// for; then what the room's devices say of the run. Returns the exit status.
int run_in_room(const RoomProgramArgs& args, const RoomRun& run) {
    if (!run.kept.empty()) {
        std::fprintf(stderr, "anc-room: %s\n", run.kept.c_str());
    }
    if (args.listen) {
        const std::string speaker =
            anc::room_listen_start(args.listen_mix ? &run.left_path : nullptr);
        if (!speaker.empty()) {
            std::fprintf(stderr, "anc-room: --listen: %s; the run goes on without it\n",
                         speaker.c_str());
        }
    }
    // The status line, when standard output is a terminal: the last row, redrawn a few times
    // a second from what the loop and the room show of themselves.
    anc::keyboard::open_keys();
    anc::LoopStatus loop;
    const bool status_line =
        !args.no_status && anc::room_status_start(run.left_path, loop, run.fxlms != nullptr);
    anc::LoopStatus* const shown = status_line ? &loop : nullptr;
    const int status =
        run.fxlms ? anc::run_program(stdout, *run.fxlms, shown) : anc::run_program(stdout, shown);
    anc::room_status_stop();
    anc::room_listen_stop();

    const anc::wave::RoomDeviceCounts counts = anc::wave::room_device_counts();
    if (counts.dry_frames > 0 || counts.dropped_samples > 0) {
        std::fprintf(stderr,
                     "anc-room: the speakers ran dry for %llu frames; %llu microphone samples "
                     "found no capture block\n",
                     static_cast<unsigned long long>(counts.dry_frames),
                     static_cast<unsigned long long>(counts.dropped_samples));
    }
    const std::string error = anc::wave::room_device_finish();
    if (!error.empty()) {
        std::fprintf(stderr, "anc-room: the recording failed: %s\n", error.c_str());
        return 1;
    }
    return status;
}

// The options checked, then the run: the exit status (2 after the one line of a refusal).
int run_room(const CLI::App& app, const RoomProgramArgs& args) {
    RoomRun run;
    if (const std::string error = prepare(args, run); !error.empty()) {
        return anc::cli::refuse("anc-room", app, error);
    }
    return run_in_room(args, run);
}

} // namespace

int main(int argc, char** argv) {
    anc::keyboard::prepare_console();
    CLI::App app{"anc-room: the active noise control demonstration in a virtual room. The left\n"
                 "(noise) and right (anti-noise) speakers reach one microphone through a gain\n"
                 "and a delay or an impulse response each; the keys are the program's own\n"
                 "(Enter stops)."};
    RoomProgramArgs args;
    add_options(app, args);
    if (const anc::cli::ParsedLine line = anc::cli::parse_command_line(app, argc, argv);
        line.done) {
        return 0;
    } else if (!line.error.empty()) {
        return anc::cli::refuse("anc-room", app, line.error);
    }
    return run_room(app, args);
}
