// The option groups of the programs that run a room: their options with CLI11 and their
// reading, with the room's parsers and the files of io/.
#include "cli/option_groups.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "io/path_files.h"
#include "room/room_keeper.h"
#include "room/room_options.h"

namespace anc::cli {

namespace {

// The default room as --room takes it.
std::string default_room() {
    const room::RoomPaths& p = room::DEFAULT_PATHS;
    char text[64];
    std::snprintf(text, sizeof text, "%g,%d,%g,%d", p.gain_left, p.delay_left, p.gain_right,
                  p.delay_right);
    return text;
}

} // namespace

void add_room_paths(CLI::App& command, RoomTexts& texts) {
    CLI::Option* gains =
        command
            .add_option("--room", texts.room,
                        "gain (-10 to 10) and delay (whole samples, " + room::delay_range() +
                            ", counted from the 8000-frame ring; below zero a loop shorter than "
                            "the ring) of the left and the right speaker's path to the "
                            "microphone. Default " +
                            default_room() +
                            ": a desk with the noise speaker 30 cm from the microphone and the "
                            "anti-noise speaker 4 cm from it, in which the initial settings "
                            "converge")
            ->type_name("gL,dL,gR,dR");
    CLI::Option* files = command
                             .add_option("--room-ir", texts.room_ir,
                                         "the two paths as impulse responses: mono 8000 Hz WAV "
                                         "files, sample k at delay k")
                             ->type_name("LEFT.wav,RIGHT.wav")
                             ->excludes(gains);
    command
        .add_option("--room-dir", texts.room_dir,
                    "the two paths from a folder that anc-probe wrote (room.txt, left.wav, "
                    "right.wav)")
        ->type_name("DIR")
        ->excludes(gains)
        ->excludes(files);
}

void add_room_options(CLI::App& command, RoomTexts& texts) {
    add_room_paths(command, texts);
    CLI::Option* ambient =
        command
            .add_option("--ambient", texts.ambient,
                        "a mono 16-bit 8000 Hz WAV file the microphone also hears, looped")
            ->type_name("FILE.wav");
    command
        .add_option("--noise", texts.noise,
                    "white noise the microphone also hears: RMS in 16-bit steps (0 to 32767), "
                    "seed a whole number (default 1)")
        ->type_name("RMS[,SEED]")
        ->excludes(ambient);
}

void add_keeper_flag(CLI::App& command, RoomTexts& texts) {
    command
        .add_flag("--keeper", texts.keeper,
                  "run the loop keeper on the room, as anc's ALSA device does on a live loop: the "
                  "loop made a whole number of 160 frames (both paths moved alike), the right "
                  "path measured with a multisine, and what the microphone hears equalized on "
                  "its way to the program, so that every tone comes back at one loop gain at "
                  "phase 0; one line says what it did")
        ->disable_flag_override(); // --keeper=1 or =false is no way to say it
}

std::string read_room(const RoomTexts& texts, room::RoomSetup& room) {
    std::string error = room::load_room(texts.room, texts.room_ir, texts.room_dir, room);
    if (error.empty() && !texts.ambient.empty()) {
        error = room::load_ambient(texts.ambient, room.ambient);
    }
    if (error.empty() && !texts.noise.empty()) {
        error = room::parse_noise(texts.noise, room.ambient);
    }
    return error;
}

std::string apply_keeper(const RoomTexts& texts, room::RoomSetup& room, std::string& kept) {
    if (!texts.keeper) {
        return "";
    }
    room::RoomKeeping keeping;
    if (const std::string error = room::keep_room(room, keeping); !error.empty()) {
        return "--keeper: " + error;
    }
    kept = room::describe(keeping);
    return "";
}

void add_processing_options(CLI::App& command, ProcessingTexts& texts, const char* several) {
    texts.list = several != nullptr;
    if (texts.list) {
        command
            .add_option("--algorithm", texts.algorithm,
                        "lms, fxlms, nfxlms or a list (default " + texts.algorithm + ")" + several)
            ->type_name("LIST");
    } else {
        command
            .add_option("--algorithm", texts.algorithm,
                        "lms: the program's own update (default); fxlms: filtered-x LMS, the "
                        "reference filtered through an estimate of the anti-noise path (the "
                        "one-second ring, then the room's right path) before it drives the "
                        "update; nfxlms: filtered-x LMS with its step normalised by the "
                        "filtered reference's power. The keys are the same; r then turns the "
                        "estimate by 180 degrees")
            ->type_name("lms|fxlms|nfxlms");
    }
    command
        .add_option("--path-error", texts.path_error,
                    "with fxlms, a deliberately wrong estimate of the right path: its response "
                    "turned by DEG degrees (-180 to 180) of extra lag at every frequency and "
                    "multiplied by SCALE (more than 0, at most 10); default 0,1, the exact "
                    "estimate")
        ->type_name("DEG,SCALE");
    command
        .add_option("--estimate-dir", texts.estimate_dir,
                    "with fxlms, the right path of a folder that anc-probe wrote (room.txt, "
                    "right.wav) as the estimate, instead of the room's own")
        ->type_name("DIR");
}

std::string read_processing(const ProcessingTexts& texts, std::vector<room::Algorithm>& algorithms,
                            room::EstimateChoice& estimate) {
    algorithms.clear();
    const std::vector<std::string> names =
        texts.list ? room::split_list(texts.algorithm) : std::vector<std::string>{texts.algorithm};
    for (const std::string& name : names) {
        room::Algorithm algorithm = room::Algorithm::lms;
        const std::string problem = room::parse_algorithm(name, algorithm);
        // Each at most once: a name given twice would give every row twice.
        const bool repeated =
            std::find(algorithms.begin(), algorithms.end(), algorithm) != algorithms.end();
        if (!problem.empty() || repeated) {
            return texts.list
                       ? "--algorithm wants lms, fxlms, nfxlms or several separated by commas, "
                         "got '" +
                             texts.algorithm + "'"
                       : problem;
        }
        algorithms.push_back(algorithm);
    }
    const bool fxlms = std::any_of(algorithms.begin(), algorithms.end(), room::filtered_x);
    for (const auto& [name, text] : {std::pair{"--path-error", &texts.path_error},
                                     std::pair{"--estimate-dir", &texts.estimate_dir}}) {
        if (!text->empty() && !fxlms) {
            return std::string(name) + " is for --algorithm fxlms (lms has no path estimate)";
        }
    }
    std::string error;
    if (!texts.path_error.empty()) {
        error = room::parse_path_error(texts.path_error, estimate.error);
    }
    if (error.empty() && !texts.estimate_dir.empty()) {
        error = room::load_estimate_dir(texts.estimate_dir, estimate);
    }
    return error;
}

void add_output_option(CLI::App& command, std::string& dir, const std::string& files,
                       const std::string& fallback) {
    command
        .add_option("--out", dir,
                    "the folder " + files + " written to, made when missing (default " + fallback +
                        ")")
        ->type_name("DIR");
}

std::string begin_output(room::OutputFolder& out, const std::string& dir) {
    const std::string error = out.begin(dir, true);
    return error.empty() ? "" : "--out: " + error;
}

} // namespace anc::cli
