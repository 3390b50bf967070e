// The Windows console keyboard: the key test and the key read answered by the C run time's
// console functions, which read the console's own input even when standard input is
// redirected. _getch gives 0 or 224 and then a second code for a key without a character.
#include <conio.h>

#include "platform/keyboard/keyboard.h"

namespace anc::keyboard {

int key_test() {
    return _kbhit();
}

int key_read() {
    return _getch();
}

} // namespace anc::keyboard
