// anc-probe: the program's loop measured on the system's default sound devices, with the
// same stream and device as anc (on Linux the ALSA device, with its alignment).
#include "app/probe_tool.h"

int main(int argc, char** argv) {
    return anc::probe_main(argc, argv, {"anc-probe", nullptr, nullptr});
}
