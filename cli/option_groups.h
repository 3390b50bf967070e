// The option groups that anc-room, anc-probe-room and the anc-lab commands share, each defined
// here once: the room (its paths, the sound the microphone also hears, the loop keeper on it),
// the processing (the algorithm and its estimate of the right path) and the output folder. Each
// group is a record of the option texts as given, a function that adds the options to a
// command, and one that reads them, checked, into the room's records.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "io/output_folder.h"
#include "room/processor_choice.h"
#include "room/room_model.h"

namespace anc::cli {

struct RoomTexts {
    std::string room;     // --room gL,dL,gR,dR
    std::string room_ir;  // --room-ir LEFT.wav,RIGHT.wav
    std::string room_dir; // --room-dir DIR
    std::string ambient;  // --ambient FILE.wav
    std::string noise;    // --noise RMS[,SEED]
    bool keeper = false;  // --keeper
};

// --room, --room-ir and --room-dir, of which one may be given.
void add_room_paths(CLI::App& command, RoomTexts& texts);
// The paths, then --ambient and --noise, of which one may be given.
void add_room_options(CLI::App& command, RoomTexts& texts);
// --keeper, the loop keeper on the room, as a flag.
void add_keeper_flag(CLI::App& command, RoomTexts& texts);

// The room the paths and the ambient options give, into `room`. Returns an empty string or the
// line saying what is wrong.
std::string read_room(const RoomTexts& texts, room::RoomSetup& room);
// With --keeper, the room kept (its paths moved, the equalizer measured; what the keeper did in
// `kept`). Returns an empty string or the line saying what is wrong.
std::string apply_keeper(const RoomTexts& texts, room::RoomSetup& room, std::string& kept);

struct ProcessingTexts {
    std::string algorithm = "lms"; // --algorithm, one name or (`list`) several
    std::string path_error;        // --path-error DEG,SCALE
    std::string estimate_dir;      // --estimate-dir DIR
    bool list = false;             // --algorithm takes a list (set by add_processing_options)
};

// --algorithm, --path-error and --estimate-dir. With `several` (what a list of algorithms gives,
// as the end of --algorithm's help), --algorithm takes a list, its default texts.algorithm.
void add_processing_options(CLI::App& command, ProcessingTexts& texts,
                            const char* several = nullptr);

// The algorithms (one unless texts.list) and the estimate that filtered-x LMS uses. Returns an
// empty string or the line saying what is wrong.
std::string read_processing(const ProcessingTexts& texts, std::vector<room::Algorithm>& algorithms,
                            room::EstimateChoice& estimate);

// --out DIR: the folder `files` are written to, `fallback` when not given.
void add_output_option(CLI::App& command, std::string& dir, const std::string& files,
                       const std::string& fallback);

// Makes the output folder and its private folder for the files, which a fatal signal removes;
// called after every other check, so that bad input leaves nothing behind. Returns an empty
// string or the line saying what is wrong.
std::string begin_output(room::OutputFolder& out, const std::string& dir);

} // namespace anc::cli
