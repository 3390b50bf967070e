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

#include "app/program.h"
#include "app/room_cli.h"
#include "app/room_listen.h"
#include "app/room_status.h"
#include "cli/command_line.h"
#include "common/version.h"
#include "dsp/fxlms_processor.h"
#include "io/path_files.h"
#include "platform/keyboard/keyboard.h"
#include "platform/wave/room_device.h"
#include "room/processor_choice.h"
#include "room/room_keeper.h"

int main(int argc, char** argv) {
    anc::keyboard::prepare_console();
    CLI::App app{"anc-room: the active noise control demonstration in a virtual room. The left\n"
                 "(noise) and right (anti-noise) speakers reach one microphone through a gain\n"
                 "and a delay or an impulse response each; the keys are the program's own\n"
                 "(Enter stops)."};
    anc::RoomArgs room_args;
    std::string record_dir;
    std::string algorithm_text;
    std::string path_error_text;
    std::string estimate_dir;
    bool no_status = false;
    bool listen = false;
    bool listen_compare = false;
    CLI::Option* const lock_step_flag = anc::add_room_options(app, room_args);
    app.add_option("--record", record_dir,
                   "write playback.wav (stereo: everything the speakers sounded) and mic.wav "
                   "(mono: every capture sample delivered) into DIR when the run ends by Enter")
        ->type_name("DIR");
    app.add_flag("--no-status", no_status,
                 "no status line: in a terminal too, the output is the program's texts alone "
                 "(when standard output is no terminal, there is no status line anyway)")
        ->disable_flag_override();
    auto* listen_flag =
        app.add_flag("--listen", listen,
                     "also play what the microphone hears on the system's default playback "
                     "device (ALSA), so that the tone is heard fading; when none opens, one line "
                     "says so and the run goes on")
            ->excludes(lock_step_flag)
            ->disable_flag_override();
    app.add_flag("--listen-mix", listen_compare,
                 "with --listen: the right ear hears the noise as the microphone would without "
                 "the anti-noise (the left path alone), the left ear the microphone")
        ->needs(listen_flag)
        ->disable_flag_override();
    bool keeper = false;
    app.add_flag("--keeper", keeper,
                 "run the loop keeper on the room, as anc's ALSA device does on a live loop: the "
                 "loop made a whole number of 160 frames (both paths moved alike), the right path "
                 "measured with a multisine, and what the microphone hears equalized on its way "
                 "to the program, so that every tone comes back at one loop gain at phase 0; one "
                 "line on standard error says what it did")
        ->disable_flag_override();
    app.set_version_flag("--version", std::string("anc-room ") + anc::VERSION,
                         "Print the version and exit");
    app.add_option("--algorithm", algorithm_text,
                   "lms: the program's own update (default); fxlms: filtered-x LMS, the "
                   "reference filtered through an estimate of the anti-noise path (the one-second "
                   "ring, then the room's right path) before it drives the update. The "
                   "keys are the same; r then turns the estimate by 180 degrees; nfxlms: "
                   "filtered-x LMS with its step normalised by the filtered reference's power")
        ->type_name("lms|fxlms|nfxlms");
    app.add_option("--path-error", path_error_text,
                   "with fxlms, a deliberately wrong estimate: its response turned by DEG degrees "
                   "(-180 to 180) of extra lag at every frequency and multiplied by SCALE (more "
                   "than 0, at most 10)")
        ->type_name("DEG,SCALE");
    app.add_option("--estimate-dir", estimate_dir,
                   "with fxlms, the right path of a folder that anc-probe wrote (room.txt, "
                   "right.wav) as the estimate, instead of the room's own")
        ->type_name("DIR");
    if (const anc::cli::ParsedLine line = anc::cli::parse_command_line(app, argc, argv);
        line.done) {
        return 0;
    } else if (!line.error.empty()) {
        return anc::cli::refuse("anc-room", app, line.error);
    }

    anc::wave::RoomDeviceConfig config;
    std::string error = anc::room_config(room_args, config);
    std::string kept;
    if (error.empty() && keeper) {
        anc::room::RoomKeeping keeping;
        error = anc::room::keep_room(config.setup, keeping);
        error = error.empty() ? "" : "--keeper: " + error;
        kept = anc::room::describe(keeping);
    }
    const anc::room::PathResponse left_path = config.setup.left; // for the status, --listen-mix
    anc::room::Algorithm algorithm = anc::room::Algorithm::lms;
    anc::room::EstimateChoice estimate;
    if (error.empty() && !algorithm_text.empty()) {
        error = anc::room::parse_algorithm(algorithm_text, algorithm);
    }
    for (const auto& [name, text] : {std::pair{"--path-error", &path_error_text},
                                     std::pair{"--estimate-dir", &estimate_dir}}) {
        if (error.empty() && !text->empty() && !anc::room::filtered_x(algorithm)) {
            error = std::string(name) + " is for --algorithm fxlms (lms has no path estimate)";
        }
    }
    if (error.empty() && !path_error_text.empty()) {
        error = anc::room::parse_path_error(path_error_text, estimate.error);
    }
    if (error.empty() && !estimate_dir.empty()) {
        error = anc::room::load_estimate_dir(estimate_dir, estimate);
    }
    // Made before the devices open: the processor's storage is taken once, at start-up.
    std::unique_ptr<anc::FxLmsProcessor> fxlms;
    if (error.empty() && anc::room::filtered_x(algorithm)) {
        fxlms = std::make_unique<anc::FxLmsProcessor>(
            anc::room::room_estimate(anc::room::heard_right_path(config.setup), estimate));
        fxlms->set_normalised(algorithm == anc::room::Algorithm::nfxlms);
    }
    if (error.empty() && !record_dir.empty()) {
        // The keyboard is set up first, so that the recording's removal on a signal runs
        // before the terminal's own restore.
        anc::keyboard::key_test();
        config.record_dir = record_dir;
        error = anc::wave::room_device_configure(std::move(config));
        if (!error.empty()) {
            error = "--record: " + error;
        }
    } else if (error.empty()) {
        error = anc::wave::room_device_configure(std::move(config));
    }
    if (!error.empty()) {
        return anc::cli::refuse("anc-room", app, error);
    }
    if (!kept.empty()) {
        std::fprintf(stderr, "anc-room: %s\n", kept.c_str());
    }

    if (listen) {
        const std::string speaker = anc::room_listen_start(listen_compare ? &left_path : nullptr);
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
        !no_status && anc::room_status_start(left_path, loop, fxlms != nullptr);
    anc::LoopStatus* const shown = status_line ? &loop : nullptr;
    const int status =
        fxlms ? anc::run_program(stdout, *fxlms, shown) : anc::run_program(stdout, shown);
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
    error = anc::wave::room_device_finish();
    if (!error.empty()) {
        std::fprintf(stderr, "anc-room: the recording failed: %s\n", error.c_str());
        return 1;
    }
    return status;
}
