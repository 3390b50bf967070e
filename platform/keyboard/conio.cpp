// The Windows console keyboard: the key test and the key read answered by the C run time's
// console functions, which read the console's own input even when standard input is
// redirected. _getch gives 0 or 224 and then a second code for a key without a character.
#include <conio.h>

#include "platform/keyboard/keyboard.h"
#include "platform/keyboard/status_area.h"

namespace anc::keyboard {

// The console's handles need no preparing: keys never come from standard input here.
void prepare_console() {}

void open_keys() {}

int key_test() {
    return _kbhit();
}

int key_read() {
    return _getch();
}

// The console's keyboard never ends; closing its window ends the process.
bool input_ended() {
    return false;
}

} // namespace anc::keyboard

namespace anc::keyboard {

// The console's status area is not kept on Windows: the programs write as they always do.
bool status_area_open() {
    return false;
}
void status_area_draw(const std::string&) {}
int status_area_columns() {
    return 80;
}
void status_area_close() {}

} // namespace anc::keyboard
