// The options that describe the virtual room, shared by the programs that run in it (anc-room,
// anc-probe-room): the room's group of every program that runs a room (the paths, the ambient
// sound) and the clock (--lock-step).
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "cli/option_groups.h"
#include "platform/wave/room_device.h"

namespace anc {

struct RoomArgs {
    cli::RoomTexts room;
    bool lock_step = false;
};

// Adds the options; returns --lock-step's, for the options that exclude it.
CLI::Option* add_room_options(CLI::App& app, RoomArgs& args);

// The room and its clock from the options, into config. Returns an empty string or one line
// saying what is wrong.
std::string room_config(const RoomArgs& args, wave::RoomDeviceConfig& config);

} // namespace anc
