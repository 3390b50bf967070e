// The command line of anc-lab: the subcommands run, sweep, advise, plot and room with their
// options, every option checked before any work starts.
#pragma once

namespace anc::lab {

// Parses and checks the command line, then runs the command. Returns the exit status: 0, 1
// when an output cannot be written, 2 (after one line on standard error) for bad input.
int lab_main(int argc, char** argv);

} // namespace anc::lab
