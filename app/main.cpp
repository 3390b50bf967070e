// anc: the live demonstration on the system's default sound devices and the console
// keyboard. It takes no arguments: any given are ignored, except a lone --version or --help,
// which only print (the version; a short usage) and end with status 0, so that asking what it
// is does not start the tone.
#include <cstdio>
#include <cstring>

#include "app/program.h"
#include "common/version.h"
#include "platform/keyboard/keyboard.h"

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("anc %s\n", anc::VERSION);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::printf("Usage: anc\n"
                    "A real-time demonstration of active noise control with an LMS filter: a\n"
                    "tone on the left channel, the anti-noise on the right, the microphone as\n"
                    "the error. It takes no arguments; the keys are shown once it runs, and\n"
                    "Enter stops it. See anc(1).\n");
        return 0;
    }
    anc::keyboard::prepare_console();
    anc::keyboard::open_keys(); // an Enter typed while the devices open still stops the run
    return anc::run_program(stdout);
}
