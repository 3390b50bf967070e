// anc-probe's command line, run and report, shared by its two executables: anc-probe on the
// system's sound devices and anc-probe-room in the virtual room, which differ only in the
// device they link and the options that set the room up.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

namespace anc {

// The extra options of an executable, and the setup they describe, run after the options
// were parsed and before any device opens (an empty string, or one line saying what is wrong);
// and whether its devices are the virtual room, which its help and messages speak of.
struct ProbeDevice {
    std::string name; // the executable's name, for its messages
    std::function<void(CLI::App&)> add_options;
    std::function<std::string()> configure;
    bool virtual_room = false; // the devices are the virtual room's: no cable, no volume
};

// Parses and checks the command line, plays the probe, estimates both paths, prints them and
// the equivalent --room, and writes the folder. Returns the exit status: 0; 1 when the devices
// did not deliver, a speaker was not heard or the folder cannot be written (nothing is written
// then); 2 after one line on standard error for bad input.
int probe_main(int argc, char** argv, const ProbeDevice& device);

} // namespace anc
