// anc-probe: the program's loop measured on the system's default sound devices, with the
// same stream and device as anc (on Linux the ALSA device, with its alignment). The loop is
// measured as the room has it: the ALSA device's equalizer, which would make every tone of the
// right path alike, is off for the probe's run.
#include <cstdlib>

#include "app/probe_tool.h"

int main(int argc, char** argv) {
#ifndef _WIN32
    setenv("ANC_ALSA_EQ", "0", 1);
#endif
    return anc::probe_main(argc, argv, {"anc-probe", nullptr, nullptr});
}
