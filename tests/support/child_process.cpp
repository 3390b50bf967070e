// A program run as a child process, bounded in time: see child_process.h.
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace anc::reliability {

namespace {

using Clock = std::chrono::steady_clock;

void close_fd(int& fd) {
    if (fd >= 0) {
        close(fd);
    }
    fd = -1;
}

} // namespace

bool Child::start(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env) {
    int pin[2], pout[2], perr[2];
    if (pipe(pin) != 0 || pipe(pout) != 0 || pipe(perr) != 0) {
        return false;
    }
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    std::string name = program;
    argv.push_back(name.data());
    for (std::string& a : copy) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> settings = env;
    pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        setsid();
        dup2(pin[0], 0);
        dup2(pout[1], 1);
        dup2(perr[1], 2);
        for (int fd : {pin[0], pin[1], pout[0], pout[1], perr[0], perr[1]}) {
            close(fd);
        }
        for (std::string& setting : settings) {
            putenv(setting.data());
        }
        execv(name.c_str(), argv.data());
        _exit(127);
    }
    close(pin[0]);
    close(pout[1]);
    close(perr[1]);
    in = pin[1];
    out = pout[0];
    err = perr[0];
    // A child that ends early must not turn a later write into a SIGPIPE for the test.
    signal(SIGPIPE, SIG_IGN);
    return true;
}

void Child::send(const std::string& bytes) {
    std::size_t done = 0;
    while (in >= 0 && done < bytes.size()) {
        const ssize_t n = write(in, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            close_fd(in);
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

void Child::collect(std::chrono::milliseconds wait) {
    const auto end = Clock::now() + wait;
    while (out >= 0 || err >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) {
            return;
        }
        pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(std::min<long long>(left, 50))) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            int& fd = i == 0 ? out : err;
            if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            char buf[65536];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) {
                close_fd(fd);
            } else {
                (i == 0 ? result.out_text : result.err_text)
                    .append(buf, static_cast<std::size_t>(n));
            }
        }
    }
}

void Child::finish(std::chrono::milliseconds limit) {
    close_fd(in);
    const auto end = Clock::now() + limit;
    collect(limit);
    int raw = 0;
    rusage usage{};
    while (pid > 0 && wait4(pid, &raw, WNOHANG, &usage) == 0) {
        if (Clock::now() >= end) {
            kill(pid, SIGKILL);
            wait4(pid, &raw, 0, &usage);
            result.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid > 0) {
        result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        result.max_rss_kb = usage.ru_maxrss;
    }
    pid = -1;
    collect(std::chrono::milliseconds(0));
    close_fd(out);
    close_fd(err);
}

void Child::stop(int sig, std::chrono::milliseconds limit) {
    if (pid > 0) {
        kill(pid, sig);
    }
    finish(limit);
}

Child::~Child() {
    if (pid > 0) {
        stop(SIGKILL, std::chrono::seconds(5));
    }
    close_fd(in);
    close_fd(out);
    close_fd(err);
}

ChildResult run_child(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input, std::chrono::milliseconds limit) {
    Child child;
    if (child.start(program, args)) {
        child.send(input);
        child.finish(limit);
    }
    return child.result;
}

} // namespace anc::reliability
