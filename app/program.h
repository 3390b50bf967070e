// The program driver: start-up in its fixed order, the polling loop (at most one block, then
// at most one key, never waiting) and the shutdown on Enter.
#pragma once

namespace anc {

// Runs the whole program. Every store of the run (the WaveStream with its rings, the
// BlockProcessor, the ControlState, the key code) is a local of this function and lives
// until it returns, so the devices can hold the addresses of the headers and blocks. Takes
// nothing from the heap. Returns 0 after Enter; there is no other way out.
int run_program();

} // namespace anc
