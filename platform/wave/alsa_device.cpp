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
// when a device is closed. The PCM, and the keeper thread that makes the calls on it that
// allocate, are in alsa_pcm.h.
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
// multisine is not, without the equalizer. Through the run, both threads publish ALSA's delay
// report every 100 ms, and the listener watches the loop from them (keeper/loop_watch.h): when
// it moves (an underrun, frames lost on capture, a server's latency changed), capture skips
// frames or hands out silence until it is whole again.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/constants.h"
#include "keeper/loop_start.h"
#include "platform/wave/alsa_pcm.h"
#include "platform/wave/header_queue.h"
#include "platform/wave/kept_stream.h"

namespace anc::wave {

using namespace alsa; // the device's PCM and its keeper

namespace {

bool alignment_on() {
    return !switched_off(std::getenv("ANC_ALSA_ALIGN"));
}

// The equalizer (with the alignment only): ANC_ALSA_EQ=0 turns it off.
bool equalizer_on() {
    return alignment_on() && !switched_off(std::getenv("ANC_ALSA_EQ"));
}

// Device thread: ALSA's delay report into `timing`, with the frames through the PCM so far.
void report_timing(Timing& timing, snd_pcm_t* pcm, long long frames, long long& last_ns) {
    report_timing(timing, last_ns, [pcm, frames](long long& through, long long& delay) {
        snd_pcm_sframes_t reported = 0;
        if (snd_pcm_delay(pcm, &reported) < 0) {
            return false;
        }
        through = frames;
        delay = reported;
        return true;
    });
}

} // namespace

namespace {

// Capture thread: an xrun or a lost PCM, told to the playback device's listener.
void note_trouble(CaptureTimeline* timeline) {
    if (timeline != nullptr) {
        timeline->troubles.fetch_add(1, std::memory_order_relaxed);
    }
}

} // namespace

struct WaveInDevice : AlsaDevice {
    CaptureKeeping keeping; // its timeline null: capture runs from waveInStart only
};

struct WaveOutDevice : AlsaDevice {
    PlaybackKeeping keeping;
};

namespace {

// Capture. Without a timeline the PCM runs from waveInStart on. With one it runs from the open on
// (for the probe), and the blocks begin where the PCM stood at waveInStart (the frames it held
// then are from before, and are passed over), or, with a probe to be played, once its echo is
// over, whichever comes later. A stop ends the timeline's part: a later start begins from an empty
// buffer, as without one.
void capture_loop(WaveInDevice& device) {
    std::int16_t period[CAPTURE_BUFFER_FRAMES * MAX_CHANNELS];
    CaptureTimeline* timeline = device.keeping.timeline.get();
    long long natural_start = 0; // with a timeline: where the PCM stood at waveInStart
    bool started = false;        // capture was asked for and has begun
    bool running = false;        // the PCM runs (false again after an xrun until restarted)
    Job job = Job::START;        // what the keeper last had the PCM for
    bool prepared = false;       // prepared afresh, ready for a start from an empty buffer
    long long reported_ns = 0;   // the last delay report's
    const auto hand = [&](Job what, int error = 0) {
        job = what;
        hand_over(device, {what, error});
    };
    while (!device.quit.load(std::memory_order_acquire)) {
        if (device.pcm == nullptr) {
            const Adopted adopted = adopt(device);
            if (adopted == Adopted::NONE) {
                continue;
            }
            running = false; // started or not: its state tells
            prepared = (prepared || job == Job::PREPARE) && adopted == Adopted::SAME;
            if (adopted == Adopted::NEW) {
                note_trouble(timeline);
                // Before the blocks began, the positions before the loss mean nothing now; once
                // they run, the timeline goes on counting what is read, and the listener measures
                // where the loop went.
                if (timeline != nullptr && timeline->start.load(std::memory_order_relaxed) < 0) {
                    timeline = nullptr;
                }
            }
        }
        const std::uint32_t seen = wake_seen(device.device_wake);
        const bool asked = device.active_request.load(std::memory_order_acquire);
        if (!asked && (started || timeline == nullptr)) {
            if (started) {
                started = false;
                running = false;
                timeline = nullptr;
                hand(Job::STOP); // answered while the keeper has the PCM
                continue;
            }
            answer(device, false);
            idle(device, seen);
            continue;
        }
        if (asked && !started && timeline == nullptr && !prepared) {
            // What a sound server captured between the open and now is not this capture's:
            // begin from an empty buffer.
            hand(Job::PREPARE);
            continue;
        }
        if (!running) {
            if (snd_pcm_state(device.pcm) != SND_PCM_STATE_RUNNING) {
                hand(Job::START);
                continue;
            }
            running = true;
        }
        if (asked && !started) {
            if (timeline != nullptr) {
                const snd_pcm_sframes_t held = snd_pcm_avail_update(device.pcm);
                natural_start = timeline->read.load(std::memory_order_relaxed) +
                                std::max<snd_pcm_sframes_t>(held, 0);
                timeline->asked.store(true, std::memory_order_release);
            }
            started = true;
            prepared = false;
            answer(device, true);
        }
        if (timeline != nullptr && started && timeline->start.load(std::memory_order_relaxed) < 0) {
            device.dropped_frames.fetch_add(
                begin_blocks(device.keeping, device.queue, device.channels, natural_start),
                std::memory_order_relaxed);
        }
        const int ready = snd_pcm_wait(device.pcm, WAIT_MS);
        if (ready < 0) {
            note_trouble(timeline);
            hand(Job::RECOVER, ready);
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
            note_trouble(timeline);
            hand(Job::RECOVER, static_cast<int>(got));
            continue;
        }
        if (device.quit.load(std::memory_order_acquire)) {
            break; // a read that returned after a close gave up waiting: the blocks are gone
        }
        long skip = 0; // frames from before the start
        if (timeline != nullptr) {
            skip = frames_read(*timeline, period, static_cast<long>(got), device.channels, started);
            report_timing(timeline->timing, device.pcm,
                          timeline->read.load(std::memory_order_relaxed), reported_ns);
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
    long long reported_ns = 0; // the last delay report's
    // When the stream would run dry, as of the last write; an underrun's silence is counted
    // from there (or from when it was seen, if earlier) to the restart.
    long long dry_at_ns = 0;
    bool underran = false;
    const auto trouble = [&](int error) {
        device.keeping.troubles.fetch_add(1, std::memory_order_relaxed);
        if (error == -EPIPE && !underran) {
            underran = true; // silent since it ran dry, and at least since now
            dry_at_ns = std::min(dry_at_ns, monotonic_ns());
        }
        hand_over(device, {Job::RECOVER, error});
    };
    while (!device.quit.load(std::memory_order_acquire)) {
        if (device.pcm == nullptr) {
            const Adopted adopted = adopt(device);
            if (adopted == Adopted::NONE) {
                continue;
            }
            if (adopted == Adopted::NEW) {
                playing = false;
                device.keeping.troubles.fetch_add(1, std::memory_order_relaxed);
            }
        }
        const std::uint32_t seen = wake_seen(device.device_wake);
        if (!device.active_request.load(std::memory_order_acquire)) {
            if (!halted) {
                halted = true;
                hand_over(device, {Job::HALT}); // answered while the keeper has the PCM
                continue;
            }
            answer(device, false);
            idle(device, seen);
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
                played_silence(device.keeping, cursor, PERIOD_FRAMES);
                device.silent_frames.fetch_add(PERIOD_FRAMES, std::memory_order_relaxed);
            }
            playing = true;
            pending = bytes / frame_bytes;
            at = 0;
        }
        const int ready = snd_pcm_wait(device.pcm, WAIT_MS);
        if (ready < 0) {
            trouble(ready);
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
            trouble(static_cast<int>(put)); // the same frames go again
            continue;
        }
        at += static_cast<snd_pcm_uframes_t>(put);
        pending -= static_cast<snd_pcm_uframes_t>(put);
        const long long now = monotonic_ns();
        device.moved_ns.store(now, std::memory_order_relaxed);
        const bool prepared = snd_pcm_state(device.pcm) == SND_PCM_STATE_PREPARED;
        if (prepared && underran) {
            underran = false;
            const long long silent =
                (now - dry_at_ns) * device.format.nSamplesPerSec / 1000000000LL;
            device.silent_frames.fetch_add(static_cast<unsigned long long>(std::max(silent, 0LL)),
                                           std::memory_order_relaxed);
        }
        const snd_pcm_sframes_t room = snd_pcm_avail_update(device.pcm);
        if (room >= 0 && static_cast<snd_pcm_uframes_t>(room) <= device.buffer_frames) {
            dry_at_ns = now + static_cast<long long>(device.buffer_frames -
                                                     static_cast<snd_pcm_uframes_t>(room)) *
                                  1000000000LL / device.format.nSamplesPerSec;
        }
        // Frames written to the PCM: those given out, less what is still pending.
        if (device.keeping.timeline != nullptr) {
            report_timing(device.keeping.timing, device.pcm,
                          cursor.written - static_cast<long long>(pending), reported_ns);
        }
        if (prepared) {
            hand_over(device, {Job::START}); // the first frames written, or again after an xrun
        }
    }
}

// The capture device open now, whose timeline a playback device opened next aligns on.
std::atomic<WaveInDevice*> open_capture{nullptr};

// With ANC_ALSA_STATS: what the keeper did, with its figures.
void print_alignment(const WaveOutDevice& device) {
    if (std::getenv("ANC_ALSA_STATS") != nullptr) {
        std::fputs(
            keeping_report("alsa", device.keeping, "ANC_ALSA_ALIGN=0", "ANC_ALSA_EQ=0").c_str(),
            stderr);
    }
}

} // namespace

MMRESULT waveInOpen(HWAVEIN* handle, UINT device_id, const WAVEFORMATEX* format, DWORD_PTR callback,
                    DWORD_PTR instance, DWORD open_flags) {
    (void)callback;
    (void)instance;
    // Aligning, the capture runs from the open on, with a timeline and room for the probe.
    const bool align = alignment_on();
    const MMRESULT result = open_device(
        handle, device_id, format, open_flags, SND_PCM_STREAM_CAPTURE, 1, CAPTURE_BUFFER_FRAMES,
        false,
        [align](WaveInDevice& device) {
            if (align) {
                device.keeping.timeline = make_capture_timeline(equalizer_on());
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
            begin_keeping(device.keeping, capture ? capture->keeping.timeline : nullptr,
                          equalizer_on(), device.channels);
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
