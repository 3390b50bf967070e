// anc-room's live status line: a thread of its own that, a few times a second, takes what the
// room's speakers sounded and its microphone heard (the room's status tap), measures the
// tone's level at the microphone block by block as anc-lab's trace does, and draws the line
// with the loop's settings and guard firings in the terminal's status area. The program's loop
// and the room's device thread never wait for it: it reads atomics and a tap that drops ticks
// when it falls behind.
#pragma once

#include "app/program.h"
#include "room/room_model.h"

namespace anc {

// Keeps the terminal's last row and starts the thread, when standard output is a terminal;
// false, and nothing changed, otherwise. Call before the room's devices open (it opens the
// room's status tap). left_path is the room's left path; loop must outlive room_status_stop;
// fxlms: the loop runs filtered-x LMS, which the line names.
bool room_status_start(const room::PathResponse& left_path, const LoopStatus& loop, bool fxlms);

// Stops the thread and puts the terminal back; nothing when the line was never started.
void room_status_stop();

} // namespace anc
