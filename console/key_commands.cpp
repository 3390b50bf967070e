// KeyCommands: the menus, the key table and the status lines. Every text is a fixed printf
// format written to the console stream and flushed at once, so that a terminal, a pipe or a
// pseudo-terminal shows each line as soon as the call returns.
#include "console/key_commands.h"

#include <cstdarg>
#include <cstdio>

namespace anc {

namespace {

#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void say(std::FILE* console, const char* format, ...) {
    if (console == nullptr) {
        return;
    }
    std::va_list args;
    va_start(args, format);
    std::vfprintf(console, format, args);
    va_end(args);
    std::fflush(console);
}

} // namespace

void KeyCommands::show_menu(std::FILE* console) {
    say(console, "\n[z] Noise Freq Down, [x] Noise Freq Up\n");
    say(console, "[n] Step-Size  Down, [m] Step-Size  Up\n");
    say(console, "[j] ANC Update <=> Fix\n");
    say(console, "[r] Update Direction normal/reverse\n");
    say(console, "[space] ANC on/off\n");
    say(console, "[Enter] Stop\n\n");
}

// The short menu has no line for r, which keeps working, and the message of x says
// "Ferquency" where that of z says "Frequency": both are the console's texts as intended.
void KeyCommands::handle_key(signed char key, ControlState& state, std::FILE* console) {
    say(console, "\n\n[z] Noise Freq Down, [x] Noise Freq Up\n");
    say(console, "[n] Step-Size  Down, [m] Step-Size  Up\n");
    say(console, "[j] ANC Update <=> Fix\n");
    say(console, "[space] ANC on/off\n");
    say(console, "[Enter] Stop\n\n");

    // Widened with its sign: a code of 128-255 is negative here and equals no command.
    const int code = key;
    if (code == ' ') {
        state.anc_off = (state.anc_off + 1) % 2;
        if (state.anc_off == 0) {
            say(console, "ANC on (Step-Size = %.8f)\n", state.step_size);
        }
        if (state.anc_off == 1) {
            say(console, "ANC off\n");
        }
    } else if (code == 'z') {
        state.noise_freq = state.noise_freq - FREQ_STEP;
        if (state.noise_freq <= FREQ_MIN) {
            state.noise_freq = FREQ_MIN;
        }
        say(console, "Frequency = %5.0f[Hz]\n", state.noise_freq);
    } else if (code == 'x') {
        state.noise_freq = state.noise_freq + FREQ_STEP;
        if (state.noise_freq >= FREQ_MAX) {
            state.noise_freq = FREQ_MAX;
        }
        say(console, "Ferquency = %5.0f[Hz]\n", state.noise_freq);
    } else if (state.anc_off == 0) {
        // The step size, the adaptation and the direction act only while the anti-noise
        // is on; otherwise these keys get the short menu alone.
        if (code == 'm') {
            state.step_size = state.step_size * STEP_NUM / STEP_DEN;
            say(console, "Step-Size = %.8f\n", state.step_size);
        } else if (code == 'n') {
            state.step_size = state.step_size * STEP_DEN / STEP_NUM;
            say(console, "Step-Size = %.8f\n", state.step_size);
        } else if (code == 'j') {
            state.adapt_fixed = (state.adapt_fixed + 1) % 2;
            if (state.adapt_fixed == 0) {
                say(console, "ANC is updating.\n");
            }
            if (state.adapt_fixed == 1) {
                say(console, "ANC is fixed.\n");
            }
        } else if (code == 'r') {
            state.step_size = -state.step_size;
            if (state.step_size > 0) {
                say(console, "normal\n");
            }
            if (state.step_size < 0) {
                say(console, "reverse\n");
            }
        }
    }
}

} // namespace anc
