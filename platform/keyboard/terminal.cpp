// The console keyboard on POSIX systems: the controlling terminal (/dev/tty, so keys come
// from the terminal also when standard input is redirected), or standard input where there
// is no terminal.
//
// At first use the terminal is switched to non-canonical input without echo and without
// carriage-return translation, so each key arrives at once and Enter gives 13; the interrupt
// keys still raise their signals. The settings found are put back at exit and also when
// SIGINT, SIGQUIT, SIGTERM or SIGHUP ends the process: the handler restores the terminal and
// raises the same signal again with its default action, so the process still ends at once,
// by that signal, without running anything else. A terminal left without echo would be
// unusable after the program.
//
// A key that gives an escape sequence (arrows, function keys) arrives as its bytes, one key
// each. At the end of standard input the key test reports no key from then on.
#include "platform/keyboard/keyboard.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace anc::keyboard {

namespace {

constexpr int STOP_SIGNALS[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

bool opened = false; // first use done
int input_fd = -1;   // the terminal, or standard input
termios found;       // the terminal's settings as found; valid while switched
bool switched = false;

// One key read ahead by the key test, so that the end of the input can be told from a key.
bool has_pending = false;
int pending = 0;
bool ended = false; // end of input (or a failed read): no more keys

void restore_terminal() {
    tcsetattr(input_fd, TCSANOW, &found);
}

extern "C" void restore_and_reraise(int signal_number) {
    restore_terminal();
    // SA_RESETHAND has put the default action back; the signal stays blocked until this
    // handler returns, and is then delivered with that action.
    std::raise(signal_number);
}

void install_stop_handlers() {
    for (int signal_number : STOP_SIGNALS) {
        struct sigaction previous;
        sigaction(signal_number, nullptr, &previous);
        if (previous.sa_handler == SIG_IGN) {
            continue; // ignored by whoever started us: keep it that way
        }
        struct sigaction action = {};
        action.sa_handler = restore_and_reraise;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        sigaction(signal_number, &action, nullptr);
    }
}

void open_keyboard() {
    opened = true;
    input_fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (input_fd < 0) {
        input_fd = STDIN_FILENO;
    }
    if (tcgetattr(input_fd, &found) != 0) {
        return; // not a terminal: bytes are read as they come
    }
    termios keys = found;
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    keys.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    // The way back is in place before the settings change.
    switched = true;
    std::atexit(restore_terminal);
    install_stop_handlers();
    // TCSANOW: keys typed before this point stay in the input and are read first.
    tcsetattr(input_fd, TCSANOW, &keys);
}

} // namespace

int key_test() {
    if (!opened) {
        open_keyboard();
    }
    if (has_pending) {
        return 1;
    }
    if (ended) {
        return 0;
    }
    pollfd poll_fd = {input_fd, POLLIN, 0};
    if (poll(&poll_fd, 1, 0) <= 0) {
        return 0;
    }
    unsigned char byte;
    const ssize_t got = read(input_fd, &byte, 1);
    if (got == 1) {
        pending = byte;
        has_pending = true;
        return 1;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        return 0;
    }
    // End of input, or a read that failed: a failure is handed on once as -1, then no
    // more keys are reported.
    ended = true;
    if (got < 0) {
        pending = -1;
        has_pending = true;
        return 1;
    }
    return 0;
}

int key_read() {
    if (!has_pending && key_test() == 0) {
        return -1;
    }
    has_pending = false;
    return pending;
}

} // namespace anc::keyboard
