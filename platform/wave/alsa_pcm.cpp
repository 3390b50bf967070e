// The ALSA device's PCM and its keeper thread (alsa_pcm.h says what they are).
#include "platform/wave/alsa_pcm.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace anc::wave::alsa {

long long monotonic_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

void silent_alsa_error(const char*, int, const char*, int, const char*, ...) {}

namespace {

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

} // namespace

void wake_keeper(AlsaDevice& device) {
    wake_up(device.keeper_wake);
}

void idle(AlsaDevice& device, std::uint32_t seen) {
    if (!device.quit.load(std::memory_order_acquire)) {
        wait_for_wake(device.device_wake, seen);
    }
}

void answer(AlsaDevice& device, bool active) {
    if (device.active.exchange(active, std::memory_order_acq_rel) != active) {
        device.answered.release();
    }
}

void hand_over(AlsaDevice& device, Handover handover) {
    if (handover.job == Job::RECOVER && (handover.error == -EPIPE || handover.error == -ESTRPIPE)) {
        device.xruns.fetch_add(1, std::memory_order_relaxed);
    }
    device.handover.store(handover, std::memory_order_relaxed);
    device.handed.store(device.pcm, std::memory_order_release);
    device.pcm = nullptr;
    wake_keeper(device);
}

Adopted adopt(AlsaDevice& device) {
    const std::uint32_t seen = wake_seen(device.device_wake);
    answer(device, device.active_request.load(std::memory_order_acquire));
    snd_pcm_t* const pcm = device.returned.exchange(nullptr, std::memory_order_acquire);
    if (pcm == nullptr) {
        idle(device, seen);
        return Adopted::NONE;
    }
    device.pcm = pcm;
    return device.returned_new.load(std::memory_order_relaxed) ? Adopted::NEW : Adopted::SAME;
}

namespace {

// Keeper: a PCM for the device thread to take.
void give_back(AlsaDevice& device, snd_pcm_t* pcm, bool opened_anew) {
    device.returned_new.store(opened_anew, std::memory_order_relaxed);
    device.returned.store(pcm, std::memory_order_release);
    wake_up(device.device_wake);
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

// Keeper: a playback PCM that underran, set up again with twice the buffer (up to
// PLAYBACK_BUFFER_MAX); 0, or the error to recover from as before.
int grow_playback_buffer(AlsaDevice& device, snd_pcm_t* pcm) {
    if (device.buffer_request >= PLAYBACK_BUFFER_MAX) {
        return -EPIPE;
    }
    device.buffer_request = std::min(2 * device.buffer_request, PLAYBACK_BUFFER_MAX);
    snd_pcm_drop(pcm);
    snd_pcm_uframes_t buffer = device.buffer_request;
    if (snd_pcm_hw_free(pcm) < 0 || configure(pcm, device.format, buffer) < 0) {
        return -EPIPE;
    }
    device.buffer_frames = buffer;
    return 0;
}

// Keeper: does a job; 0, or an error that cannot be recovered.
int do_job(AlsaDevice& device, snd_pcm_t* pcm, Handover handover) {
    switch (handover.job) {
    case Job::PREPARE:
        snd_pcm_drop(pcm);
        return snd_pcm_prepare(pcm);
    case Job::START: {
        const int err = snd_pcm_start(pcm);
        return err < 0 ? snd_pcm_recover(pcm, err, 1) : 0; // recovered: started again later
    }
    case Job::STOP:
        snd_pcm_drop(pcm);
        return 0;
    case Job::HALT:
        halt_playback(pcm);
        return 0;
    case Job::RECOVER:
        if (handover.error == -EPIPE && device.stream == SND_PCM_STREAM_PLAYBACK &&
            grow_playback_buffer(device, pcm) == 0) {
            return 0;
        }
        return snd_pcm_recover(pcm, handover.error, 1);
    }
    return 0;
}

// Keeper: whether the errors to recover from come too thick for the PCM to be working.
bool in_error_storm(AlsaDevice& device, Job job) {
    if (job != Job::RECOVER) {
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - device.storm_from > STORM_WINDOW) {
        device.storm_from = now;
        device.storm_errors = 0;
    }
    return ++device.storm_errors > STORM_ERRORS;
}

// Keeper: what the device thread handed over, the job done, handed back. A failure that cannot
// be recovered (or errors in a storm) loses the device: its PCM is closed, and opened again until
// that works or the device is closed.
void service(AlsaDevice& device, snd_pcm_t* pcm, Handover handover) {
    if (!in_error_storm(device, handover.job) && do_job(device, pcm, handover) >= 0) {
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

} // namespace

// The keeper's thread: serves the device thread until it has ended, then closes its PCM (and
// one handed back too late to be taken). With a sound server that stopped answering, these calls
// wait for it, and close_device waits for this thread only so long.
void keep(AlsaDevice& device) {
    while (true) {
        const std::uint32_t seen = wake_seen(device.keeper_wake);
        if (snd_pcm_t* pcm = device.handed.exchange(nullptr, std::memory_order_acquire)) {
            service(device, pcm, device.handover.load(std::memory_order_relaxed));
            continue;
        }
        if (device.finished.load(std::memory_order_acquire)) {
            break;
        }
        wait_for_wake(device.keeper_wake, seen);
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
    device.answered.release();
}

void halt_playback(snd_pcm_t* pcm) {
    if (snd_pcm_state(pcm) != SND_PCM_STATE_RUNNING || snd_pcm_pause(pcm, 1) < 0) {
        snd_pcm_drop(pcm);
    }
}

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

void request(AlsaDevice& device, bool active) {
    device.active_request.store(active, std::memory_order_release);
    wake_up(device.device_wake);
    const auto limit = std::chrono::steady_clock::now() + ACK_LIMIT;
    while (device.active.load(std::memory_order_acquire) != active) {
        if (!device.answered.try_acquire_until(limit)) {
            break;
        }
    }
}

// Ends the thread and then its keeper, which closes the PCM. Threads that have not ended within
// CLOSE_LIMIT are stuck in a call into ALSA or a plugin (the pulse plugin waits without a
// timeout for a sound server that has stopped answering): they are left behind, detached, with
// their PCM and their device, and false is returned, so that a close never hangs the program.
// Once such a call returns, the device thread sees quit and ends without touching a block.
bool close_device(AlsaDevice& device, const char* name) {
    device.quit.store(true, std::memory_order_release);
    wake_up(device.device_wake);
    const auto limit = std::chrono::steady_clock::now() + CLOSE_LIMIT;
    while (!device.keeper_finished.load(std::memory_order_acquire)) {
        if (!device.answered.try_acquire_until(limit)) {
            break;
        }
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

} // namespace anc::wave::alsa
