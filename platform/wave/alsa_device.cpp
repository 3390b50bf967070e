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
// recovered and counted; with ANC_ALSA_STATS set in the environment the counts are printed to
// standard error when a device is closed.
#include <alsa/asoundlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "common/constants.h"
#include "platform/wave/header_queue.h"

namespace anc::wave {

namespace {

constexpr snd_pcm_uframes_t PERIOD_FRAMES = BLOCK_FRAMES;
constexpr snd_pcm_uframes_t CAPTURE_BUFFER_FRAMES = 8 * PERIOD_FRAMES;  // 200 ms of slack
constexpr snd_pcm_uframes_t PLAYBACK_BUFFER_FRAMES = 4 * PERIOD_FRAMES; // 100 ms ahead
constexpr int MAX_CHANNELS = 2;
constexpr int WAIT_MS = 50; // longest a device thread waits before looking at its requests
constexpr auto IDLE_NAP = std::chrono::milliseconds(1);
constexpr auto ACK_LIMIT = std::chrono::seconds(2);   // longest stop or pause waits for the thread
constexpr auto CLOSE_LIMIT = std::chrono::seconds(3); // longest close waits for the thread

} // namespace

// What both directions share: the PCM, the queue, the thread and its counters.
struct AlsaDevice {
    snd_pcm_t* pcm = nullptr;
    unsigned channels = 0;
    snd_pcm_uframes_t buffer_frames = 0; // as the PCM was set up
    HeaderQueue queue;
    std::thread thread;
    std::atomic<bool> quit{false};
    std::atomic<bool> finished{false};       // the thread has left its loop
    std::atomic<bool> active_request{false}; // capture: started; playback: not paused
    std::atomic<bool> active{false};         // the thread's answer to active_request
    std::atomic<unsigned> xruns{0};
    std::atomic<unsigned long long> dropped_frames{0}; // captured with no block queued
    std::atomic<unsigned long long> silent_frames{0};  // played while no block was queued
};

struct WaveInDevice : AlsaDevice {};
struct WaveOutDevice : AlsaDevice {};

namespace {

void silent_alsa_error(const char*, int, const char*, int, const char*, ...) {}

// Recovers from an xrun or a suspend (counted) or gives the error back; after a failure that
// cannot be recovered, waits a little so that a dead device does not spin the thread.
void recover(AlsaDevice& device, int err) {
    if (err == -EPIPE || err == -ESTRPIPE) {
        device.xruns.fetch_add(1, std::memory_order_relaxed);
    }
    if (snd_pcm_recover(device.pcm, err, 1) < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(WAIT_MS));
    }
}

void capture_loop(WaveInDevice& device) {
    std::int16_t period[PERIOD_FRAMES * MAX_CHANNELS];
    const std::size_t frame_bytes = device.channels * sizeof(std::int16_t);
    bool started = false; // capture was asked for and has begun
    bool running = false; // the PCM runs (false again after an xrun until restarted)
    while (!device.quit.load(std::memory_order_acquire)) {
        if (!device.active_request.load(std::memory_order_acquire)) {
            if (started) {
                snd_pcm_drop(device.pcm);
                started = false;
                running = false;
            }
            device.active.store(false, std::memory_order_release);
            std::this_thread::sleep_for(IDLE_NAP);
            continue;
        }
        if (!started) {
            // What a sound server captured between the open and now is not this capture's:
            // begin from an empty buffer.
            snd_pcm_drop(device.pcm);
            snd_pcm_prepare(device.pcm);
            started = true;
        }
        if (!running) {
            if (snd_pcm_state(device.pcm) != SND_PCM_STATE_RUNNING) {
                const int err = snd_pcm_start(device.pcm);
                if (err < 0) {
                    recover(device, err);
                    continue;
                }
            }
            running = true;
            device.active.store(true, std::memory_order_release);
        }
        const int ready = snd_pcm_wait(device.pcm, WAIT_MS);
        if (ready < 0) {
            recover(device, ready);
            running = false; // a recovered capture stream is prepared, not running
            continue;
        }
        if (ready == 0) {
            continue;
        }
        const snd_pcm_sframes_t got = snd_pcm_readi(device.pcm, period, PERIOD_FRAMES);
        if (got == -EAGAIN) {
            continue;
        }
        if (got < 0) {
            recover(device, static_cast<int>(got));
            running = false;
            continue;
        }
        if (device.quit.load(std::memory_order_acquire)) {
            break; // a read that returned after a close gave up waiting: the blocks are gone
        }
        const std::size_t dropped =
            fill_capture(device.queue, reinterpret_cast<const char*>(period), got * frame_bytes);
        if (dropped > 0) {
            device.dropped_frames.fetch_add(dropped / frame_bytes, std::memory_order_relaxed);
        }
    }
}

void halt_playback(WaveOutDevice& device) {
    if (snd_pcm_state(device.pcm) != SND_PCM_STATE_RUNNING || snd_pcm_pause(device.pcm, 1) < 0) {
        snd_pcm_drop(device.pcm);
    }
}

// Whether the stream is about to run dry: at most one period is left in the PCM's buffer.
bool nearly_dry(WaveOutDevice& device) {
    const snd_pcm_sframes_t avail = snd_pcm_avail_update(device.pcm);
    return avail < 0 ||
           static_cast<snd_pcm_uframes_t>(avail) + PERIOD_FRAMES >= device.buffer_frames;
}

void playback_loop(WaveOutDevice& device) {
    std::int16_t period[PERIOD_FRAMES * MAX_CHANNELS];
    const std::size_t frame_bytes = device.channels * sizeof(std::int16_t);
    const std::size_t period_bytes = PERIOD_FRAMES * frame_bytes;
    snd_pcm_uframes_t pending = 0; // frames of `period` not yet written
    snd_pcm_uframes_t at = 0;      // first of them
    bool playing = false;          // a first block has been written
    bool halted = false;
    while (!device.quit.load(std::memory_order_acquire)) {
        if (!device.active_request.load(std::memory_order_acquire)) {
            if (!halted) {
                halt_playback(device);
                halted = true;
            }
            device.active.store(false, std::memory_order_release);
            std::this_thread::sleep_for(IDLE_NAP);
            continue;
        }
        if (pending == 0) {
            std::size_t bytes =
                drain_playback(device.queue, reinterpret_cast<char*>(period), period_bytes);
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
            recover(device, ready);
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
            recover(device, static_cast<int>(put)); // the same frames go again
            continue;
        }
        at += static_cast<snd_pcm_uframes_t>(put);
        pending -= static_cast<snd_pcm_uframes_t>(put);
    }
}

// Sets the PCM up for the format, in periods of one block; 0 or a negative ALSA error.
// buffer_frames asks for a buffer size and gets the one set up.
int configure(snd_pcm_t* pcm, const WAVEFORMATEX& format, snd_pcm_uframes_t& buffer_frames,
              snd_pcm_uframes_t start_threshold) {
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
    if (err >= 0) {
        err = snd_pcm_sw_params_set_start_threshold(pcm, sw, start_threshold);
    }
    if (err >= 0) {
        err = snd_pcm_sw_params(pcm, sw);
    }
    return err < 0 ? err : 0;
}

bool format_supported(const WAVEFORMATEX& format) {
    return format.wFormatTag == WAVE_FORMAT_PCM && format.wBitsPerSample == 16 &&
           format.nChannels >= 1 && format.nChannels <= MAX_CHANNELS && format.nSamplesPerSec > 0 &&
           format.nBlockAlign == 2 * format.nChannels;
}

// Opens the default PCM for one direction into a new device of type Device, or answers why not.
template <class Device, class Loop>
MMRESULT open_device(Device** handle, UINT device_id, const WAVEFORMATEX* format, DWORD open_flags,
                     snd_pcm_stream_t stream, snd_pcm_uframes_t buffer_frames,
                     snd_pcm_uframes_t start_threshold, bool active_at_open, Loop loop) {
    if (handle == nullptr || format == nullptr) {
        return MMSYSERR_INVALPARAM;
    }
    *handle = nullptr;
    if (device_id != WAVE_MAPPER && device_id != 0) {
        return MMSYSERR_BADDEVICEID;
    }
    if (open_flags != CALLBACK_NULL) {
        return MMSYSERR_INVALPARAM; // no notifications are delivered
    }
    if (!format_supported(*format)) {
        return WAVERR_BADFORMAT;
    }
    snd_lib_error_set_handler(silent_alsa_error);
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, "default", stream, SND_PCM_NONBLOCK) < 0) {
        return MMSYSERR_BADDEVICEID;
    }
    if (configure(pcm, *format, buffer_frames, start_threshold) < 0) {
        snd_pcm_close(pcm);
        return WAVERR_BADFORMAT;
    }
    Device* device = new (std::nothrow) Device;
    if (device == nullptr) {
        snd_pcm_close(pcm);
        return MMSYSERR_ERROR;
    }
    device->pcm = pcm;
    device->channels = format->nChannels;
    device->buffer_frames = buffer_frames;
    device->active_request.store(active_at_open, std::memory_order_relaxed);
    device->thread = std::thread([device, loop] {
        loop(*device);
        // The PCM is closed here too: with a sound server that stopped answering, these calls
        // wait for it, and close_device waits for this thread only so long.
        snd_pcm_drop(device->pcm);
        snd_pcm_close(device->pcm);
        device->finished.store(true, std::memory_order_release);
    });
    *handle = device;
    return MMSYSERR_NOERROR;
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

// Ends the thread, which closes the PCM. A thread that has not ended within CLOSE_LIMIT
// is stuck in a call into ALSA or a plugin (the pulse plugin waits without a timeout for a
// sound server that has stopped answering): it is left behind, detached, with its PCM and its
// device, and false is returned, so that a close never hangs the program. Once such a call
// returns, the thread sees quit and ends without touching a block.
bool close_device(AlsaDevice& device, const char* name) {
    device.quit.store(true, std::memory_order_release);
    const auto limit = std::chrono::steady_clock::now() + CLOSE_LIMIT;
    while (!device.finished.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(IDLE_NAP);
    }
    const bool ended = device.finished.load(std::memory_order_acquire);
    if (std::getenv("ANC_ALSA_STATS") != nullptr) {
        std::fprintf(stderr, "alsa %s: %u xruns, %llu frames dropped, %llu frames of silence%s\n",
                     name, device.xruns.load(), device.dropped_frames.load(),
                     device.silent_frames.load(), ended ? "" : " (its thread is stuck: left)");
    }
    if (!ended) {
        device.thread.detach();
        return false;
    }
    device.thread.join();
    device.queue.discard(); // blocks still queued are forgotten, not handed back
    return true;
}

} // namespace

MMRESULT waveInOpen(HWAVEIN* handle, UINT device_id, const WAVEFORMATEX* format, DWORD_PTR callback,
                    DWORD_PTR instance, DWORD open_flags) {
    (void)callback;
    (void)instance;
    return open_device(handle, device_id, format, open_flags, SND_PCM_STREAM_CAPTURE,
                       CAPTURE_BUFFER_FRAMES, CAPTURE_BUFFER_FRAMES, false, capture_loop);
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
    // Playback is under way from the open on: the first block written starts the stream.
    return open_device(handle, device_id, format, open_flags, SND_PCM_STREAM_PLAYBACK,
                       PLAYBACK_BUFFER_FRAMES, PERIOD_FRAMES, true, playback_loop);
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
    if (!close_device(*handle, "playback")) {
        return MMSYSERR_ERROR;
    }
    delete handle;
    return MMSYSERR_NOERROR;
}

} // namespace anc::wave
