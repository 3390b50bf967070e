// The output folder: files staged in a private folder made by mkdtemp inside it, created with
// O_EXCL | O_NOFOLLOW, and renamed into place together under a lock on the folder.
#include "io/output_folder.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace anc::room {

namespace {

std::string reason(int error) {
    return std::strerror(error);
}

// The paths a signal handler removes: fixed storage, filled before they are armed.
constexpr int FATAL_SIGNALS[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
constexpr int SIGNAL_COUNT = sizeof FATAL_SIGNALS / sizeof FATAL_SIGNALS[0];
constexpr int MAX_STAGED = 16;

struct SignalCleanup {
    char stage[PATH_MAX];
    char files[MAX_STAGED][PATH_MAX];
    std::atomic<int> count{0};      // files[0 .. count - 1] are complete paths
    std::atomic<bool> armed{false}; // stage is a folder to remove
    bool installed = false;
    struct sigaction previous[SIGNAL_COUNT];
} cleanup;

bool copy_path(char (&to)[PATH_MAX], const std::string& from) {
    if (from.size() >= PATH_MAX) {
        return false;
    }
    std::memcpy(to, from.c_str(), from.size() + 1);
    return true;
}

// Runs the handler that was in place before, then: when that leaves the signal to end the
// process (the default action, pending), removes the staged files first; when it handled the
// signal and the process goes on, leaves everything as it is.
extern "C" void remove_and_pass_on(int signal_number, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    int index = 0;
    while (FATAL_SIGNALS[index] != signal_number) {
        ++index;
    }
    const struct sigaction& previous = cleanup.previous[index];
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        previous.sa_sigaction(signal_number, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal_number);
    } else {
        raise(signal_number); // blocked while this runs: pending
    }
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, signal_number) == 1) {
        if (cleanup.armed.load(std::memory_order_acquire)) {
            const int count = cleanup.count.load(std::memory_order_acquire);
            for (int i = 0; i < count; ++i) {
                unlink(cleanup.files[i]);
            }
            rmdir(cleanup.stage);
        }
        // The pending signal is delivered on return, with the default action.
        struct sigaction fallback = {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(signal_number, &fallback, nullptr);
    }
    errno = saved_errno;
}

void install_signal_cleanup() {
    if (cleanup.installed) {
        return;
    }
    cleanup.installed = true;
    for (int i = 0; i < SIGNAL_COUNT; ++i) {
        sigaction(FATAL_SIGNALS[i], nullptr, &cleanup.previous[i]);
        if (cleanup.previous[i].sa_handler == SIG_IGN) {
            continue; // ignored by whoever started us: the process does not end by it
        }
        struct sigaction action = {};
        action.sa_sigaction = remove_and_pass_on;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO;
        sigaction(FATAL_SIGNALS[i], &action, nullptr);
    }
}

bool is_signal_stage(const std::string& stage) {
    return cleanup.armed.load(std::memory_order_acquire) && stage == cleanup.stage;
}

void disarm(const std::string& stage) {
    if (is_signal_stage(stage)) {
        cleanup.armed.store(false, std::memory_order_release);
        cleanup.count.store(0, std::memory_order_release);
    }
}

// Makes a file about to be made in the private folder known to the signal handlers.
void track(const std::string& stage, const std::string& path) {
    if (!is_signal_stage(stage)) {
        return;
    }
    const int count = cleanup.count.load(std::memory_order_relaxed);
    if (count < MAX_STAGED && copy_path(cleanup.files[count], path)) {
        cleanup.count.store(count + 1, std::memory_order_release);
    }
}

// Closes a descriptor on every path out of a scope.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

} // namespace

std::string make_output_dir(const std::string& dir) {
    if (dir.empty()) {
        return "the folder name is empty";
    }
    std::error_code code;
    const std::filesystem::file_status status = std::filesystem::status(dir, code);
    if (std::filesystem::exists(status)) {
        return std::filesystem::is_directory(status) ? "" : dir + ": exists and is not a folder";
    }
    std::filesystem::create_directories(dir, code);
    if (code) {
        return dir + ": cannot be created (" + reason(code.value()) + ")";
    }
    return "";
}

std::string OutputFolder::begin(const std::string& output_dir, bool remove_on_signals) {
    discard();
    dir = output_dir;
    std::string error = make_output_dir(dir);
    if (!error.empty()) {
        return error;
    }
    std::string pattern = dir + "/.anc-output-XXXXXX";
    if (remove_on_signals && pattern.size() >= PATH_MAX) {
        return dir + ": the name is too long";
    }
    // With the signals held back until the handlers know the folder, it never outlives a
    // fatal signal.
    sigset_t fatal, before;
    sigemptyset(&fatal);
    for (const int signal_number : FATAL_SIGNALS) {
        sigaddset(&fatal, signal_number);
    }
    if (remove_on_signals) {
        pthread_sigmask(SIG_BLOCK, &fatal, &before);
    }
    if (mkdtemp(pattern.data()) == nullptr) {
        error = dir + ": cannot write files there (" + reason(errno) + ")";
    } else {
        stage = pattern;
        if (remove_on_signals) {
            copy_path(cleanup.stage, stage);
            cleanup.count.store(0, std::memory_order_release);
            cleanup.armed.store(true, std::memory_order_release);
            install_signal_cleanup();
        }
    }
    if (remove_on_signals) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    return error;
}

std::string OutputFolder::staged(const std::string& name) const {
    return stage + "/" + name;
}

int OutputFolder::create(const std::string& name, std::string& error) {
    const std::string path = staged(name);
    if (stage.empty()) {
        error = path + ": the output folder was not made";
        return -1;
    }
    track(stage, path); // known to the signal handlers before it exists
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = shown(name) + ": cannot be written (" + reason(errno) + ")";
        return -1;
    }
    names.push_back(name);
    return fd;
}

std::string OutputFolder::write(const std::string& name, const std::string& bytes) {
    std::string error;
    Descriptor file{create(name, error)};
    if (file.fd < 0) {
        return error;
    }
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t wrote = ::write(file.fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return shown(name) + ": write failed (" + reason(wrote < 0 ? errno : ENOSPC) + ")";
        }
        done += static_cast<std::size_t>(wrote);
    }
    if (fsync(file.fd) != 0) {
        return shown(name) + ": write failed (" + reason(errno) + ")";
    }
    const int fd = file.fd;
    file.fd = -1;
    if (close(fd) != 0) {
        return shown(name) + ": write failed (" + reason(errno) + ")";
    }
    return "";
}

std::string OutputFolder::commit() {
    if (stage.empty()) {
        return dir + ": nothing to commit";
    }
    Descriptor folder{open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder.fd < 0 || flock(folder.fd, LOCK_EX) != 0) {
        const std::string error = dir + ": cannot be locked (" + reason(errno) + ")";
        discard();
        return error;
    }
    // The earlier files are kept as links in the private folder until every rename is done.
    std::vector<bool> had_earlier(names.size(), false);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string target = dir + "/" + names[i];
        struct stat info;
        if (lstat(target.c_str(), &info) != 0) {
            continue;
        }
        const std::string earlier = staged(names[i]) + ".earlier";
        track(stage, earlier);
        had_earlier[i] = link(target.c_str(), earlier.c_str()) == 0;
    }
    std::string error;
    std::size_t moved = 0;
    for (; moved < names.size(); ++moved) {
        const std::string target = dir + "/" + names[moved];
        if (std::rename(staged(names[moved]).c_str(), target.c_str()) != 0) {
            error = target + ": cannot be moved into place (" + reason(errno) + ")";
            break;
        }
    }
    if (!error.empty()) {
        for (std::size_t i = 0; i < moved; ++i) {
            const std::string target = dir + "/" + names[i];
            if (had_earlier[i]) {
                std::rename((staged(names[i]) + ".earlier").c_str(), target.c_str());
            } else {
                unlink(target.c_str());
            }
        }
    }
    const std::size_t made = names.size();
    for (std::size_t i = 0; i < made; ++i) {
        if (had_earlier[i]) {
            names.push_back(names[i] + ".earlier"); // removed with the private folder
        }
    }
    fsync(folder.fd);
    discard();
    return error;
}

void OutputFolder::discard() {
    if (stage.empty()) {
        return;
    }
    disarm(stage);
    for (const std::string& name : names) {
        unlink(staged(name).c_str());
    }
    rmdir(stage.c_str());
    stage.clear();
    names.clear();
}

} // namespace anc::room
