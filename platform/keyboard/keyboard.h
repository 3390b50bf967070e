// The console keyboard: the key test and the key read of the main loop. Which keyboard
// answers is chosen when an executable is linked: the console's own (conio) on Windows,
// the controlling terminal elsewhere, a scripted one in the tests.
#pragma once

namespace anc::keyboard {

// Called first in main, before anything opens a file: standard input, output and error that
// are closed are opened on the null device, so that no file or pipe the program opens later
// takes their numbers (keys read from a sound library's pipe, menus written into a
// recording); and a write to a closed pipe fails like any other failed write instead of
// ending the process.
void prepare_console();

// Takes the keyboard over now, before anything that may take long (the sound devices' opens): a
// key typed while the program starts is then read as typed (Enter as 13, not as the line feed a
// terminal's own settings would make of it). The first key test does it otherwise.
void open_keys();

// Nonzero when a key press is waiting, 0 when none is. Never waits, takes nothing.
int key_test();

// The code of the next key press, without echo and without waiting for a line: Enter 13,
// space 32, letters their character codes; a key without a character gives 0 and then a
// second code. A failed read gives -1. Called only after key_test reported a waiting key.
int key_read();

// True once the input has ended (end of file, or the terminal gone) and every key before
// the end has been read: no key will ever come again. The main loop then stops as on Enter.
bool input_ended();

} // namespace anc::keyboard
