// The program driver. One thread, no sleeping: each pass serves at most one captured block
// and then at most one key, so the settings are constant over every block and a key takes
// effect from the next one.
#include "app/program.h"

#include "audio/wave_stream.h"
#include "common/control_state.h"
#include "console/key_commands.h"
#include "dsp/block_processor.h"
#include "platform/keyboard/keyboard.h"

namespace anc {

int run_program() {
    WaveStream stream;
    BlockProcessor processor;
    ControlState state;
    signed char key = 0;

    // Start-up. No result is examined: a device that fails simply never hands back a block,
    // and the keys still work.
    stream.open();
    stream.prime();
    stream.start();
    processor.reset();
    state = ControlState{};
    KeyCommands::show_menu();

    for (;;) {
        if (stream.block_ready()) {
            processor.process_block(stream.capture_pcm[stream.block_pos],
                                    stream.playback_pcm[stream.block_pos][0], state);
            stream.recycle();
        }
        if (keyboard::key_test() != 0) {
            // The key code is the low 8 bits of the read, as a signed character: codes 128
            // to 255 become negative and match nothing.
            key = static_cast<signed char>(keyboard::key_read());
            KeyCommands::handle_key(key, state);
            if (key == 13) {
                break;
            }
        }
    }

    stream.shutdown();
    return 0;
}

} // namespace anc
