// The ALSA device's threads take nothing from the heap, from the open on: not while the stream
// runs, stops and pauses, nor when the sound server dies and comes back (the device lost,
// opened again, running again). This test
// binary defines malloc and its kin (forwarded to glibc's own), so that alsa-lib and the sound
// servers' plugins reach them too, and counts the calls made on the device threads (found by
// their names) while a WaveStream runs on a private sound server (tests/platform/
// with-sound-server or with-pipewire-server). A counted call keeps the address it was made
// from, so that a failure says which library made it.
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/prctl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "audio/wave_stream.h"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);
}

namespace {

std::atomic<bool> counting{false};
std::atomic<long> device_calls{0};
constexpr int SITES = 8;  // the first calls counted,
constexpr int FRAMES = 8; // each with the innermost frames of its stack
void* sites[SITES][FRAMES];

// Whether the calling thread is one of the ALSA device's real-time threads.
bool on_device_thread() {
    char name[16] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    return std::strcmp(name, "alsa capture") == 0 || std::strcmp(name, "alsa playback") == 0;
}

void count() {
    if (counting.load(std::memory_order_relaxed) && on_device_thread()) {
        const long n = device_calls.fetch_add(1);
        if (n < SITES) {
            backtrace(sites[n], FRAMES); // loaded before counting began: it does not allocate
        }
    }
}

} // namespace

extern "C" {
void* malloc(std::size_t size) {
    count();
    return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
    count();
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
    count();
    return __libc_realloc(p, size);
}
void free(void* p) {
    if (p != nullptr) {
        count();
    }
    __libc_free(p);
}
void* memalign(std::size_t alignment, std::size_t size) {
    count();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    return memalign(alignment, size);
}
int posix_memalign(void** p, std::size_t alignment, std::size_t size) {
    count();
    *p = __libc_memalign(alignment, size);
    return *p == nullptr ? ENOMEM : 0;
}
}

namespace anc::wave {
namespace {

using namespace std::chrono_literals;

// Where the first counted calls came from: for each, the functions on its stack, innermost
// first, with their libraries.
std::string counted_sites() {
    std::string text;
    const long n = std::min<long>(device_calls.load(), SITES);
    for (long i = 0; i < n; ++i) {
        for (void* const frame : sites[i]) {
            Dl_info info{};
            if (frame == nullptr || dladdr(frame, &info) == 0) {
                continue;
            }
            text += std::string(" ") + (info.dli_sname != nullptr ? info.dli_sname : "?") + " (" +
                    info.dli_fname + ")";
        }
        text += "\n";
    }
    return text;
}

// The program's loop, answering each capture block with silence, for `time` or until `enough`
// blocks have been taken; the blocks taken.
int run_loop(WaveStream& stream, std::chrono::milliseconds time, int enough = INT_MAX) {
    const auto end = std::chrono::steady_clock::now() + time;
    int blocks = 0;
    while (std::chrono::steady_clock::now() < end && blocks < enough) {
        if (!stream.block_ready()) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        stream.recycle();
        ++blocks;
    }
    return blocks;
}

class AlsaAllocation : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("ANC_SOUND_SERVER") == nullptr) {
            GTEST_SKIP() << "needs a private sound server (tests/platform/with-sound-server or "
                            "with-pipewire-server)";
        }
        device_calls.store(0);
        void* frames[FRAMES];
        backtrace(frames, FRAMES); // loads what it needs now, not while counting
        stream = std::make_unique<WaveStream>();
        stream->open();
        ASSERT_NE(stream->capture_handle, nullptr);
        ASSERT_NE(stream->playback_handle, nullptr);
        stream->prime();
        stream->start();
        // Past the start: the probes heard (2.5 s), capture begun, the blocks flowing. (libpulse
        // gives each thread that calls it a record of its own at its first call, and asks the
        // server for a stream's timing on its first writes: both allocate, at the start.)
        ASSERT_GT(run_loop(*stream, 5000ms), 40);
        counting.store(true);
    }
    // The stop and the pause with which a run ends, counted; then the close, which ends the
    // threads (their own end, in the C++ and C runtimes, frees what they began with), not.
    void TearDown() override {
        if (stream != nullptr) {
            waveInStop(stream->capture_handle); // (answers an error for a null handle)
            waveOutPause(stream->playback_handle);
            std::this_thread::sleep_for(200ms);
        }
        counting.store(false);
        if (stream != nullptr) {
            stream->shutdown();
        }
        EXPECT_EQ(device_calls.load(), 0) << "calls on the device threads, the first from:\n"
                                          << counted_sites();
    }

    std::unique_ptr<WaveStream> stream;
};

TEST_F(AlsaAllocation, NoneOnTheDeviceThreadsWhileTheStreamRuns) {
    EXPECT_GT(run_loop(*stream, 4000ms), 120);
}

// PulseAudio (with-sound-server), which can be killed and started again in the same folder.
TEST_F(AlsaAllocation, NoneOnTheDeviceThreadsWhenTheServerDiesAndComesBack) {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    pid_t server = -1;
    if (dir != nullptr) {
        std::ifstream(std::string(dir) + "/pid") >> server;
    }
    if (server <= 0 || std::getenv("ANC_SERVER_SCRIPT") == nullptr) {
        GTEST_SKIP() << "needs PulseAudio from scripts/sound-server, and ANC_SERVER_SCRIPT";
    }
    ASSERT_EQ(kill(server, SIGTERM), 0);
    run_loop(*stream, 2500ms); // lost: attempts to open the PCM again fail
    const std::string restart =
        std::string(std::getenv("ANC_SERVER_SCRIPT")) + " start '" + dir + "' >/dev/null";
    ASSERT_EQ(std::system(restart.c_str()), 0);
    // Opened again within a second or two, or later on a busy machine. The new streams' first
    // moments are not counted, as the first streams' are not (libpulse asks the server for a
    // new stream's timing on its first writes): three seconds of blocks after they come again
    // (20 s at most); then they run, counted, both: blocks come again.
    counting.store(false);
    run_loop(*stream, 20000ms, 120);
    counting.store(true);
    EXPECT_GT(run_loop(*stream, 3000ms), 80);
}

} // namespace
} // namespace anc::wave
