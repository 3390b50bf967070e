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
#include "keeper/loop_keeper.h"
#include "keeper/loop_start.h"
#include "platform/wave/header_queue.h"
#include "probe/loop_probe.h"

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

constexpr long long RING_FRAMES = BLOCK_COUNT * BLOCK_FRAMES;
constexpr auto PROBE_LIMIT = std::chrono::seconds(3);     // longest the first part is listened for
constexpr auto MULTISINE_LIMIT = std::chrono::seconds(4); // and its multisine after the sequence
constexpr auto PROBE_POLL = std::chrono::milliseconds(20);

bool switched_off(const char* value) {
    return value != nullptr && std::strcmp(value, "0") == 0;
}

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

// What a capture device that runs from its open shares with the playback device aligned on it.
// Both keep it alive, so that either may be closed first. Its vector is sized at open.
struct CaptureClock {
    std::atomic<long long> read{0};         // frames read from the PCM since it began
    std::atomic<long long> start{-1};       // position of the first frame handed to a block
    std::atomic<bool> record{false};        // asked for: copy what is read into `recording`
    std::atomic<long long> record_from{-1}; // position of recording[0]
    std::atomic<long> recorded{0};
    std::vector<std::int16_t> recording;
    // A probe is to be played: capture hands out no block before echo_end, the position from
    // which the first block played after it is heard (-1 until known).
    std::atomic<bool> probe_pending{false};
    std::atomic<long long> echo_end{-1};
    std::atomic<bool> asked{false}; // waveInStart has been called
    DelayReport report;
    // The equalizer, once decided (before echo_end is published): capture runs what it hands
    // out through it.
    keeper::Equalizer equalizer;
    std::atomic<bool> equalize{false};
    std::atomic<unsigned long long> held{0}; // frames it took past full scale, held there
};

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
    std::shared_ptr<CaptureClock> clock; // null: capture runs from waveInStart only
    // The capture thread's: the clock's equalizer once decided, and its running state.
    const keeper::Equalizer* equalizer = nullptr;
    keeper::FilterState filter;
};

constexpr int PROBE_WAITING = 0;
constexpr int PROBE_PLAYING = 1;
constexpr int PROBE_CANCELLED = 2;

using keeper::Alignment;

struct WaveOutDevice : AlsaDevice {
    std::shared_ptr<CaptureClock> clock;
    keeper::FirstPart first_part;                // what the stream begins with, aligning
    std::vector<std::int16_t> probe;             // its frames: silence, then the probes (right)
    std::thread listener;                        // decides the start from what the capture recorded
    std::atomic<int> probe_state{PROBE_WAITING}; // the playback thread plays it, or the
                                                 // listener gives up before it does
    std::atomic<bool> listener_quit{false};
    keeper::StartState start;  // as heard; written before offset_known
    long long loop_offset = 0; // capture position minus playback position of a frame
    std::atomic<bool> offset_known{false};
    std::atomic<Alignment> alignment{Alignment::OFF};
    std::atomic<long long> pad_frames{-1};
    std::atomic<long long> loop_delay{-1};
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

// Capture with a clock: what was read goes to the probe's recording while it is asked for.
void record_probe(CaptureClock& clock, const std::int16_t* frames, long count, unsigned channels) {
    if (!clock.record.load(std::memory_order_acquire)) {
        return;
    }
    if (clock.record_from.load(std::memory_order_relaxed) < 0) {
        clock.record_from.store(clock.read.load(std::memory_order_relaxed),
                                std::memory_order_release);
    }
    const long have = clock.recorded.load(std::memory_order_relaxed);
    const long n = std::min(count, static_cast<long>(clock.recording.size()) - have);
    for (long i = 0; i < n; ++i) {
        clock.recording[static_cast<std::size_t>(have + i)] = frames[i * channels];
    }
    clock.recorded.store(have + n, std::memory_order_release);
}

// Capture: `count` mono frames to the blocks, through the equalizer once it has been decided
// (filtered in place). Returns the frames dropped for want of a queued block.
std::size_t hand_out(WaveInDevice& device, std::int16_t* frames, std::size_t count) {
    if (device.equalizer == nullptr && device.clock != nullptr &&
        device.clock->equalize.load(std::memory_order_acquire)) {
        device.equalizer = &device.clock->equalizer;
    }
    if (device.equalizer != nullptr && device.channels == 1) {
        const unsigned long long held = device.filter.clipped;
        keeper::run_filter(*device.equalizer, device.filter, frames, frames, count);
        if (device.filter.clipped != held) {
            device.clock->held.store(device.filter.clipped, std::memory_order_relaxed);
        }
    }
    const std::size_t frame_bytes = device.channels * sizeof(std::int16_t);
    return fill_capture(device.queue, reinterpret_cast<const char*>(frames), count * frame_bytes) /
           frame_bytes;
}

// Capture with a clock, started: the blocks begin where the PCM stood at waveInStart, or once the
// probe's echo is over, whichever is later; until the echo's end is known nothing is handed
// out. The frames read meanwhile from that position on are in the probe's recording (mono): they
// go to the blocks first. Where they are not, the blocks begin with the next frame read.
void begin_blocks(WaveInDevice& device, CaptureClock& clock, long long natural_start) {
    const long long echo_end = clock.echo_end.load(std::memory_order_acquire);
    if (clock.probe_pending.load(std::memory_order_acquire) && echo_end < 0) {
        return;
    }
    const long long read = clock.read.load(std::memory_order_relaxed);
    const long long from = clock.record_from.load(std::memory_order_relaxed);
    const long recorded = clock.recorded.load(std::memory_order_relaxed);
    long long start = std::max(natural_start, echo_end);
    const bool held = device.channels == 1 && from >= 0 && start >= from && read <= from + recorded;
    if (start < read && !held) {
        start = read;
    }
    if (device.channels == 1 && from >= 0 && start >= from + keeper::PERIOD &&
        start <= from + recorded && clock.equalize.load(std::memory_order_acquire)) {
        // The equalizer's history: the period heard just before the first frame handed out.
        device.equalizer = &clock.equalizer;
        std::int16_t scratch[keeper::PERIOD];
        keeper::run_filter(*device.equalizer, device.filter,
                           clock.recording.data() + (start - from - keeper::PERIOD), scratch,
                           keeper::PERIOD);
        device.filter.clipped = 0;
    }
    for (long long at = start; at < read;) {
        // What was read meanwhile, from the recording, a period's worth at a time.
        std::int16_t frames[PERIOD_FRAMES];
        const long long n = std::min<long long>(PERIOD_FRAMES, read - at);
        std::memcpy(frames, clock.recording.data() + (at - from),
                    static_cast<std::size_t>(n) * sizeof(std::int16_t));
        device.dropped_frames.fetch_add(hand_out(device, frames, static_cast<std::size_t>(n)),
                                        std::memory_order_relaxed);
        at += n;
    }
    clock.record.store(false, std::memory_order_release);
    clock.start.store(start, std::memory_order_release);
}

// Capture. Without a clock the PCM runs from waveInStart on. With one it runs from the open on
// (for the probe), and the blocks begin where the PCM stood at waveInStart (the frames it held
// then are from before, and are passed over), or, with a probe to be played, once its echo is
// over, whichever comes later. A stop ends the clock's part: a later start begins from an empty
// buffer, as without one.
void capture_loop(WaveInDevice& device) {
    std::int16_t period[CAPTURE_BUFFER_FRAMES * MAX_CHANNELS];
    CaptureClock* clock = device.clock.get();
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
            begin_blocks(device, *clock, natural_start);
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
            const long long at = clock->read.load(std::memory_order_relaxed);
            record_probe(*clock, period, static_cast<long>(got), device.channels);
            clock->read.store(at + got, std::memory_order_release);
            const long long from = clock->record_from.load(std::memory_order_relaxed);
            if (from >= 0 && !clock->report.taken.load(std::memory_order_relaxed) &&
                at + got >= from + keeper::SEQUENCE_AT + keeper::SEQUENCE_FRAMES) {
                take_report(clock->report, device.pcm, at + got);
            }
            const long long start = clock->start.load(std::memory_order_relaxed);
            skip = started && start >= 0
                       ? static_cast<long>(std::clamp<long long>(start - at, 0, got))
                       : static_cast<long>(got);
        }
        device.moved_ns.store(monotonic_ns(), std::memory_order_relaxed);
        const std::size_t dropped =
            hand_out(device, period + skip * device.channels, static_cast<std::size_t>(got - skip));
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

// The silence that makes the loop a whole number of periods, the first block having begun at
// playback position first_block: D = 8000 + first_block + pad + L - capture start.
long long alignment_pad(WaveOutDevice& device, long long first_block, long long start) {
    const long long loop = RING_FRAMES + first_block + device.loop_offset - start;
    const long long pad = keeper::whole_loop_pad(loop);
    device.pad_frames.store(pad, std::memory_order_relaxed);
    device.loop_delay.store(loop + pad, std::memory_order_relaxed);
    return pad;
}

// Playback. The first block written starts the stream; aligning, the probe plays first and the
// blocks follow it back to back. Once the probe has been heard and capture has begun, the
// alignment's silence goes in before the next block, provided the first ring of blocks (the
// program's primed silence) has not all been played yet; later it would cut into the sound.
void playback_loop(WaveOutDevice& device) {
    std::int16_t period[PERIOD_FRAMES * MAX_CHANNELS];
    const std::size_t frame_bytes = device.channels * sizeof(std::int16_t);
    const std::size_t period_bytes = PERIOD_FRAMES * frame_bytes;
    long probe_end = static_cast<long>(device.probe.size() / device.channels);
    snd_pcm_uframes_t pending = 0; // frames of `period` not yet written
    snd_pcm_uframes_t at = 0;      // first of them
    long long written = 0;         // frames written since the stream began
    long probe_at = 0;             // frames of the probe written
    long long first_block = -1;    // playback position of the first block
    long long block_frames = 0;    // frames of blocks played
    long long pad = 0;             // frames of the alignment's silence still to write
    bool pad_decided = probe_end == 0;
    bool playing = false; // a first block has been written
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
            std::size_t bytes = 0;
            if (probe_at == 0 && probe_end > 0 && device.queue.front() != nullptr) {
                int waiting = PROBE_WAITING;
                if (device.probe_state.compare_exchange_strong(waiting, PROBE_PLAYING) ||
                    waiting == PROBE_PLAYING) {
                    device.clock->record.store(true, std::memory_order_release);
                } else {
                    probe_end = 0; // capture has begun without it: no probe, no alignment
                    pad_decided = true;
                }
            }
            if (probe_at < probe_end && (probe_at > 0 || device.queue.front() != nullptr)) {
                const long n = std::min<long>(PERIOD_FRAMES, probe_end - probe_at);
                std::memcpy(period, device.probe.data() + probe_at * device.channels,
                            n * frame_bytes);
                probe_at += n;
                bytes = n * frame_bytes;
            } else if (pad > 0) {
                const long long n = std::min<long long>(PERIOD_FRAMES, pad);
                std::memset(period, 0, n * frame_bytes);
                pad -= n;
                bytes = n * frame_bytes;
            } else if (probe_at == probe_end) {
                if (!pad_decided && device.offset_known.load(std::memory_order_acquire)) {
                    const long long start = device.clock->start.load(std::memory_order_acquire);
                    if (start >= 0 && first_block >= 0) {
                        pad_decided = true;
                        if (block_frames < RING_FRAMES) {
                            pad = alignment_pad(device, first_block, start);
                            continue; // the silence first
                        }
                        device.alignment.store(Alignment::HEARD_LATE, std::memory_order_relaxed);
                    }
                }
                bytes = drain_playback(device.queue, reinterpret_cast<char*>(period), period_bytes);
                if (bytes > 0 && first_block < 0) {
                    first_block = written;
                }
                block_frames += static_cast<long long>(bytes / frame_bytes);
            }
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
        written += put;
        device.moved_ns.store(monotonic_ns(), std::memory_order_relaxed);
        if (probe_end > 0 && written >= probe_end && !device.report.taken.load()) {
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

// The listener of an aligning playback device: once the stream has begun with its first part,
// it decides the start from what the capture records (bounded by PROBE_LIMIT, and then
// MULTISINE_LIMIT for the multisine), publishes the offset between the two streams and the
// equalizer, and tells the capture where the first part's echo is over. It allocates (the
// estimates), so it is a thread of its own, beside the two device threads.
void listen_for_probe(WaveOutDevice& device) {
    CaptureClock& clock = *device.clock;
    // The recording begins with the first block written; capture waits for it, but not for
    // longer than PROBE_LIMIT once started, should no block come.
    auto limit = std::chrono::steady_clock::time_point::max();
    while (!device.listener_quit.load(std::memory_order_acquire) &&
           clock.record_from.load(std::memory_order_acquire) < 0 &&
           std::chrono::steady_clock::now() < limit) {
        if (limit == std::chrono::steady_clock::time_point::max() &&
            clock.asked.load(std::memory_order_acquire)) {
            limit = std::chrono::steady_clock::now() + PROBE_LIMIT;
        }
        std::this_thread::sleep_for(PROBE_POLL);
    }
    int waiting = PROBE_WAITING;
    if (!device.probe_state.compare_exchange_strong(waiting, PROBE_CANCELLED)) {
        limit = std::chrono::steady_clock::now() + PROBE_LIMIT; // it plays: listen
    }
    keeper::StartState& state = device.start;
    const long size = static_cast<long>(clock.recording.size());
    bool sequence_heard = false;
    while (!device.listener_quit.load(std::memory_order_acquire)) {
        std::this_thread::sleep_for(PROBE_POLL);
        const long recorded = clock.recorded.load(std::memory_order_acquire);
        const bool complete = recorded == size || std::chrono::steady_clock::now() >= limit;
        if (keeper::listen(device.first_part, clock.recording.data(), recorded, complete, state)) {
            break;
        }
        if (!sequence_heard && state.path.heard) {
            sequence_heard = true; // and now the multisine
            limit = std::chrono::steady_clock::now() + MULTISINE_LIMIT;
        }
    }
    const long long from = clock.record_from.load(std::memory_order_acquire);
    if (state.hearing == keeper::Hearing::HEARD) {
        device.loop_offset = keeper::stream_offset(from, state);
        if (state.equalize) {
            clock.equalizer = state.equalizer;
            clock.equalize.store(true, std::memory_order_release);
        }
        device.alignment.store(Alignment::ALIGNED, std::memory_order_relaxed);
        device.offset_known.store(true, std::memory_order_release);
        // From there on, capture frame c hears what was played at c - L.
        clock.echo_end.store(from + keeper::first_block_heard(device.first_part, state),
                             std::memory_order_release);
        return;
    }
    device.alignment.store(from < 0 || state.hearing != keeper::Hearing::NOT_HEARD
                               ? Alignment::CAPTURE_IDLE
                               : Alignment::NOT_HEARD,
                           std::memory_order_relaxed);
    clock.echo_end.store(clock.read.load(std::memory_order_acquire), std::memory_order_release);
}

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
    const DelayReport& out = device.report;
    const DelayReport& in = device.clock->report;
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
    if (device.clock != nullptr && reported_offset(device, offset)) {
        reported = " (delay reports: " + std::to_string(offset) + ")";
    }
    const Alignment alignment = device.alignment.load();
    const std::string text = keeper::start_report(
        "alsa", alignment, device.start, device.loop_offset, device.pad_frames.load(),
        device.loop_delay.load(), alignment == Alignment::OFF ? " (ANC_ALSA_ALIGN=0)" : reported,
        device.first_part.multisine_at > 0, "ANC_ALSA_EQ=0",
        device.clock != nullptr ? device.clock->held.load() : 0);
    std::fputs(text.c_str(), stderr);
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
                device.clock = std::make_shared<CaptureClock>();
                device.clock->recording.resize(static_cast<std::size_t>(
                    keeper::recording_frames(keeper::first_part(equalizer_on()))));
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
            device.alignment.store(Alignment::NO_CAPTURE, std::memory_order_relaxed);
            device.first_part = keeper::first_part(equalizer_on());
            if (capture == nullptr) {
                return;
            }
            device.alignment.store(Alignment::LISTENING, std::memory_order_relaxed);
            device.clock = capture->clock;
            device.clock->probe_pending.store(true, std::memory_order_release);
            device.probe = keeper::first_part_samples(device.first_part, device.channels);
            device.listener = std::thread(listen_for_probe, std::ref(device));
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
    if (handle->listener.joinable()) {
        handle->listener_quit.store(true, std::memory_order_release);
        handle->listener.join();
    }
    print_alignment(*handle);
    if (!ended) {
        return MMSYSERR_ERROR;
    }
    delete handle;
    return MMSYSERR_NOERROR;
}

} // namespace anc::wave
