// The winmm device: a thin layer over Windows' own wave functions that keeps the loop as the
// ALSA device does (platform/wave/kept_stream.h, keeper/): the program's headers go into the
// project's header queues, and a thread per device moves frames between them and a ring of the
// layer's own headers queued with winmm (a block each), so that the playback stream can begin
// with the keeper's first part and its silence, and capture hand out its blocks from where the
// first block is heard, through the equalizer; through the run, both threads publish winmm's
// positions and the listener watches the loop from them (keeper/loop_watch.h).
//
// Capture: with a playback device to keep the loop on (unless ANC_WINMM_ALIGN=0), winmm's capture
// runs from the open on and records the first part; otherwise from waveInStart, as winmm's own
// does, and until waveInStop. Playback: the first block written starts the stream (aligning,
// with the first part before it); when the program's queue runs dry, the stream is kept going
// with silence, and the next block written joins it. ANC_WINMM_EQ=0 turns the equalizer off;
// with ANC_WINMM_STATS set, each device prints its counts, and playback what the keeper did, to
// standard error when it is closed.
//
// winmm (as wine has it, and as Windows documents it) answers CALLBACK_NULL devices only
// through the headers' dwFlags: the threads poll them, with short naps. The device threads only
// move frames (waveInAddBuffer, waveOutWrite, copies); the listener that decides the start, which
// allocates, is a thread of its own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "common/constants.h"
#include "platform/wave/header_queue.h"
#include "platform/wave/kept_stream.h"
#include "platform/wave/wave_api.h"

namespace anc::wave {

namespace {

constexpr int RING = 8; // the layer's headers with winmm: 200 ms
constexpr int MAX_CHANNELS = 2;
constexpr auto NAP = std::chrono::milliseconds(2);
constexpr auto ACK_LIMIT = std::chrono::seconds(2);   // longest stop or pause waits for the thread
constexpr auto CLOSE_LIMIT = std::chrono::seconds(3); // longest close waits for the thread

bool alignment_on() {
    return !switched_off(std::getenv("ANC_WINMM_ALIGN"));
}

bool equalizer_on() {
    return alignment_on() && !switched_off(std::getenv("ANC_WINMM_EQ"));
}

} // namespace

namespace {

// The device's position as winmm reports it (TIME_SAMPLES, or bytes turned into frames), into
// `timing`: for capture the frame being recorded, for playback the frame being played (a delay
// of 0 either way).
template <class Handle, class GetPosition>
void report_timing(Timing& timing, Handle real, GetPosition get_position, unsigned channels,
                   long long& last_ns) {
    report_timing(timing, last_ns, [&](long long& frames, long long& delay) {
        MMTIME position{};
        position.wType = TIME_SAMPLES;
        if (get_position(real, &position, sizeof position) != MMSYSERR_NOERROR) {
            return false;
        }
        if (position.wType == TIME_SAMPLES) {
            frames = position.u.sample;
        } else if (position.wType == TIME_BYTES) {
            frames = position.u.cb / (channels * sizeof(std::int16_t));
        } else {
            return false;
        }
        delay = 0;
        return true;
    });
}

} // namespace

// What both directions share: the queue of the program's headers, the thread, the ring.
struct WinmmDevice {
    WAVEFORMATEX format{};
    unsigned channels = 0;
    HeaderQueue queue;
    std::thread thread;
    std::atomic<bool> quit{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> active_request{false};           // capture: started; playback: not paused
    std::atomic<bool> active{false};                   // the thread's answer
    std::atomic<unsigned long long> dropped_frames{0}; // captured with no block queued
    std::atomic<unsigned long long> silent_frames{0};  // played while no block was queued
    WAVEHDR ring[RING] = {};
    std::int16_t samples[RING][BLOCK_FRAMES * MAX_CHANNELS] = {};
};

struct WaveInDevice : WinmmDevice {
    ::HWAVEIN real = nullptr;
    bool runs_from_open = false; // with a timeline
    CaptureKeeping keeping;
};

struct WaveOutDevice : WinmmDevice {
    ::HWAVEOUT real = nullptr;
    PlaybackKeeping keeping;
};

namespace {

// The capture device open now, whose timeline a playback device opened next keeps the loop on.
std::atomic<WaveInDevice*> open_capture{nullptr};

// Capture: each of the layer's headers winmm gives back goes to the blocks (from their start),
// and is queued with winmm again.
void capture_loop(WaveInDevice& d) {
    CaptureTimeline* timeline = d.keeping.timeline.get();
    long long natural_start = 0; // with a timeline: where capture stood at waveInStart
    bool started = false;
    bool running = d.runs_from_open;
    int next = 0;
    long long reported_ns = 0; // the last position report's
    while (!d.quit.load(std::memory_order_acquire)) {
        const bool asked = d.active_request.load(std::memory_order_acquire);
        if (!d.runs_from_open && asked != running) {
            running = asked;
            if (running) {
                ::waveInStart(d.real);
            } else {
                ::waveInStop(d.real);
            }
        }
        if (asked && !started) {
            started = true;
            if (timeline != nullptr) {
                natural_start = timeline->read.load(std::memory_order_relaxed);
                timeline->asked.store(true, std::memory_order_release);
            }
        } else if (!asked && started) {
            started = false;
            timeline = nullptr; // the timeline's part ends with the first stop
        }
        d.active.store(asked, std::memory_order_release);
        if (timeline != nullptr && started && timeline->start.load(std::memory_order_relaxed) < 0) {
            d.dropped_frames.fetch_add(begin_blocks(d.keeping, d.queue, d.channels, natural_start),
                                       std::memory_order_relaxed);
        }
        WAVEHDR& h = d.ring[next];
        if ((load_flags(h) & WHDR_DONE) == 0) {
            std::this_thread::sleep_for(NAP);
            continue;
        }
        auto* frames = reinterpret_cast<std::int16_t*>(h.lpData);
        const long got = static_cast<long>(h.dwBytesRecorded / (d.channels * sizeof(std::int16_t)));
        long skip = started ? 0 : got;
        if (timeline != nullptr) {
            skip = frames_read(*timeline, frames, got, d.channels, started);
            report_timing(timeline->timing, d.real, ::waveInGetPosition, d.channels, reported_ns);
        }
        d.dropped_frames.fetch_add(hand_out(d.keeping, d.queue, d.channels,
                                            frames + skip * d.channels,
                                            static_cast<std::size_t>(got - skip)),
                                   std::memory_order_relaxed);
        ::waveInAddBuffer(d.real, &h, sizeof(WAVEHDR));
        next = (next + 1) % RING;
    }
}

// Playback: the stream's next frames (kept_stream.h) into each of the layer's headers that
// winmm has played, a block at a time; silence when the program's queue has run dry and at
// most one header is still to play.
void playback_loop(WaveOutDevice& d) {
    PlaybackCursor cursor;
    bool written[RING] = {};
    bool playing = false;
    bool paused = false;
    int next = 0;
    long long reported_ns = 0; // the last position report's
    const std::size_t frame_bytes = d.channels * sizeof(std::int16_t);
    while (!d.quit.load(std::memory_order_acquire)) {
        if (!d.active_request.load(std::memory_order_acquire)) {
            if (!paused) {
                paused = true;
                ::waveOutPause(d.real);
            }
            d.active.store(false, std::memory_order_release);
            std::this_thread::sleep_for(NAP);
            continue;
        }
        d.active.store(true, std::memory_order_release);
        WAVEHDR& h = d.ring[next];
        if (written[next] && (load_flags(h) & WHDR_DONE) == 0) {
            std::this_thread::sleep_for(NAP);
            continue;
        }
        written[next] = false;
        std::size_t n = 0;
        while (n < BLOCK_FRAMES) {
            const std::size_t got = next_frames(d.keeping, cursor, d.queue, d.channels,
                                                d.samples[next] + n * d.channels, BLOCK_FRAMES - n);
            if (got == 0) {
                break;
            }
            n += got;
        }
        if (n == 0) {
            int in_flight = 0;
            for (int i = 0; i < RING; ++i) {
                in_flight += written[i] && (load_flags(d.ring[i]) & WHDR_DONE) == 0;
            }
            if (!playing || in_flight > 1) {
                std::this_thread::sleep_for(NAP);
                continue;
            }
            std::memset(d.samples[next], 0, BLOCK_FRAMES * frame_bytes);
            n = BLOCK_FRAMES;
            played_silence(d.keeping, cursor, BLOCK_FRAMES);
            d.silent_frames.fetch_add(BLOCK_FRAMES, std::memory_order_relaxed);
        }
        playing = true;
        h.dwBufferLength = static_cast<DWORD>(n * frame_bytes);
        ::waveOutWrite(d.real, &h, sizeof(WAVEHDR));
        if (d.keeping.timeline != nullptr) {
            report_timing(d.keeping.timing, d.real, ::waveOutGetPosition, d.channels, reported_ns);
        }
        written[next] = true;
        next = (next + 1) % RING;
    }
}

// The layer's headers over its sample blocks, prepared with winmm.
template <class Handle, class Prepare>
void prepare_ring(WinmmDevice& d, Handle real, Prepare prepare) {
    for (int i = 0; i < RING; ++i) {
        d.ring[i].lpData = reinterpret_cast<char*>(d.samples[i]);
        d.ring[i].dwBufferLength =
            static_cast<DWORD>(BLOCK_FRAMES * d.channels * sizeof(std::int16_t));
        prepare(real, &d.ring[i], sizeof(WAVEHDR));
    }
}

template <class Loop, class Device> void start_thread(Device& d, Loop loop) {
    d.thread = std::thread([&d, loop] {
        loop(d);
        d.finished.store(true, std::memory_order_release);
    });
}

// Asks the thread to start or stop, and waits (bounded) until it has.
void request(WinmmDevice& d, bool active) {
    d.active_request.store(active, std::memory_order_release);
    const auto limit = std::chrono::steady_clock::now() + ACK_LIMIT;
    while (d.active.load(std::memory_order_acquire) != active &&
           std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(NAP);
    }
}

// Ends the thread (bounded: a thread that has not ended is left behind, detached, and false is
// returned, so that a close never hangs the program).
bool end_thread(WinmmDevice& d) {
    d.quit.store(true, std::memory_order_release);
    const auto limit = std::chrono::steady_clock::now() + CLOSE_LIMIT;
    while (!d.finished.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(NAP);
    }
    if (!d.finished.load(std::memory_order_acquire)) {
        d.thread.detach();
        return false;
    }
    d.thread.join();
    d.queue.discard();
    return true;
}

bool stats_on() {
    return std::getenv("ANC_WINMM_STATS") != nullptr;
}

} // namespace

MMRESULT waveInOpen(HWAVEIN* handle, UINT device_id, const WAVEFORMATEX* format, DWORD_PTR callback,
                    DWORD_PTR instance, DWORD open_flags) {
    (void)callback;
    (void)instance;
    const MMRESULT checked = check_open(handle, device_id, format, open_flags, 1);
    if (checked != MMSYSERR_NOERROR) {
        return checked;
    }
    ::HWAVEIN real = nullptr;
    const MMRESULT opened = ::waveInOpen(&real, WAVE_MAPPER, format, 0, 0, CALLBACK_NULL);
    if (opened != MMSYSERR_NOERROR) {
        return opened;
    }
    auto* d = new (std::nothrow) WaveInDevice;
    if (d == nullptr) {
        ::waveInClose(real);
        return MMSYSERR_ERROR;
    }
    d->real = real;
    d->format = *format;
    d->channels = format->nChannels;
    prepare_ring(*d, real, ::waveInPrepareHeader);
    for (WAVEHDR& h : d->ring) {
        ::waveInAddBuffer(real, &h, sizeof(WAVEHDR));
    }
    if (alignment_on()) {
        d->keeping.timeline = make_capture_timeline(equalizer_on());
        d->runs_from_open = true;
        ::waveInStart(real);
        open_capture.store(d, std::memory_order_relaxed);
    }
    start_thread(*d, capture_loop);
    *handle = handle_of(d);
    return MMSYSERR_NOERROR;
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
    return queue_header(capture_device_of(handle)->queue, header, header_size);
}

MMRESULT waveInStart(HWAVEIN handle) {
    if (handle == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    request(*capture_device_of(handle), true);
    return MMSYSERR_NOERROR;
}

MMRESULT waveInStop(HWAVEIN handle) {
    if (handle == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    request(*capture_device_of(handle), false);
    return MMSYSERR_NOERROR;
}

MMRESULT waveInUnprepareHeader(HWAVEIN handle, WAVEHDR* header, UINT header_size) {
    if (handle == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    return unprepare_header(capture_device_of(handle)->queue, header, header_size);
}

MMRESULT waveInClose(HWAVEIN handle) {
    if (handle == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    WaveInDevice* d = capture_device_of(handle);
    WaveInDevice* self = d;
    open_capture.compare_exchange_strong(self, nullptr);
    if (!end_thread(*d)) {
        return MMSYSERR_ERROR;
    }
    ::waveInReset(d->real);
    for (WAVEHDR& h : d->ring) {
        ::waveInUnprepareHeader(d->real, &h, sizeof(WAVEHDR));
    }
    ::waveInClose(d->real);
    if (stats_on()) {
        std::fprintf(stderr, "winmm capture: %llu frames dropped\n", d->dropped_frames.load());
    }
    delete d;
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutOpen(HWAVEOUT* handle, UINT device_id, const WAVEFORMATEX* format,
                     DWORD_PTR callback, DWORD_PTR instance, DWORD open_flags) {
    (void)callback;
    (void)instance;
    const MMRESULT checked = check_open(handle, device_id, format, open_flags, 2);
    if (checked != MMSYSERR_NOERROR) {
        return checked;
    }
    ::HWAVEOUT real = nullptr;
    const MMRESULT opened = ::waveOutOpen(&real, WAVE_MAPPER, format, 0, 0, CALLBACK_NULL);
    if (opened != MMSYSERR_NOERROR) {
        return opened;
    }
    auto* d = new (std::nothrow) WaveOutDevice;
    if (d == nullptr) {
        ::waveOutClose(real);
        return MMSYSERR_ERROR;
    }
    d->real = real;
    d->format = *format;
    d->channels = format->nChannels;
    prepare_ring(*d, real, ::waveOutPrepareHeader);
    // Playback runs from the open on: a pause then waits until the thread has seen it.
    d->active_request.store(true, std::memory_order_relaxed);
    d->active.store(true, std::memory_order_relaxed);
    if (alignment_on()) {
        WaveInDevice* capture = open_capture.exchange(nullptr);
        begin_keeping(d->keeping, capture != nullptr ? capture->keeping.timeline : nullptr,
                      equalizer_on(), d->channels);
    }
    start_thread(*d, playback_loop);
    *handle = handle_of(d);
    return MMSYSERR_NOERROR;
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
    return queue_header(playback_device_of(handle)->queue, header, header_size, true);
}

MMRESULT waveOutPause(HWAVEOUT handle) {
    if (handle == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    request(*playback_device_of(handle), false);
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutUnprepareHeader(HWAVEOUT handle, WAVEHDR* header, UINT header_size) {
    if (handle == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    return unprepare_header(playback_device_of(handle)->queue, header, header_size);
}

MMRESULT waveOutClose(HWAVEOUT handle) {
    if (handle == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    WaveOutDevice* d = playback_device_of(handle);
    const bool ended = end_thread(*d);
    end_keeping(d->keeping);
    if (stats_on()) {
        std::fprintf(stderr, "winmm playback: %llu frames of silence\n", d->silent_frames.load());
        std::fputs(
            keeping_report("winmm", d->keeping, "ANC_WINMM_ALIGN=0", "ANC_WINMM_EQ=0").c_str(),
            stderr);
    }
    if (!ended) {
        return MMSYSERR_ERROR;
    }
    ::waveOutReset(d->real);
    for (WAVEHDR& h : d->ring) {
        ::waveOutUnprepareHeader(d->real, &h, sizeof(WAVEHDR));
    }
    ::waveOutClose(d->real);
    delete d;
    return MMSYSERR_NOERROR;
}

} // namespace anc::wave
