// The program driver: start-up in its fixed order, the polling loop (at most one block, then
// at most one key, never waiting) and the shutdown on Enter.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "common/control_state.h"

namespace anc {

class FxLmsProcessor;

// What the loop shows of itself to a thread that watches it (anc-room's status line): the
// settings after every key and the guard firings after every block. Each field is an atomic
// of its own, stored relaxed: a reader may see fields of two neighbouring passes, which a
// display tolerates, and the loop never waits for a reader.
struct LoopStatus {
    std::atomic<double> noise_freq{NOISE_FREQ_INITIAL};
    std::atomic<double> step_size{STEP_SIZE_INITIAL};
    std::atomic<int> anc_off{0};
    std::atomic<int> adapt_fixed{0};
    std::atomic<std::uint64_t> guard_firings{0};

    void show(const ControlState& state);
};

// Runs the whole program. Every store of the run (the WaveStream with its rings, the
// BlockProcessor, the ControlState, the key code) is a local of this function and lives
// until it returns, so the devices can hold the addresses of the headers and blocks. Takes
// nothing from the heap. The menus and status lines go to `console` (standard output for the
// programs). With a status, the loop keeps it up to date. Returns 0 after Enter, or once the
// keyboard's input has ended.
int run_program(std::FILE* console, LoopStatus* status = nullptr);

// The same program with the caller's filtered-x LMS processor (its estimate set) in place of
// its own block processor; start-up resets it where it would reset the block processor.
int run_program(std::FILE* console, FxLmsProcessor& processor, LoopStatus* status = nullptr);

} // namespace anc
