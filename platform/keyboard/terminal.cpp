// The console keyboard on POSIX systems: the controlling terminal (/dev/tty, so keys come
// from the terminal also when standard input is redirected), or standard input where there
// is no terminal.
//
// At first use the terminal is switched to non-canonical input without echo, without
// carriage-return translation and without output flow control (Ctrl+S would otherwise stall
// every write of the program's only loop), so each key arrives at once and Enter gives 13;
// the interrupt keys still raise their signals. The settings found are put back at exit and
// also when SIGINT, SIGQUIT, SIGTERM or SIGHUP ends the process: the handler restores the
// terminal and raises the same signal again with its default action, so the process still
// ends at once, by that signal, without running anything else. A terminal left without echo
// would be unusable after the program.
//
// Job control: Ctrl+Z (SIGTSTP) puts the settings back before the process stops, and SIGCONT
// switches to single keys again once the process is in the terminal's foreground, so after
// `fg` the keys work as before. A process continued in the background leaves the terminal to
// the shell. The shell takes the terminal back as soon as the rest of the job has stopped,
// possibly while the handler runs (it runs late on a busy machine, even after `fg`): the
// handler neither stops on SIGTTOU nor stops once more after a continue, and sets single keys
// itself when it goes on, so whatever the timing the keys work after `fg`.
//
// The status area (status_area.h) shares the handlers: it is put back wherever the settings
// are, and set up again (by its owner's next draw) after a resume or a resize.
//
// A key that gives an escape sequence (arrows, function keys) arrives as its bytes, one key
// each. At the end of the input (end of file, or the terminal gone: a read giving 0 or EIO)
// the key test reports no key from then on and input_ended() holds.
#include "platform/keyboard/keyboard.h"

#include "platform/keyboard/status_area.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace anc::keyboard {

namespace {

constexpr int STOP_SIGNALS[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

bool opened = false; // first use done
int input_fd = -1;   // the terminal, or standard input
termios found;       // the terminal's settings as found; valid while switched
termios keys;        // the settings while the program runs
// Set once the three above are written. The handlers may run on any thread (the status
// line's too), so they see those through this flag's release and acquire, not a plain flag.
std::atomic<bool> switched{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handlers read it");
std::atomic<unsigned> continues{0}; // SIGCONTs handled so far

// One key read ahead by the key test, so that the end of the input can be told from a key.
bool has_pending = false;
int pending = 0;
bool ended = false; // end of input (or a failed read): no more keys

// The status area. The flags are lock-free atomics, so that the handlers may use them.
std::atomic<bool> area_kept{false};  // between status_area_open and status_area_close
std::atomic<bool> area_shown{false}; // the scroll region is set on the terminal now
std::atomic<bool> area_redo{false};  // resized or resumed: set it up again at the next draw
std::atomic<int> area_columns{80};
int area_rows = 0; // the rows the region was set up for; the owner's
// The whole screen scrolling again and the kept row cleared, the cursor where it was.
constexpr char AREA_RESTORE[] = "\0337\033[r\033[999;1H\033[2K\0338";

bool in_foreground(int fd) {
    return tcgetpgrp(fd) == getpgrp();
}

void restore_screen() {
    if (area_shown.exchange(false)) {
        const ssize_t ignored = write(STDOUT_FILENO, AREA_RESTORE, sizeof AREA_RESTORE - 1);
        (void)ignored; // nothing more can be done about a terminal that takes nothing
    }
}

// Everything here is async-signal-safe: it runs in the signal handlers too.
void restore_settings() {
    if (switched.load(std::memory_order_acquire) && in_foreground(input_fd)) {
        tcsetattr(input_fd, TCSANOW, &found);
    }
}

void apply_key_settings() {
    if (switched.load(std::memory_order_acquire) && in_foreground(input_fd)) {
        tcsetattr(input_fd, TCSANOW, &keys);
    }
}

void restore_at_exit() {
    restore_screen();
    restore_settings();
}

extern "C" void no_action(int /*signal_number*/) {}

// The settings put back before a stop. Should the shell have taken the terminal between the
// test and the change, the change would raise SIGTTOU and stop the process inside the
// handler; after `fg` the call would go on, put the line mode back over the single keys and
// stop the process again. With a handler of its own (without SA_RESTART) for the call,
// SIGTTOU ends the call instead (EINTR, nothing changed): the shell has put its own settings
// back already.
void restore_before_stop() {
    struct sigaction action = {};
    action.sa_handler = no_action;
    sigemptyset(&action.sa_mask);
    struct sigaction previous;
    sigaction(SIGTTOU, &action, &previous);
    restore_at_exit();
    sigaction(SIGTTOU, &previous, nullptr);
}

// A continue since `seen`: handled by another thread, or waiting here (the stop handler
// blocks SIGCONT).
bool continued_since(unsigned seen) {
    sigset_t pending;
    sigpending(&pending);
    return continues.load() != seen || sigismember(&pending, SIGCONT) == 1;
}

void set_handler(int signal_number, void (*handler)(int), int flags) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(signal_number, &action, nullptr);
}

bool ignored(int signal_number) {
    struct sigaction previous;
    sigaction(signal_number, nullptr, &previous);
    return previous.sa_handler == SIG_IGN;
}

extern "C" void restore_and_reraise(int signal_number) {
    restore_at_exit();
    // SA_RESETHAND has put the default action back; the signal stays blocked until this
    // handler returns, and is then delivered with that action.
    std::raise(signal_number);
}

extern "C" void restore_and_stop(int signal_number);

void set_stop_handler() {
    struct sigaction action = {};
    action.sa_handler = restore_and_stop;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGCONT); // a continue during the handler stays visible
    action.sa_flags = SA_RESTART;
    sigaction(SIGTSTP, &action, nullptr);
}

extern "C" void restore_and_stop(int /*signal_number*/) {
    const int saved_errno = errno;
    const unsigned seen = continues.load();
    restore_before_stop();
    // Stop by the default action: raised while this handler blocks it, delivered when it is
    // unblocked. The process stops there, and goes on from there when it is continued. A
    // continue that comes after the raise discards it (the kernel drops pending stops);
    // one that came before it (`fg` already) means no stop at all.
    set_handler(SIGTSTP, SIG_DFL, 0);
    if (!continued_since(seen)) {
        std::raise(SIGTSTP);
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    set_stop_handler();
    // Continued: single keys again if the terminal is ours (the continue's own handler may
    // have run on another thread before the settings above were put back).
    apply_key_settings();
    errno = saved_errno;
}

// Also when the process was stopped by other means (SIGSTOP, or a background read).
extern "C" void resume(int /*signal_number*/) {
    const int saved_errno = errno;
    continues.fetch_add(1);
    apply_key_settings();
    if (area_kept.load()) {
        area_redo.store(true);
    }
    errno = saved_errno;
}

extern "C" void resized(int /*signal_number*/) {
    area_redo.store(true);
}

// Installed once, by the first of the keyboard and the status area to need them.
void install_terminal_handlers() {
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    std::atexit(restore_at_exit);
    for (int signal_number : STOP_SIGNALS) {
        if (!ignored(signal_number)) { // ignored by whoever started us: keep it that way
            set_handler(signal_number, restore_and_reraise, SA_RESETHAND);
        }
    }
    if (!ignored(SIGTSTP)) {
        set_stop_handler();
    }
    set_handler(SIGCONT, resume, SA_RESTART);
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
    keys = found;
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    keys.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    // The way back is in place before the settings change.
    switched.store(true, std::memory_order_release);
    install_terminal_handlers();
    // TCSANOW: keys typed before this point stay in the input and are read first.
    apply_key_settings();
}

} // namespace

void prepare_console() {
    // open() takes the lowest free number, so each closed one of 0, 1 and 2 gets its own.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
}

void open_keys() {
    if (!opened) {
        open_keyboard();
    }
}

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

bool input_ended() {
    return ended && !has_pending;
}

namespace {

// Standard output's stream, so that a status write never lands inside one of the program's
// own texts (each is written whole under the stream's lock).
void put(const std::string& bytes) {
    flockfile(stdout);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
    funlockfile(stdout);
}

bool terminal_rows(int& rows) {
    winsize size = {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row < 2) {
        return false;
    }
    rows = size.ws_row;
    area_columns.store(size.ws_col > 0 ? size.ws_col : 80);
    return true;
}

// A line feed first, then back up one row: a cursor on the last row moves up with the text
// (the screen scrolls once) instead of staying in the kept row.
void set_up_area() {
    std::string bytes;
    if (area_shown.load()) {
        // After a resize: the row kept so far, if still on the screen, is cleared.
        bytes += "\0337\033[" + std::to_string(area_rows) + ";1H\033[2K\0338";
    }
    int rows = 0;
    if (!terminal_rows(rows)) {
        put(bytes + AREA_RESTORE);
        area_shown.store(false);
        return;
    }
    area_rows = rows;
    bytes += "\n\0337\033[1;" + std::to_string(rows - 1) + "r\0338\033[1A";
    put(bytes);
    area_shown.store(true);
}

} // namespace

bool status_area_open() {
    const char* term = std::getenv("TERM");
    int rows = 0;
    if ((term != nullptr && std::strcmp(term, "dumb") == 0) || isatty(STDOUT_FILENO) == 0 ||
        !in_foreground(STDOUT_FILENO) || !terminal_rows(rows)) {
        return false;
    }
    install_terminal_handlers();
    set_handler(SIGWINCH, resized, SA_RESTART);
    area_kept.store(true);
    set_up_area();
    return true;
}

void status_area_draw(const std::string& text) {
    if (!area_kept.load() || !in_foreground(STDOUT_FILENO)) {
        return;
    }
    if (area_redo.exchange(false)) {
        set_up_area();
    }
    if (area_shown.load()) {
        put("\0337\033[999;1H\033[2K" + text + "\0338");
    }
}

int status_area_columns() {
    return area_columns.load();
}

void status_area_close() {
    if (area_kept.exchange(false)) {
        std::fflush(stdout);
        restore_screen();
    }
}

} // namespace anc::keyboard
