// The ALSA device's PCM and its keeper thread: what both directions of the device share (the PCM,
// the header queue, the device thread and its keeper), the hand-over of the PCM between the device
// thread and the keeper, its set-up, the opening of a device, and the bounded requests and close.
// The device's two streams, which run on its thread, are in alsa_device.cpp.
//
// A device thread does not allocate: it only moves frames (wait, read, write, and the avail,
// delay and state queries). Every call that changes a PCM's state allocates inside alsa-lib or
// its plugins, and none can be given memory to use instead: snd_pcm_open reads the
// configuration and loads the plugin; the pulse plugin sends the server a request, allocated,
// for each start, stop and pause, and makes a new stream for each prepare (which recovering
// from an xrun does); close frees it all. So each device has a second thread, its keeper,
// which makes those calls: the device thread hands its PCM over with the job (atomics: the
// pointer published with release; the keeper woken through wake.h, a futex) and runs
// on without one, answering requests, until the keeper hands it back the same way, the job
// done. A lost device's keeper makes the attempts to open it again; when the device thread has
// ended, it closes the PCM. Neither PCM starts by itself (start threshold: the boundary).
#pragma once

#include <alsa/asoundlib.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <new>
#include <semaphore>
#include <thread>

#include "common/constants.h"
#include "platform/pcm_open/pcm_open.h"
#include "platform/wave/header_queue.h"
#include "platform/wave/wake.h"
#include "platform/wave/wave_api.h"

namespace anc::wave::alsa {

constexpr snd_pcm_uframes_t PERIOD_FRAMES = BLOCK_FRAMES;
constexpr snd_pcm_uframes_t CAPTURE_BUFFER_FRAMES = 8 * PERIOD_FRAMES; // 200 ms of slack
// 200 ms ahead: PipeWire in quanta of 8192 frames at 48 kHz (1365 at 8 kHz) underran a buffer
// of 100 ms at every quantum.
constexpr snd_pcm_uframes_t PLAYBACK_BUFFER_FRAMES = 8 * PERIOD_FRAMES;
// A sound server whose period is longer still underruns it at every period: each underrun
// doubles the buffer asked for, up to 400 ms (the program's ring of blocks is a second, and the
// loop keeper listens for a loop latency of up to 400 ms).
constexpr snd_pcm_uframes_t PLAYBACK_BUFFER_MAX = 16 * PERIOD_FRAMES;
constexpr int MAX_CHANNELS = 2;
constexpr int WAIT_MS = 50; // longest a device thread waits before looking at its requests
constexpr auto IDLE_NAP = std::chrono::milliseconds(1); // playback, no block queued: looks again
constexpr auto ACK_LIMIT = std::chrono::seconds(2);    // longest stop or pause waits for the thread
constexpr auto CLOSE_LIMIT = std::chrono::seconds(3);  // longest close waits for the thread
constexpr auto REOPEN_EVERY = std::chrono::seconds(1); // a lost device tries its PCM again
// A PCM whose errors keep coming back however often they are recovered (PipeWire's plugin,
// its server restarted, answered every call with an xrun: tens of thousands in seconds) is
// lost as one that fails: more than STORM_ERRORS recoveries within STORM_WINDOW.
constexpr unsigned STORM_ERRORS = 20;
constexpr auto STORM_WINDOW = std::chrono::seconds(1);

// Now on CLOCK_MONOTONIC, in nanoseconds.
long long monotonic_ns();

// What a device thread hands its PCM to the keeper for.
enum class Job {
    PREPARE, // a fresh start from an empty buffer: drop, prepare
    START,
    STOP,    // drop
    HALT,    // playback: pause, or drop
    RECOVER, // from the error handed with it
};
// Aligned to its size, so that every compiler makes its atomic one lock-free word (clang calls
// libatomic for an atomic of a struct aligned less than its size).
struct alignas(8) Handover {
    Job job = Job::START;
    int error = 0; // RECOVER: the negative ALSA error (an xrun, a suspend, a failure)
};
static_assert(std::atomic<Handover>::is_always_lock_free, "handed over by the device thread");

// What both directions share: the PCM, the queue, the thread, its keeper and their counters.
struct AlsaDevice {
    snd_pcm_t* pcm = nullptr; // the device thread's; null while its keeper has it
    snd_pcm_stream_t stream = SND_PCM_STREAM_CAPTURE;
    WAVEFORMATEX format{};
    unsigned channels = 0;
    snd_pcm_uframes_t buffer_request = 0; // asked for at open (and at a reopen); the keeper's
    snd_pcm_uframes_t buffer_frames = 0;  // as the PCM was set up (by the keeper, at a reopen
                                          // or after an underrun)
    HeaderQueue queue;
    std::thread thread;
    std::atomic<bool> quit{false};
    std::atomic<bool> finished{false};       // the thread has left its loop, done with `pcm`
    std::atomic<bool> active_request{false}; // capture: started; playback: not paused
    std::atomic<bool> active{false};         // the thread's answer to active_request
    // The device thread sleeps, idle or without a PCM, until a request, the keeper's hand-back
    // or the close moves this; the program's thread waits (bounded) for an answer that changed
    // `active`, or for the keeper's end, through `answered`.
    Wake device_wake;
    std::counting_semaphore<> answered{0};
    std::atomic<unsigned> xruns{0};
    std::atomic<unsigned long long> dropped_frames{0}; // captured with no block queued
    std::atomic<unsigned long long> silent_frames{0};  // played while no block was queued
    // The keeper (see the top of alsa_pcm.h), and what passes between it and the device thread.
    std::thread keeper;
    std::atomic<snd_pcm_t*> handed{nullptr};   // to the keeper
    std::atomic<Handover> handover{};          // with it: what for
    std::atomic<snd_pcm_t*> returned{nullptr}; // back to the device thread, working
    std::atomic<bool> returned_new{false};     // with it: opened anew, the stream begins again
    Wake keeper_wake;                          // at each hand-over and at the device thread's end
    std::atomic<bool> keeper_finished{false};
    std::atomic<bool> lost{false}; // the keeper has closed the PCM and opens it again
    // The PCM failing for good: the keeper's own state, and what it counts.
    std::chrono::steady_clock::time_point lost_at{};
    std::chrono::steady_clock::time_point storm_from{}; // the keeper's count of recent
    unsigned storm_errors = 0;                          // recoveries, since storm_from
    std::chrono::steady_clock::time_point last_attempt{};
    std::atomic<unsigned long long> undelivered_frames{0}; // time lost, in frames
    std::atomic<unsigned> reopen_attempts{0};
    std::atomic<unsigned> reopened{0};
    // When frames last went through the PCM (CLOCK_MONOTONIC, ns; 0 before the first): what a
    // thread stuck in a call into ALSA did not deliver is counted from there at close.
    std::atomic<long long> moved_ns{0};
};

enum class Adopted { NONE, SAME, NEW };

// Device thread: hands its PCM to the keeper for a job, or to recover from an error (an xrun
// or a suspend, counted). The thread has no PCM until adopt() takes one back.
void hand_over(AlsaDevice& device, Handover handover);

// Device thread, without a PCM: takes the one the keeper handed back (the same one with its job
// done, or a new one), if any. Meanwhile requests are answered at once (there is nothing to
// start or stop), and the thread sleeps until the hand-back, a request or the close wakes it.
Adopted adopt(AlsaDevice& device);

// Device thread: its answer to the requests, `active`; a change wakes request().
void answer(AlsaDevice& device, bool active);

// Device thread, with nothing to do until a request, the keeper's hand-back or the close:
// sleeps until one comes, unless one has since it read `seen` (wake_seen of device_wake, read
// before it looked at the requests and the hand-back).
void idle(AlsaDevice& device, std::uint32_t seen);

// Wakes the keeper: a PCM handed over, or the device thread ended.
void wake_keeper(AlsaDevice& device);

// The keeper's thread (see the top of this file).
void keep(AlsaDevice& device);

// Keeper: pauses a running playback PCM, or drops it.
void halt_playback(snd_pcm_t* pcm);

// Sets the PCM up for the format, in periods of one block; 0 or a negative ALSA error.
// buffer_frames asks for a buffer size and gets the one set up.
int configure(snd_pcm_t* pcm, const WAVEFORMATEX& format, snd_pcm_uframes_t& buffer_frames);

// ALSA's own messages, which would go to standard error: none.
void silent_alsa_error(const char*, int, const char*, int, const char*, ...);

// Asks the thread to start or stop, and waits (bounded) until it has.
void request(AlsaDevice& device, bool active);

// Ends the thread and then its keeper, which closes the PCM. Threads that have not ended within
// CLOSE_LIMIT are stuck in a call into ALSA or a plugin (the pulse plugin waits without a
// timeout for a sound server that has stopped answering): they are left behind, detached, with
// their PCM and their device, and false is returned, so that a close never hangs the program.
// Once such a call returns, the device thread sees quit and ends without touching a block.
bool close_device(AlsaDevice& device, const char* name);

// Opens the default PCM for one direction into a new device of type Device, or answers why not.
// `set_up` gets the device before its thread starts.
template <class Device, class SetUp, class Loop>
MMRESULT open_device(Device** handle, UINT device_id, const WAVEFORMATEX* format, DWORD open_flags,
                     snd_pcm_stream_t stream, WORD channels, snd_pcm_uframes_t buffer_frames,
                     bool active_at_open, SetUp set_up, Loop loop) {
    const MMRESULT checked = check_open(handle, device_id, format, open_flags, channels);
    if (checked != MMSYSERR_NOERROR) {
        return checked;
    }
    snd_lib_error_set_handler(silent_alsa_error);
    snd_pcm_t* pcm = nullptr;
    const snd_pcm_uframes_t buffer_request = buffer_frames;
    // The set-up may finish after a late open was given up: it keeps its own copies.
    auto granted = std::make_shared<snd_pcm_uframes_t>(buffer_frames);
    auto configured = std::make_shared<int>(0);
    const int opened =
        pcm_open::open_default(&pcm, stream, SND_PCM_NONBLOCK,
                               [granted, configured, wanted = *format](snd_pcm_t* opening) {
                                   return *configured = configure(opening, wanted, *granted);
                               });
    if (opened == -ETIMEDOUT) {
        std::fprintf(stderr, "alsa %s: the sound system did not answer within %lld s: not opened\n",
                     stream == SND_PCM_STREAM_CAPTURE ? "capture" : "playback",
                     static_cast<long long>(pcm_open::OPEN_LIMIT.count()));
        return MMSYSERR_ERROR;
    }
    if (opened < 0) {
        return *configured < 0 ? WAVERR_BADFORMAT : MMSYSERR_BADDEVICEID;
    }
    buffer_frames = *granted;
    Device* device = new (std::nothrow) Device;
    if (device == nullptr) {
        snd_pcm_close(pcm);
        return MMSYSERR_ERROR;
    }
    device->pcm = pcm;
    device->stream = stream;
    device->format = *format;
    device->channels = format->nChannels;
    device->buffer_request = buffer_request;
    device->buffer_frames = buffer_frames;
    // Playback runs from the open on: a pause then waits until the thread has seen it, and no
    // block written after the pause has returned is played.
    device->active_request.store(active_at_open, std::memory_order_relaxed);
    device->active.store(active_at_open, std::memory_order_relaxed);
    set_up(*device);
    // Named, so that a look at the process's threads (top -H, a debugger) tells them apart.
    device->thread = std::thread([device, loop] {
        pthread_setname_np(pthread_self(), device->stream == SND_PCM_STREAM_CAPTURE
                                               ? "alsa capture"
                                               : "alsa playback");
        loop(*device);
        device->finished.store(true, std::memory_order_release);
        wake_keeper(*device); // which closes the PCM
    });
    device->keeper = std::thread([device] {
        pthread_setname_np(pthread_self(), "alsa keeper");
        keep(*device);
    });
    *handle = device;
    return MMSYSERR_NOERROR;
}

} // namespace anc::wave::alsa
