// The status area: the terminal's last row kept for one line of status, below everything the
// program writes to standard output (a scroll region of all rows but the last, as apt keeps
// its progress line). The program's own texts go to standard output as they always do and
// scroll above it with exactly their bytes.
//
// The area is put back (the whole screen scrolling again, the last row cleared) at close, at
// exit, when a signal ends the process, and before Ctrl+Z stops it; it is set up again when
// the process is continued in the terminal's foreground, and after the terminal is resized.
#pragma once

#include <string>

namespace anc::keyboard {

// Keeps the last row when standard output is a terminal of two rows or more in the
// foreground (and TERM is not "dumb"); false, with nothing written, otherwise.
bool status_area_open();

// Draws one line in the kept row, from the thread that owns the area: text fits in
// status_area_columns() - 1 columns and holds no control characters. Sets the area up again
// first where a resize or a resume asks for it; draws nothing while the process is in the
// background. The writes go through standard output's stream, one at a time with the
// program's own texts.
void status_area_draw(const std::string& text);

// The terminal's width in columns.
int status_area_columns();

// Puts the terminal back; nothing once done, or when the area was never kept.
void status_area_close();

} // namespace anc::keyboard
