// The ALSA wave device: WAVE_MAPPER is ALSA's "default" PCM (which reaches PulseAudio or
// PipeWire where one runs), S16_LE at the format's rate and channel count, in periods of one
// block (200 frames).
//
// Each opened device has one thread, started at open and joined at close (or, when a call into
// ALSA never returns, left behind after a bounded wait), which makes every ALSA call on its PCM;
// the program's thread only queues headers and flips atomic requests. Capture: once started, each
// period read goes into the head queued block, in the order added; a full block is handed back with
// dwFlags 3 (release store); with no block queued the samples are dropped. Playback: queued blocks
// are written back to back; the first write starts the stream; when the queue runs dry the stream
// is kept going with silence and the next block written joins it as soon as it arrives. The PCMs
// are non-blocking and every wait has a timeout, so stop, pause and close never hang. Xruns are
// recovered and counted; a device whose PCM fails for good (its sound server gone) is lost: the
// PCM is opened again every second, and the attempts and the frames not delivered meanwhile are
// counted. With ANC_ALSA_STATS set in the environment the counts are printed to standard error
// when a device is closed.
//
// A device thread does not allocate: it only moves frames (wait, read, write, and the avail,
// delay and state queries). Every call that changes a PCM's state allocates inside alsa-lib or
// its plugins, and none can be given memory to use instead: snd_pcm_open reads the
// configuration and loads the plugin; the pulse plugin sends the server a request, allocated,
// for each start, stop and pause, and makes a new stream for each prepare (which recovering
// from an xrun does); close frees it all. So each device has a second thread, its keeper,
// which makes those calls: the device thread hands its PCM over with the job (atomics: the
// pointer published with release; the keeper woken through a futex, atomic notify) and runs
// on without one, answering requests, until the keeper hands it back the same way, the job
// done. A lost device's keeper makes the attempts to open it again; when the device thread has
// ended, it closes the PCM. Neither PCM starts by itself (start threshold: the boundary).
//
// The loop kept whole (unless ANC_ALSA_ALIGN=0). What the program computes from capture frame c
// sounds at playback frame 8000 + c (its rings), and a sound server adds its own latency: heard
// back at capture frame c + D, D seldom a multiple of the 160 frames in which every tone of the
// program (a multiple of 50 Hz) has a whole number of periods, so each tone comes back with a
// phase of its own, and the LMS filter only converges near 0 or 180 degrees. So, when a
// playback device is opened while a capture device is open, the capture PCM runs from its open
// on, and the first block written starts the playback stream with the loop keeper's first part
// (keeper/loop_start.h): 100 ms of silence, a short, quiet probe on the right channel (a
// maximum-length sequence), 500 ms of silence and, unless ANC_ALSA_EQ=0, 1.2 s of a quiet
// multisine of every tone; then the blocks, back to back. A listener thread decides from what
// the capture recorded: the offset L between playback and capture frames (a frame played at p is
// heard at p + L), and so the capture frame s at which the first block is heard, and the
// equalizer, from the loop's response at every tone. Capture hands out its first block from s on
// (or from waveInStart, if that is later; the frames read meanwhile come from the recording),
// through the equalizer, so that, with the first block at playback frame q, the loop is
// D = 8000 + q + L - s = 8000, every tone at one gain and phase 0; when capture begins later,
// the stream is padded with silence (fewer than 160 frames) before the next block to make D a
// multiple of 160. When the probe is not heard clearly, the stream runs unaligned; when the
// multisine is not, without the equalizer. Both threads also sample ALSA's delay report as the
// probe ends; the statistics compare the offset it gives with the measured one.
#include <alsa/asoundlib.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "common/constants.h"
#include "keeper/loop_start.h"
#include "platform/wave/header_queue.h"
#include "platform/wave/kept_stream.h"

namespace anc::wave {

namespace {

constexpr snd_pcm_uframes_t PERIOD_FRAMES = BLOCK_FRAMES;
constexpr snd_pcm_uframes_t CAPTURE_BUFFER_FRAMES = 8 * PERIOD_FRAMES;  // 200 ms of slack
constexpr snd_pcm_uframes_t PLAYBACK_BUFFER_FRAMES = 4 * PERIOD_FRAMES; // 100 ms ahead
constexpr int MAX_CHANNELS = 2;
constexpr int WAIT_MS = 50; // longest a device thread waits before looking at its requests
constexpr auto IDLE_NAP = std::chrono::milliseconds(1);
constexpr auto ACK_LIMIT = std::chrono::seconds(2);    // longest stop or pause waits for the thread
constexpr auto CLOSE_LIMIT = std::chrono::seconds(3);  // longest close waits for the thread
constexpr auto REOPEN_EVERY = std::chrono::seconds(1); // a lost device tries its PCM again

bool alignment_on() {
    return !switched_off(std::getenv("ANC_ALSA_ALIGN"));
}

// The equalizer (with the alignment only): ANC_ALSA_EQ=0 turns it off.
bool equalizer_on() {
    return alignment_on() && !switched_off(std::getenv("ANC_ALSA_EQ"));
}

// One reading of ALSA's delay report: the frames through the PCM so far, the delay it reported
// then, and when (CLOCK_MONOTONIC, ns). Written once by the device thread, then published.
struct DelayReport {
    std::atomic<bool> taken{false};
    long long frames = 0;
    long delay = 0;
    long long ns = 0;
};

long long monotonic_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

void take_report(DelayReport& report, snd_pcm_t* pcm, long long frames) {
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_delay(pcm, &delay) < 0) {
        return;
    }
    report.frames = frames;
    report.delay = static_cast<long>(delay);
    report.ns = monotonic_ns();
    report.taken.store(true, std::memory_order_release);
}

} // namespace

// What both directions share: the PCM, the queue, the thread, its keeper and their counters.
struct AlsaDevice {
    snd_pcm_t* pcm = nullptr; // the device thread's; null while its keeper has it
    snd_pcm_stream_t stream = SND_PCM_STREAM_CAPTURE;
    WAVEFORMATEX format{};
    unsigned channels = 0;
    snd_pcm_uframes_t buffer_request = 0; // asked for at open (and at a reopen)
    snd_pcm_uframes_t buffer_frames = 0;  // as the PCM was set up (by the keeper, at a reopen)
    HeaderQueue queue;
    std::thread thread;
    std::atomic<bool> quit{false};
    std::atomic<bool> finished{false};       // the thread has left its loop, done with `pcm`
    std::atomic<bool> active_request{false}; // capture: started; playback: not paused
    std::atomic<bool> active{false};         // the thread's answer to active_request
    std::atomic<unsigned> xruns{0};
    std::atomic<unsigned long long> dropped_frames{0}; // captured with no block queued
    std::atomic<unsigned long long> silent_frames{0};  // played while no block was queued
    // The keeper (see the top of the file), and what passes between it and the device thread.
    std::thread keeper;
    std::atomic<snd_pcm_t*> handed{nullptr};   // to the keeper
    std::atomic<int> handed_job{0};            // with it: a JOB_, or the error to recover from
    std::atomic<snd_pcm_t*> returned{nullptr}; // back to the device thread, working
    std::atomic<bool> returned_new{false};     // with it: opened anew, the stream begins again
    std::atomic<unsigned> keeper_signal{0};    // bumped (and notified) at each hand-over and at
                                               // the device thread's end
    std::atomic<bool> keeper_finished{false};
    std::atomic<bool> lost{false}; // the keeper has closed the PCM and opens it again
    // The PCM failing for good: the keeper's own state, and what it counts.
    std::chrono::steady_clock::time_point lost_at{};
    std::chrono::steady_clock::time_point last_attempt{};
    std::atomic<unsigned long long> undelivered_frames{0}; // time lost, in frames
    std::atomic<unsigned> reopen_attempts{0};
    std::atomic<unsigned> reopened{0};
    // When frames last went through the PCM (CLOCK_MONOTONIC, ns; 0 before the first): what a
    // thread stuck in a call into ALSA did not deliver is counted from there at close.
    std::atomic<long long> moved_ns{0};
};

struct WaveInDevice : AlsaDevice {
    CaptureKeeping keeping;              // its clock null: capture runs from waveInStart only
    std::shared_ptr<DelayReport> report; // with a clock: ALSA's delay as the probe ends
};

struct WaveOutDevice : AlsaDevice {
    PlaybackKeeping keeping;
    std::shared_ptr<DelayReport> capture_report; // the capture's, kept on
    DelayReport report;
};

namespace {

void silent_alsa_error(const char*, int, const char*, int, const char*, ...) {}

int configure(snd_pcm_t* pcm, const WAVEFORMATEX& format, snd_pcm_uframes_t& buffer_frames);
void halt_playback(snd_pcm_t* pcm);

// What a device thread hands its keeper for (a negative ALSA error: to recover from it).
constexpr int JOB_PREPARE = 1; // a fresh start from an empty buffer: drop, prepare
constexpr int JOB_START = 2;
constexpr int JOB_STOP = 3; // drop
constexpr int JOB_HALT = 4; // playback: pause, or drop
// Counts the time a lost device has been lost, in frames, up to now.
void count_undelivered(AlsaDevice& device) {
    const auto now = std::chrono::steady_clock::now();
    const auto lost_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - device.lost_at).count();
    device.undelivered_frames.fetch_add(static_cast<unsigned long long>(lost_ms) *
                                            device.format.nSamplesPerSec / 1000,
                                        std::memory_order_relaxed);
    device.lost_at = now;
}

void wake_keeper(AlsaDevice& device) {
    device.keeper_signal.fetch_add(1, std::memory_order_release);
    device.keeper_signal.notify_one();
}

// Device thread: hands its PCM to the keeper for a job, or to recover from an error (an xrun
// or a suspend, counted). The thread has no PCM until adopt() takes one back.
void hand_over(AlsaDevice& device, int job) {
    if (job == -EPIPE || job == -ESTRPIPE) {
        device.xruns.fetch_add(1, std::memory_order_relaxed);
    }
    device.handed_job.store(job, std::memory_order_relaxed);
    device.handed.store(device.pcm, std::memory_order_release);
    device.pcm = nullptr;
    wake_keeper(device);
}

enum class Adopted { NONE, SAME, NEW };

// Device thread, without a PCM: takes the one the keeper handed back (the same one with its job
// done, or a new one), if any. Meanwhile requests are answered at once (there is nothing to
// start or stop), and the thread naps, longer while the device is lost.
Adopted adopt(AlsaDevice& device) {
    device.active.store(device.active_request.load(std::memory_order_acquire),
                        std::memory_order_release);
    snd_pcm_t* const pcm = device.returned.exchange(nullptr, std::memory_order_acquire);
    if (pcm == nullptr) {
        std::this_thread::sleep_for(device.lost.load(std::memory_order_relaxed)
                                        ? std::chrono::milliseconds(WAIT_MS)
                                        : IDLE_NAP);
        return Adopted::NONE;
    }
    device.pcm = pcm;
    return device.returned_new.load(std::memory_order_relaxed) ? Adopted::NEW : Adopted::SAME;
}

// Keeper: a PCM for the device thread to take.
void give_back(AlsaDevice& device, snd_pcm_t* pcm, bool opened_anew) {
    device.returned_new.store(opened_anew, std::memory_order_relaxed);
    device.returned.store(pcm, std::memory_order_release);
}

// Keeper: a lost device opens its PCM again, at most once every REOPEN_EVERY; the new PCM, or
// null. Between attempts it naps, so that a dead device does not spin it.
snd_pcm_t* reopen(AlsaDevice& device) {
    const auto now = std::chrono::steady_clock::now();
    if (now - device.last_attempt < REOPEN_EVERY) {
        std::this_thread::sleep_for(std::chrono::milliseconds(WAIT_MS));
        return nullptr;
    }
    device.last_attempt = now;
    device.reopen_attempts.fetch_add(1, std::memory_order_relaxed);
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, "default", device.stream, SND_PCM_NONBLOCK) < 0) {
        return nullptr;
    }
    snd_pcm_uframes_t buffer = device.buffer_request;
    if (configure(pcm, device.format, buffer) < 0) {
        snd_pcm_close(pcm);
        return nullptr;
    }
    device.buffer_frames = buffer;
    if (device.stream == SND_PCM_STREAM_PLAYBACK) {
        // A new stream's first write is made here too, and then its start: libpulse asks the
        // server for the stream's timing on its first write, an allocated request. So a stream
        // opened again begins with a period of silence.
        static const std::int16_t silence[PERIOD_FRAMES * MAX_CHANNELS] = {};
        snd_pcm_writei(pcm, silence, PERIOD_FRAMES);
        snd_pcm_start(pcm);
    }
    return pcm;
}

// Keeper: does a job; 0, or an error that cannot be recovered.
int do_job(snd_pcm_t* pcm, int job) {
    switch (job) {
    case JOB_PREPARE:
        snd_pcm_drop(pcm);
        return snd_pcm_prepare(pcm);
    case JOB_START: {
        const int err = snd_pcm_start(pcm);
        return err < 0 ? snd_pcm_recover(pcm, err, 1) : 0; // recovered: started again later
    }
    case JOB_STOP:
        snd_pcm_drop(pcm);
        return 0;
    case JOB_HALT:
        halt_playback(pcm);
        return 0;
    default:
        return snd_pcm_recover(pcm, job, 1);
    }
}

// Keeper: what the device thread handed over, the job done, handed back. A failure that cannot
// be recovered loses the device: its PCM is closed, and opened again until that works or the
// device is closed.
void service(AlsaDevice& device, snd_pcm_t* pcm, int job) {
    if (do_job(pcm, job) >= 0) {
        give_back(device, pcm, false);
        return;
    }
    snd_pcm_close(pcm);
    device.lost_at = std::chrono::steady_clock::now();
    device.last_attempt = device.lost_at;
    device.lost.store(true, std::memory_order_relaxed);
    while (!device.quit.load(std::memory_order_acquire)) {
        if (snd_pcm_t* fresh = reopen(device)) {
            count_undelivered(device);
            device.lost.store(false, std::memory_order_relaxed);
            device.reopened.fetch_add(1, std::memory_order_relaxed);
            give_back(device, fresh, true);
            return;
        }
    }
}

// The keeper's thread: serves the device thread until it has ended, then closes its PCM (and
// one handed back too late to be taken). With a sound server that stopped answering, these calls
// wait for it, and close_device waits for this thread only so long.
void keep(AlsaDevice& device) {
    while (true) {
        const unsigned seen = device.keeper_signal.load(std::memory_order_acquire);
        if (snd_pcm_t* pcm = device.handed.exchange(nullptr, std::memory_order_acquire)) {
            service(device, pcm, device.handed_job.load(std::memory_order_relaxed));
            continue;
        }
        if (device.finished.load(std::memory_order_acquire)) {
            break;
        }
        device.keeper_signal.wait(seen, std::memory_order_acquire);
    }
    for (snd_pcm_t* pcm : {device.pcm, device.returned.exchange(nullptr)}) {
        if (pcm != nullptr) {
            snd_pcm_drop(pcm);
            snd_pcm_close(pcm);
        }
    }
    if (device.lost.load(std::memory_order_relaxed)) {
        count_undelivered(device);
    }
    device.keeper_finished.store(true, std::memory_order_release);
}

// Capture. Without a clock the PCM runs from waveInStart on. With one it runs from the open on
// (for the probe), and the blocks begin where the PCM stood at waveInStart (the frames it held
// then are from before, and are passed over), or, with a probe to be played, once its echo is
// over, whichever comes later. A stop ends the clock's part: a later start begins from an empty
// buffer, as without one.
void capture_loop(WaveInDevice& device) {
    std::int16_t period[CAPTURE_BUFFER_FRAMES * MAX_CHANNELS];
    CaptureClock* clock = device.keeping.clock.get();
    long long natural_start = 0; // with a clock: where the PCM stood at waveInStart
    bool started = false;        // capture was asked for and has begun
    bool running = false;        // the PCM runs (false again after an xrun until restarted)
    int job = 0;                 // what the keeper last had the PCM for
    bool prepared = false;       // prepared afresh, ready for a start from an empty buffer
    while (!device.quit.load(std::memory_order_acquire)) {
        if (device.pcm == nullptr) {
            const Adopted adopted = adopt(device);
            if (adopted == Adopted::NONE) {
                continue;
            }
            running = false; // started or not: its state tells
            prepared = (prepared || job == JOB_PREPARE) && adopted == Adopted::SAME;
            if (adopted == Adopted::NEW) {
                clock = nullptr; // the positions before the loss mean nothing now
            }
        }
        const bool asked = device.active_request.load(std::memory_order_acquire);
        if (!asked && (started || clock == nullptr)) {
            if (started) {
                started = false;
                running = false;
                clock = nullptr;
                hand_over(device, job = JOB_STOP); // answered while the keeper has the PCM
                continue;
            }
            device.active.store(false, std::memory_order_release);
            std::this_thread::sleep_for(IDLE_NAP);
            continue;
        }
        if (asked && !started && clock == nullptr && !prepared) {
            // What a sound server captured between the open and now is not this capture's:
            // begin from an empty buffer.
            hand_over(device, job = JOB_PREPARE);
            continue;
        }
        if (!running) {
            if (snd_pcm_state(device.pcm) != SND_PCM_STATE_RUNNING) {
                hand_over(device, job = JOB_START);
                continue;
            }
            running = true;
        }
        if (asked && !started) {
            if (clock != nullptr) {
                const snd_pcm_sframes_t held = snd_pcm_avail_update(device.pcm);
                natural_start = clock->read.load(std::memory_order_relaxed) +
                                std::max<snd_pcm_sframes_t>(held, 0);
                clock->asked.store(true, std::memory_order_release);
            }
            started = true;
            prepared = false;
            device.active.store(true, std::memory_order_release);
        }
        if (clock != nullptr && started && clock->start.load(std::memory_order_relaxed) < 0) {
            device.dropped_frames.fetch_add(
                begin_blocks(device.keeping, device.queue, device.channels, natural_start),
                std::memory_order_relaxed);
        }
        const int ready = snd_pcm_wait(device.pcm, WAIT_MS);
        if (ready < 0) {
            hand_over(device, job = ready);
            continue;
        }
        if (ready == 0) {
            continue;
        }
        // All there is, at least a period: the pulse plugin keeps the server's block it has
        // read part of until a later read finishes it, and libpulse, freeing a stream's shared
        // memory when the server is gone, waits for that block while it holds the lock the
        // reading thread waits for, for ever. Whole reads leave no block part-read.
        const snd_pcm_sframes_t avail = snd_pcm_avail_update(device.pcm);
        const snd_pcm_uframes_t want =
            std::clamp<snd_pcm_uframes_t>(avail > 0 ? static_cast<snd_pcm_uframes_t>(avail) : 0,
                                          PERIOD_FRAMES, CAPTURE_BUFFER_FRAMES);
        const snd_pcm_sframes_t got = snd_pcm_readi(device.pcm, period, want);
        if (got == -EAGAIN) {
            continue;
        }
        if (got < 0) {
            hand_over(device, job = static_cast<int>(got));
            continue;
        }
        if (device.quit.load(std::memory_order_acquire)) {
            break; // a read that returned after a close gave up waiting: the blocks are gone
        }
        long skip = 0; // frames from before the start
        if (clock != nullptr) {
            skip = frames_read(*clock, period, static_cast<long>(got), device.channels, started);
            const long long at = clock->read.load(std::memory_order_relaxed);
            const long long from = clock->record_from.load(std::memory_order_relaxed);
            if (from >= 0 && !device.report->taken.load(std::memory_order_relaxed) &&
                at >= from + keeper::SEQUENCE_AT + keeper::SEQUENCE_FRAMES) {
                take_report(*device.report, device.pcm, at);
            }
        }
        device.moved_ns.store(monotonic_ns(), std::memory_order_relaxed);
        const std::size_t dropped =
            hand_out(device.keeping, device.queue, device.channels, period + skip * device.channels,
                     static_cast<std::size_t>(got - skip));
        if (dropped > 0) {
            device.dropped_frames.fetch_add(dropped, std::memory_order_relaxed);
        }
    }
}

void halt_playback(snd_pcm_t* pcm) {
    if (snd_pcm_state(pcm) != SND_PCM_STATE_RUNNING || snd_pcm_pause(pcm, 1) < 0) {
        snd_pcm_drop(pcm);
    }
}

// Whether the stream is about to run dry: at most one period is left in the PCM's buffer.
bool nearly_dry(WaveOutDevice& device) {
    const snd_pcm_sframes_t avail = snd_pcm_avail_update(device.pcm);
    return avail < 0 ||
           static_cast<snd_pcm_uframes_t>(avail) + PERIOD_FRAMES >= device.buffer_frames;
}

// Playback. The first block written starts the stream; aligning, the probe plays first and the
// blocks follow it back to back. Once the probe has been heard and capture has begun, the
// alignment's silence goes in before the next block, provided the first ring of blocks (the
// program's primed silence) has not all been played yet; later it would cut into the sound.
void playback_loop(WaveOutDevice& device) {
    std::int16_t period[PERIOD_FRAMES * MAX_CHANNELS];
    const std::size_t frame_bytes = device.channels * sizeof(std::int16_t);
    const std::size_t period_bytes = PERIOD_FRAMES * frame_bytes;
    PlaybackCursor cursor;
    snd_pcm_uframes_t pending = 0; // frames of `period` not yet written
    snd_pcm_uframes_t at = 0;      // first of them
    bool playing = false;          // a first block has been written
    bool halted = false;
    while (!device.quit.load(std::memory_order_acquire)) {
        if (device.pcm == nullptr) {
            const Adopted adopted = adopt(device);
            if (adopted == Adopted::NONE) {
                continue;
            }
            if (adopted == Adopted::NEW) {
                playing = false;
            }
        }
        if (!device.active_request.load(std::memory_order_acquire)) {
            if (!halted) {
                halted = true;
                hand_over(device, JOB_HALT); // answered while the keeper has the PCM
                continue;
            }
            device.active.store(false, std::memory_order_release);
            std::this_thread::sleep_for(IDLE_NAP);
            continue;
        }
        if (pending == 0) {
            std::size_t bytes = next_frames(device.keeping, cursor, device.queue, device.channels,
                                            period, PERIOD_FRAMES) *
                                frame_bytes;
            if (bytes == 0) {
                // No block queued. Once playing, the stream is kept going with silence (a
                // stopped stream may wait to fill up again before it sounds), but only when it
                // is about to run dry, so that a block written late still joins at once.
                if (!playing || !nearly_dry(device)) {
                    std::this_thread::sleep_for(IDLE_NAP);
                    continue;
                }
                std::memset(period, 0, period_bytes);
                bytes = period_bytes;
                cursor.written += PERIOD_FRAMES;
                device.silent_frames.fetch_add(PERIOD_FRAMES, std::memory_order_relaxed);
            }
            playing = true;
            pending = bytes / frame_bytes;
            at = 0;
        }
        const int ready = snd_pcm_wait(device.pcm, WAIT_MS);
        if (ready < 0) {
            hand_over(device, ready);
            continue;
        }
        if (ready == 0) {
            continue;
        }
        const snd_pcm_sframes_t put =
            snd_pcm_writei(device.pcm, period + at * device.channels, pending);
        if (put == -EAGAIN) {
            continue;
        }
        if (put < 0) {
            hand_over(device, static_cast<int>(put)); // the same frames go again
            continue;
        }
        at += static_cast<snd_pcm_uframes_t>(put);
        pending -= static_cast<snd_pcm_uframes_t>(put);
        device.moved_ns.store(monotonic_ns(), std::memory_order_relaxed);
        // Frames written to the PCM: those given out, less what is still pending.
        const long long written = cursor.written - static_cast<long long>(pending);
        if (cursor.probe_end > 0 && written >= cursor.probe_end && !device.report.taken.load()) {
            take_report(device.report, device.pcm, written);
        }
        if (snd_pcm_state(device.pcm) == SND_PCM_STATE_PREPARED) {
            hand_over(device, JOB_START); // the first frames written, or again after an xrun
        }
    }
}

// Sets the PCM up for the format, in periods of one block; 0 or a negative ALSA error.
// buffer_frames asks for a buffer size and gets the one set up.
int configure(snd_pcm_t* pcm, const WAVEFORMATEX& format, snd_pcm_uframes_t& buffer_frames) {
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    int err = snd_pcm_hw_params_any(pcm, hw);
    unsigned rate = format.nSamplesPerSec;
    snd_pcm_uframes_t period = PERIOD_FRAMES;
    snd_pcm_uframes_t buffer = buffer_frames;
    if (err >= 0) {
        err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    }
    if (err >= 0) {
        err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE);
    }
    if (err >= 0) {
        err = snd_pcm_hw_params_set_channels(pcm, hw, format.nChannels);
    }
    if (err >= 0) {
        err = snd_pcm_hw_params_set_rate(pcm, hw, rate, 0);
    }
    if (err >= 0) {
        err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
    }
    if (err >= 0) {
        err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
    }
    if (err >= 0) {
        err = snd_pcm_hw_params(pcm, hw);
    }
    if (err < 0) {
        return err;
    }
    buffer_frames = buffer;
    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    err = snd_pcm_sw_params_current(pcm, sw);
    if (err >= 0) {
        err = snd_pcm_sw_params_set_avail_min(pcm, sw, PERIOD_FRAMES);
    }
    snd_pcm_uframes_t boundary = 0;
    if (err >= 0) {
        err = snd_pcm_sw_params_get_boundary(sw, &boundary);
    }
    if (err >= 0) {
        err = snd_pcm_sw_params_set_start_threshold(pcm, sw, boundary); // started by the keeper
    }
    if (err >= 0) {
        err = snd_pcm_sw_params(pcm, sw);
    }
    return err < 0 ? err : 0;
}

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
    if (snd_pcm_open(&pcm, "default", stream, SND_PCM_NONBLOCK) < 0) {
        return MMSYSERR_BADDEVICEID;
    }
    const snd_pcm_uframes_t buffer_request = buffer_frames;
    if (configure(pcm, *format, buffer_frames) < 0) {
        snd_pcm_close(pcm);
        return WAVERR_BADFORMAT;
    }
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

// The capture device open now, whose clock a playback device opened next aligns on.
std::atomic<WaveInDevice*> open_capture{nullptr};

// Asks the thread to start or stop, and waits (bounded) until it has.
void request(AlsaDevice& device, bool active) {
    device.active_request.store(active, std::memory_order_release);
    const auto limit = std::chrono::steady_clock::now() + ACK_LIMIT;
    while (device.active.load(std::memory_order_acquire) != active &&
           std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(IDLE_NAP);
    }
}

// Ends the thread and then its keeper, which closes the PCM. Threads that have not ended within
// CLOSE_LIMIT are stuck in a call into ALSA or a plugin (the pulse plugin waits without a
// timeout for a sound server that has stopped answering): they are left behind, detached, with
// their PCM and their device, and false is returned, so that a close never hangs the program.
// Once such a call returns, the device thread sees quit and ends without touching a block.
bool close_device(AlsaDevice& device, const char* name) {
    device.quit.store(true, std::memory_order_release);
    const auto limit = std::chrono::steady_clock::now() + CLOSE_LIMIT;
    while (!device.keeper_finished.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(IDLE_NAP);
    }
    const bool ended = device.keeper_finished.load(std::memory_order_acquire);
    const long long moved = device.moved_ns.load(std::memory_order_relaxed);
    if (!ended && moved > 0) {
        device.undelivered_frames.fetch_add(
            static_cast<unsigned long long>((monotonic_ns() - moved) / 1000000) *
                device.format.nSamplesPerSec / 1000,
            std::memory_order_relaxed);
    }
    if (std::getenv("ANC_ALSA_STATS") != nullptr) {
        std::fprintf(stderr,
                     "alsa %s: %u xruns, %llu frames dropped, %llu frames of silence, %llu frames "
                     "not delivered, %u reopen attempts (%u reopened)%s\n",
                     name, device.xruns.load(), device.dropped_frames.load(),
                     device.silent_frames.load(), device.undelivered_frames.load(),
                     device.reopen_attempts.load(), device.reopened.load(),
                     ended ? "" : " (its thread is stuck: left)");
    }
    if (!ended) {
        device.thread.detach();
        device.keeper.detach();
        return false;
    }
    device.thread.join();
    device.keeper.join();
    device.queue.discard(); // blocks still queued are forgotten, not handed back
    return true;
}

// The offset between the streams that ALSA's delay reports give, when both were taken: the
// capture frame being captured and the playback frame being heard at one instant.
bool reported_offset(const WaveOutDevice& device, long long& offset) {
    if (device.capture_report == nullptr) {
        return false;
    }
    const DelayReport& out = device.report;
    const DelayReport& in = *device.capture_report;
    if (!out.taken.load(std::memory_order_acquire) || !in.taken.load(std::memory_order_acquire)) {
        return false;
    }
    const double rate = device.format.nSamplesPerSec;
    offset = in.frames + in.delay - (out.frames - out.delay) +
             std::llround(static_cast<double>(out.ns - in.ns) * rate / 1e9);
    return true;
}

// With ANC_ALSA_STATS: what the alignment and the equalizer did, with their figures.
void print_alignment(const WaveOutDevice& device) {
    if (std::getenv("ANC_ALSA_STATS") == nullptr) {
        return;
    }
    std::string reported = " (delay reports: none)";
    long long offset = 0;
    if (reported_offset(device, offset)) {
        reported = " (delay reports: " + std::to_string(offset) + ")";
    }
    std::fputs(keeping_report("alsa", device.keeping, reported, "ANC_ALSA_ALIGN=0", "ANC_ALSA_EQ=0")
                   .c_str(),
               stderr);
}

} // namespace

MMRESULT waveInOpen(HWAVEIN* handle, UINT device_id, const WAVEFORMATEX* format, DWORD_PTR callback,
                    DWORD_PTR instance, DWORD open_flags) {
    (void)callback;
    (void)instance;
    // Aligning, the capture runs from the open on, with a clock and room for the probe.
    const bool align = alignment_on();
    const MMRESULT result = open_device(
        handle, device_id, format, open_flags, SND_PCM_STREAM_CAPTURE, 1, CAPTURE_BUFFER_FRAMES,
        false,
        [align](WaveInDevice& device) {
            if (align) {
                device.keeping.clock = make_capture_clock(equalizer_on());
                device.report = std::make_shared<DelayReport>();
            }
        },
        capture_loop);
    if (result == MMSYSERR_NOERROR && align) {
        open_capture.store(*handle, std::memory_order_relaxed);
    }
    return result;
}

MMRESULT waveInPrepareHeader(HWAVEIN handle, WAVEHDR* header, UINT header_size) {
    if (handle == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    return prepare_header(header, header_size);
}

MMRESULT waveInAddBuffer(HWAVEIN handle, WAVEHDR* header, UINT header_size) {
    if (handle == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    return queue_header(handle->queue, header, header_size);
}

MMRESULT waveInStart(HWAVEIN handle) {
    if (handle == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    request(*handle, true);
    return MMSYSERR_NOERROR;
}

MMRESULT waveInStop(HWAVEIN handle) {
    if (handle == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    request(*handle, false);
    return MMSYSERR_NOERROR;
}

MMRESULT waveInUnprepareHeader(HWAVEIN handle, WAVEHDR* header, UINT header_size) {
    if (handle == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    return unprepare_header(handle->queue, header, header_size);
}

MMRESULT waveInClose(HWAVEIN handle) {
    if (handle == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    WaveInDevice* self = handle;
    open_capture.compare_exchange_strong(self, nullptr);
    if (!close_device(*handle, "capture")) {
        return MMSYSERR_ERROR;
    }
    delete handle;
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutOpen(HWAVEOUT* handle, UINT device_id, const WAVEFORMATEX* format,
                     DWORD_PTR callback, DWORD_PTR instance, DWORD open_flags) {
    (void)callback;
    (void)instance;
    // Playback is under way from the open on: the first block written starts the stream (or,
    // aligning, the probe before it).
    const bool align = alignment_on();
    WaveInDevice* capture = align ? open_capture.exchange(nullptr) : nullptr;
    const MMRESULT result = open_device(
        handle, device_id, format, open_flags, SND_PCM_STREAM_PLAYBACK, 2, PLAYBACK_BUFFER_FRAMES,
        true,
        [align, capture](WaveOutDevice& device) {
            if (!align) {
                return;
            }
            begin_keeping(device.keeping, capture ? capture->keeping.clock : nullptr,
                          equalizer_on(), device.channels);
            if (capture != nullptr) {
                device.capture_report = capture->report;
            }
        },
        playback_loop);
    return result;
}

MMRESULT waveOutPrepareHeader(HWAVEOUT handle, WAVEHDR* header, UINT header_size) {
    if (handle == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    return prepare_header(header, header_size);
}

MMRESULT waveOutWrite(HWAVEOUT handle, WAVEHDR* header, UINT header_size) {
    if (handle == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    return queue_header(handle->queue, header, header_size, true);
}

MMRESULT waveOutPause(HWAVEOUT handle) {
    if (handle == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    request(*handle, false);
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutUnprepareHeader(HWAVEOUT handle, WAVEHDR* header, UINT header_size) {
    if (handle == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    return unprepare_header(handle->queue, header, header_size);
}

MMRESULT waveOutClose(HWAVEOUT handle) {
    if (handle == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    const bool ended = close_device(*handle, "playback");
    end_keeping(handle->keeping);
    print_alignment(*handle);
    if (!ended) {
        return MMSYSERR_ERROR;
    }
    delete handle;
    return MMSYSERR_NOERROR;
}

} // namespace anc::wave
