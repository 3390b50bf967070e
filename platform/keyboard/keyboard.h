// The console keyboard: the key test and the key read of the main loop. Which keyboard
// answers is chosen when an executable is linked: the console's own (conio) on Windows,
// the controlling terminal elsewhere, a scripted one in the tests.
#pragma once

namespace anc::keyboard {

// Nonzero when a key press is waiting, 0 when none is. Never waits, takes nothing.
int key_test();

// The code of the next key press, without echo and without waiting for a line: Enter 13,
// space 32, letters their character codes; a key without a character gives 0 and then a
// second code. A failed read gives -1. Called only after key_test reported a waiting key.
int key_read();

} // namespace anc::keyboard
