// The program driver. One thread, no sleeping: each pass serves at most one captured block
// and then at most one key, so the settings are constant over every block and a key takes
// effect from the next one.
#include "app/program.h"

#include "audio/wave_stream.h"
#include "common/control_state.h"
#include "console/key_commands.h"
#include "dsp/block_processor.h"
#include "dsp/fxlms_processor.h"
#include "platform/keyboard/keyboard.h"

namespace anc {

void LoopStatus::show(const ControlState& state) {
    noise_freq.store(state.noise_freq, std::memory_order_relaxed);
    step_size.store(state.step_size, std::memory_order_relaxed);
    anc_off.store(state.anc_off, std::memory_order_relaxed);
    adapt_fixed.store(state.adapt_fixed, std::memory_order_relaxed);
}

namespace {

// The program over either processor: both keep the processor contract (dsp/processor.h).
template <BlockProcessing Processor>
int run_with(Processor& processor, std::FILE* console, LoopStatus* status) {
    WaveStream stream;
    ControlState state;
    signed char key = 0;

    // Start-up. No result is examined: a device that fails simply never hands back a block,
    // and the keys still work.
    stream.open();
    stream.prime();
    stream.start();
    processor.reset();
    state = ControlState{};
    if (status != nullptr) {
        status->show(state);
    }
    KeyCommands::show_menu(console);

    for (;;) {
        if (stream.block_ready()) {
            processor.process_block(stream.capture_pcm[stream.block_pos],
                                    stream.playback_pcm[stream.block_pos][0], state);
            stream.recycle();
            if (status != nullptr) {
                status->guard_firings.store(processor.guard_firings(), std::memory_order_relaxed);
            }
        }
        if (keyboard::key_test() != 0) {
            // The key code is the low 8 bits of the read, as a signed character: codes 128
            // to 255 become negative and match nothing.
            key = static_cast<signed char>(keyboard::key_read());
            KeyCommands::handle_key(key, state, console);
            if (status != nullptr) {
                status->show(state);
            }
            if (key == 13) {
                break;
            }
        } else if (keyboard::input_ended()) {
            // No key can come any more (end of input, or the terminal gone): the run ends
            // as on Enter, rather than spinning on with nobody able to stop it.
            break;
        }
    }

    stream.shutdown();
    return 0;
}

} // namespace

int run_program(std::FILE* console, LoopStatus* status) {
    BlockProcessor processor;
    return run_with(processor, console, status);
}

int run_program(std::FILE* console, FxLmsProcessor& processor, LoopStatus* status) {
    return run_with(processor, console, status);
}

} // namespace anc
