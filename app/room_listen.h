// anc-room --listen: the virtual microphone played on the system's default playback device,
// by a thread of its own that takes what the room's speakers sounded and its microphone heard
// from the room's listen tap. Neither the program's loop nor the room's device thread waits
// for it: a tap that is full misses ticks.
#pragma once

#include <string>

#include "room/room_model.h"

namespace anc {

// Opens the speaker and the room's listen tap and starts the thread; call before the room's
// devices open. Both ears hear the microphone; with compare_left (the room's left path), the
// right ear hears instead what the microphone would without the anti-noise: the noise through
// the left path alone, rounded as the microphone rounds. Returns an empty string, or one line
// saying why nothing will be heard (no thread is started then).
std::string room_listen_start(const room::PathResponse* compare_left);

// Stops the thread and closes the speaker; nothing when none was started.
void room_listen_stop();

} // namespace anc
