// The loop keeper run on a virtual room, as the ALSA device runs it on a live loop, so that a
// room (a probed one, say) predicts what the live program does with it: the loop made a whole
// number of periods from the right path's strongest tap (both paths move by the same few frames,
// as the device's silence delays both channels), then the right path measured with the
// settled multisine alone (with the room's ambient sound and its microphone's rounding, as the
// device hears it) and the equalizer decided from that measurement.
#pragma once

#include <string>

#include "keeper/loop_keeper.h"
#include "room/room_model.h"

namespace anc::room {

// What the keeper did to a room.
struct RoomKeeping {
    int pad = 0;               // frames added to both paths' delays
    keeper::LoopResponse loop; // the right path as the multisine measured it
    bool equalized = false;    // setup.equalizer set; otherwise loop.heard says why not
    int bounded = 0;           // its tones bounded, and not heard
    int unheard = 0;
};

// Keeps the room's loop: moves both paths and sets setup.equalizer (or leaves it unset when
// the multisine was not heard). Returns an empty string, or one line saying why the paths
// cannot be moved (a delay would leave the room's range); the setup is untouched then.
std::string keep_room(RoomSetup& setup, RoomKeeping& keeping);

// The right path as the program hears it: the room's, then the equalizer, where the room has one
// (what a path estimate of filtered-x LMS estimates).
PathResponse heard_right_path(const RoomSetup& setup);

// One line (no line feed) on what the keeper did, for the programs to print.
std::string describe(const RoomKeeping& keeping);

} // namespace anc::room
