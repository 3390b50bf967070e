// anc: the live demonstration on the system's default sound devices and the console
// keyboard. It takes no arguments (any given are ignored).
#include <cstdio>

#include "app/program.h"
#include "platform/keyboard/keyboard.h"

int main() {
    anc::keyboard::prepare_console();
    return anc::run_program(stdout);
}
