// The terminal keyboard, each case in a child process: on a fresh pseudo-terminal that is
// the child's controlling terminal (with standard input redirected elsewhere), or with no
// terminal at all and standard input a pipe, a file or empty. The test types into the
// terminal's master side and reads back the key codes the child reports, the terminal's
// settings while it runs and after it has ended, and how it ended.
#include "platform/keyboard/keyboard.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <utmp.h>

#include <gtest/gtest.h>

namespace anc {
namespace {

constexpr int READY = 1000;    // reported once the keyboard has been used for the first time
constexpr int INPUT_ENDED = 3; // the child's exit status when its input ended before Enter
constexpr int WAIT_MS = 10000;

void sleep_ms(int ms) {
    timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

// Reads one int from fd within timeout_ms; false at its end or when nothing came in time.
bool read_int(int fd, int& value, int timeout_ms = WAIT_MS) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) {
        return false;
    }
    return read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

void write_int(int fd, int value) {
    if (write(fd, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) {
        _exit(90);
    }
}

// Waits for the child to end; kills it if it has not within timeout_ms. The wait status.
int wait_for(pid_t pid, int timeout_ms = WAIT_MS) {
    int status = 0;
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return status;
        }
        sleep_ms(5);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the child did not end within " << timeout_ms << " ms";
    return status;
}

// Everything the terminal shows within a short while (echo, or text the child wrote).
std::string shown(int master) {
    std::string text;
    char chunk[256];
    pollfd p = {master, POLLIN, 0};
    while (poll(&p, 1, 100) > 0) {
        const ssize_t got = read(master, chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
}

void type(int master, const std::string& keys) {
    ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
}

bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// The child's side: use the keyboard once, say so, then report every key until Enter (or the
// end of the input) and exit normally (so the exit-time restore runs).
[[noreturn]] void report_keys_until_enter(int report) {
    keyboard::key_test();
    write_int(report, READY);
    for (;;) {
        if (keyboard::key_test() != 0) {
            const int code = keyboard::key_read();
            write_int(report, code);
            if (code == 13) {
                std::exit(0);
            }
        } else if (keyboard::input_ended()) {
            std::exit(INPUT_ENDED);
        }
    }
}

// A child on a fresh pseudo-terminal that is its controlling terminal, standard input from
// /dev/null. Before it touches the keyboard it waits for the test's go on `control`.
struct TerminalChild {
    pid_t pid = -1;
    int master = -1;
    int slave = -1; // kept by the test to read the terminal's settings
    int report = -1;
    int control = -1;
    termios found{}; // the settings the terminal had before the child ran

    void start(bool ignore_interrupt = false, bool ignore_hangup = false) {
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(tcgetattr(slave, &found), 0);
        int report_pipe[2];
        int control_pipe[2];
        ASSERT_EQ(pipe(report_pipe), 0);
        ASSERT_EQ(pipe(control_pipe), 0);
        std::fflush(nullptr);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(master);
            close(report_pipe[0]);
            close(control_pipe[1]);
            const rlimit no_core = {0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            if (ignore_interrupt) {
                std::signal(SIGINT, SIG_IGN);
            }
            if (ignore_hangup) {
                std::signal(SIGHUP, SIG_IGN);
            }
            if (login_tty(slave) != 0) {
                _exit(91);
            }
            const int null_input = open("/dev/null", O_RDONLY);
            dup2(null_input, STDIN_FILENO);
            char go;
            if (read(control_pipe[0], &go, 1) != 1) {
                _exit(92);
            }
            report_keys_until_enter(report_pipe[1]);
        }
        close(report_pipe[1]);
        close(control_pipe[0]);
        report = report_pipe[0];
        control = control_pipe[1];
    }

    void go() { ASSERT_EQ(write(control, "g", 1), 1); }

    // The terminal has the settings it had before the child ran.
    void expect_settings_back() const {
        termios after;
        ASSERT_EQ(tcgetattr(slave, &after), 0);
        EXPECT_TRUE(same_settings(after, found));
    }

    std::vector<int> codes_until_end() {
        std::vector<int> codes;
        int code;
        while (read_int(report, code)) {
            codes.push_back(code);
        }
        return codes;
    }

    ~TerminalChild() {
        for (int fd : {master, slave, report, control}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
};

TEST(TerminalKeyboard, SingleKeysWithoutEchoFromTheTerminalAndSettingsBackAtExit) {
    TerminalChild child;
    child.start();
    // Typed before the first use: waits in the terminal's input and is read first.
    type(child.master, "z");
    child.go();
    int ready = 0;
    ASSERT_TRUE(read_int(child.report, ready));
    ASSERT_EQ(ready, READY);
    shown(child.master); // what the terminal echoed before the switch

    termios running;
    ASSERT_EQ(tcgetattr(child.slave, &running), 0);
    EXPECT_EQ(running.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(running.c_iflag & (ICRNL | INLCR | IGNCR), 0u);
    EXPECT_NE(running.c_lflag & ISIG, 0u) << "the interrupt keys must keep their signals";
    EXPECT_EQ(running.c_iflag & IXON, 0u) << "Ctrl+S must not stall the program's output";
    EXPECT_EQ(running.c_oflag, child.found.c_oflag);

    // x, Ctrl+S (a key like any other), an arrow key (its escape sequence, one key per
    // byte), a code above 127, Enter.
    type(child.master, "x\x13\x1b[A\xe9\r");
    EXPECT_EQ(child.codes_until_end(), (std::vector<int>{'z', 'x', 0x13, 27, '[', 'A', 0xe9, 13}));
    EXPECT_EQ(shown(child.master), "") << "keys must not be echoed";

    const int status = wait_for(child.pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    child.expect_settings_back();
}

// The stop signals end the child at once, by that signal, with the terminal's settings put
// back; the interrupt keys never arrive as key codes.
struct StopCase {
    const char* name;
    int signal_number;
    const char* keys; // typed to raise it; null: sent with kill()
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class TerminalStopSignal : public testing::TestWithParam<StopCase> {};

TEST_P(TerminalStopSignal, EndsBySignalWithSettingsRestored) {
    const StopCase& c = GetParam();
    TerminalChild child;
    child.start();
    child.go();
    int ready = 0;
    ASSERT_TRUE(read_int(child.report, ready));
    ASSERT_EQ(ready, READY);

    if (c.keys != nullptr) {
        type(child.master, c.keys);
    } else {
        kill(child.pid, c.signal_number);
    }
    const int status = wait_for(child.pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal_number);
    EXPECT_EQ(child.codes_until_end(), std::vector<int>{});
    child.expect_settings_back();
}

INSTANTIATE_TEST_SUITE_P(
    Signals, TerminalStopSignal,
    testing::Values(StopCase{"CtrlC", SIGINT, "\x03"}, StopCase{"CtrlBackslash", SIGQUIT, "\x1c"},
                    StopCase{"Term", SIGTERM, nullptr}, StopCase{"Hangup", SIGHUP, nullptr}),
    [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// An interrupt that whoever started the program had ignored stays ignored: Ctrl+C neither
// ends the run nor arrives as a key, and Enter still ends it normally.
TEST(TerminalKeyboard, IgnoredInterruptStaysIgnored) {
    TerminalChild child;
    child.start(true);
    child.go();
    int ready = 0;
    ASSERT_TRUE(read_int(child.report, ready));
    type(child.master, "\x03x\r");
    EXPECT_EQ(child.codes_until_end(), (std::vector<int>{'x', 13}));
    const int status = wait_for(child.pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    child.expect_settings_back();
}

// The terminal goes away (its master side closed) under a child that ignores hang-ups, as
// under nohup: the input has ended, and the child learns it (a failed read may come first,
// as the -1 of a key read), with the terminal's settings as they were.
TEST(TerminalKeyboard, TheTerminalGoingAwayEndsTheInput) {
    TerminalChild child;
    child.start(false, true);
    child.go();
    int ready = 0;
    ASSERT_TRUE(read_int(child.report, ready));
    ASSERT_EQ(ready, READY);
    close(child.master);
    child.master = -1;
    const int status = wait_for(child.pid);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), INPUT_ENDED);
    const std::vector<int> codes = child.codes_until_end();
    EXPECT_TRUE(codes.empty() || codes == std::vector<int>{-1});
}

// Without a terminal the keys come from standard input, byte by byte; at its end the key
// test reports no key, however often it is asked, and the input has ended.
enum class Input { pipe_closed, file, empty };

struct NoTerminalCase {
    const char* name;
    Input input;
    std::string bytes;
};

void PrintTo(const NoTerminalCase& c, std::ostream* os) {
    *os << c.name;
}

class NoTerminal : public testing::TestWithParam<NoTerminalCase> {};

constexpr int POLLS_AFTER_START = 200000;
constexpr int END = 2000;

TEST_P(NoTerminal, KeysFromStandardInputThenNoMore) {
    const NoTerminalCase& c = GetParam();
    int input = -1;
    if (c.input == Input::pipe_closed) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        ASSERT_EQ(write(p[1], c.bytes.data(), c.bytes.size()),
                  static_cast<ssize_t>(c.bytes.size()));
        close(p[1]);
        input = p[0];
    } else {
        std::FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        std::fwrite(c.bytes.data(), 1, c.bytes.size(), file);
        std::fflush(file);
        input = dup(fileno(file));
        std::fclose(file);
        lseek(input, 0, SEEK_SET);
    }
    int report_pipe[2];
    ASSERT_EQ(pipe(report_pipe), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(report_pipe[0]);
        setsid(); // no controlling terminal from here on
        dup2(input, STDIN_FILENO);
        for (int i = 0; i < POLLS_AFTER_START; ++i) {
            if (keyboard::key_test() != 0) {
                write_int(report_pipe[1], keyboard::key_read());
            }
        }
        write_int(report_pipe[1], keyboard::input_ended() ? END : -END);
        _exit(0);
    }
    close(report_pipe[1]);
    close(input);
    std::vector<int> codes;
    int code;
    while (read_int(report_pipe[0], code)) {
        codes.push_back(code);
    }
    close(report_pipe[0]);
    const int status = wait_for(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::vector<int> expected;
    for (unsigned char byte : c.bytes) {
        expected.push_back(byte);
    }
    expected.push_back(END);
    EXPECT_EQ(codes, expected);
}

INSTANTIATE_TEST_SUITE_P(StandardInput, NoTerminal,
                         testing::Values(NoTerminalCase{"Pipe", Input::pipe_closed, "x j\r\n"},
                                         NoTerminalCase{"File", Input::file, "zm\r"},
                                         NoTerminalCase{"Empty", Input::file, ""}),
                         [](const testing::TestParamInfo<NoTerminalCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace anc
