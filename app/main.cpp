// anc: the live demonstration on the system's default sound devices and the console
// keyboard. It takes no arguments (any given are ignored).
#include "app/program.h"

int main() {
    return anc::run_program();
}
