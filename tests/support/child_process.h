// Runs one of the project's programs as a child process for a test: in a session of its own
// with no controlling terminal (so its keys come from standard input), standard input from a
// pipe the test writes keys into, standard output and standard error collected, and every
// wait bounded: a child still running at its deadline is killed and reported as such.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace anc::reliability {

// What a finished child left: its status and everything it wrote.
struct ChildResult {
    int status = -1;        // exit status, or 128 + the signal that ended it
    bool timed_out = false; // it was still running at the deadline and was killed
    long max_rss_kb = 0;    // its peak resident memory
    std::string out_text;
    std::string err_text;
};

struct Child {
    pid_t pid = -1;
    int in = -1;  // the write end of the child's standard input
    int out = -1; // the read ends of its standard output and standard error
    int err = -1;
    ChildResult result; // complete once finish() has returned

    // Starts program with args, and with env ("NAME=VALUE" each) added to the environment it
    // inherits. Returns false (and starts nothing) when it cannot.
    bool start(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {});
    // Writes bytes to its standard input (nothing when that is closed).
    void send(const std::string& bytes);
    // Reads what is there of its output, for at most wait.
    void collect(std::chrono::milliseconds wait);
    // Closes its standard input and waits for it to end, at most limit, collecting its output.
    void finish(std::chrono::milliseconds limit);
    // Sends sig and waits for it to end, at most limit.
    void stop(int sig, std::chrono::milliseconds limit);
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();
};

// start, send input, close standard input, finish within limit.
ChildResult run_child(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input = "",
                      std::chrono::milliseconds limit = std::chrono::seconds(30));

} // namespace anc::reliability
