// The room device: the wave API's capture and playback devices over the virtual room. One
// room serves both: its speakers sound the playback blocks in the order written, its
// microphone fills the capture blocks in the order added. The queues and the header handling
// are the ones every device shares (header_queue.h).
//
// Real time: a device thread runs one tick every 25 ms on a steady clock; a tick sounds one
// playback block (or silence) and computes the microphone block of the same stream indices,
// which it hands to the head capture block. Lock-step: the program's own thread runs ticks
// inside waveInStart, waveInAddBuffer and waveOutWrite, sounding a written playback block
// when the microphone needs it and computing a microphone block when a capture block is
// queued. A room with a delay below zero hears ahead of the microphone's index: its speakers
// first sound that many frames before the microphone hears anything, as a device whose
// playback started before its capture. Ticks neither allocate nor lock: the recording goes
// through a fixed ring to a writer thread, which streams it into temporary files.
#include "platform/wave/room_device.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "common/constants.h"
#include "io/wav_file.h"
#include "platform/wave/header_queue.h"
#include "platform/wave/spsc_ring.h"
#include "platform/wave/wake.h"
#include "platform/wave/wave_api.h"

namespace anc::wave {

struct WaveInDevice {
    bool open = false;
    HeaderQueue queue;
    std::atomic<bool> running{false}; // between waveInStart and waveInStop
    std::atomic<bool> busy{false};    // the device thread is inside a capture step
};

struct WaveOutDevice {
    bool open = false;
    HeaderQueue queue;
    bool paused = false;              // waveOutPause was called; writes no longer start it
    std::atomic<bool> playing{false}; // from the first write until waveOutPause
    std::atomic<bool> busy{false};    // the device thread is inside a playback step
};

namespace {

constexpr int BLOCK_BYTES_OUT = BLOCK_FRAMES * 2 * 2;
constexpr int BLOCK_BYTES_IN = BLOCK_FRAMES * 2;

// One tick as the recording keeps it.
struct RecordBlock {
    std::int16_t frames[BLOCK_FRAMES][2]; // what the speakers sounded
    int frame_count;                      // BLOCK_FRAMES, or 0 when the tick sounded none
    std::int16_t mic[BLOCK_FRAMES];       // what the microphone delivered
    int mic_count;                        // how many of mic were delivered
};

// The recording: blocks from the ticks to a writer thread, which appends them to the two
// files. The writer sleeps until a tick or the close wakes it.
struct Recorder {
    bool active = false;
    SpscRing<RecordBlock, 1024> ring; // 25.6 s of sound
    std::atomic<bool> closing{false};
    Wake posted; // a block, or the close
    std::atomic<std::uint64_t> lost{0};
    std::uint64_t ticks = 0;      // ticks recorded or lost; the ticks'
    std::uint64_t first_lost = 0; // tick numbers of the first and the last block lost
    std::uint64_t last_lost = 0;
    room::OutputFolder folder;
    room::WavWriter playback;
    room::WavWriter mic;
    std::thread writer;

    void write_out() {
        for (;;) {
            const std::uint32_t seen = wake_seen(posted);
            const bool last = closing.load(std::memory_order_acquire);
            const RecordBlock* block = ring.front();
            if (block == nullptr) {
                if (last) {
                    return;
                }
                wait_for_wake(posted, seen);
                continue;
            }
            room::record_tick(playback, mic, &block->frames[0][0], block->frame_count, block->mic,
                              block->mic_count);
            ring.pop_front();
        }
    }
};

// A single-producer/single-consumer ring of ticks for one observer.
struct Observer {
    static constexpr std::uint32_t CAPACITY = 128; // 3.2 s of sound

    std::atomic<bool> open{false};
    std::vector<RoomTick> ring;         // CAPACITY ticks, allocated when the observer opens
    std::atomic<std::uint32_t> head{0}; // ticks read; the reader's
    std::atomic<std::uint32_t> tail{0}; // ticks written; the ticks'

    void put(std::int64_t sound_first, const std::int16_t (&frames)[BLOCK_FRAMES][2],
             std::int64_t mic_first, const std::int16_t (&mic)[BLOCK_FRAMES]) {
        if (!open.load(std::memory_order_acquire) || (sound_first < 0 && mic_first < 0)) {
            return;
        }
        const std::uint32_t t = tail.load(std::memory_order_relaxed);
        if (t - head.load(std::memory_order_acquire) == CAPACITY) {
            return;
        }
        RoomTick& tick = ring[t % CAPACITY];
        tick.sound_first = sound_first;
        if (sound_first >= 0) {
            std::memcpy(tick.frames, frames, sizeof frames);
        }
        tick.mic_first = mic_first;
        if (mic_first >= 0) {
            std::memcpy(tick.mic, mic, sizeof mic);
        }
        tail.store(t + 1, std::memory_order_release);
    }
};

struct RoomDevice {
    RoomDeviceConfig config;
    room::RoomModel model;
    keeper::FilterState filter; // the equalizer's, on the thread that computes the microphone
    WaveInDevice in;
    WaveOutDevice out;
    std::thread clock;
    std::atomic<bool> clock_stop{false};
    std::atomic<std::uint64_t> dry_frames{0};
    std::atomic<std::uint64_t> dropped_samples{0};
    Recorder recorder;
    Observer observers[ROOM_OBSERVER_COUNT];
};

RoomDevice& room_device() {
    static RoomDevice device; // static storage: the room's histories are large
    return device;
}

bool lock_step(const RoomDevice& d) {
    return d.config.clock == RoomClock::lock_step;
}

// Hands a finished tick to the recording: the block the speakers sounded and the microphone
// block, either of which the tick may not have (null). In lock-step the program's thread waits
// for the writer to make room (it always does, since it only drains); in real time a full ring
// loses the block, and the loss is counted.
void record(RoomDevice& d, const std::int16_t (*frames)[2], const std::int16_t* mic,
            int mic_count) {
    Recorder& r = d.recorder;
    if (!r.active) {
        return;
    }
    RecordBlock* block = r.ring.back();
    while (block == nullptr && lock_step(d)) {
        std::this_thread::yield();
        block = r.ring.back();
    }
    const std::uint64_t tick = r.ticks++;
    if (block == nullptr) {
        const std::uint64_t lost = r.lost.load(std::memory_order_relaxed);
        if (lost == 0) {
            r.first_lost = tick;
        }
        r.last_lost = tick;
        r.lost.store(lost + 1, std::memory_order_release);
        return;
    }
    block->frame_count = frames ? BLOCK_FRAMES : 0;
    if (frames) {
        std::memcpy(block->frames, frames, sizeof block->frames);
    }
    block->mic_count = mic ? mic_count : 0;
    if (mic) {
        std::memcpy(block->mic, mic, sizeof block->mic);
    }
    r.ring.push_back();
    wake_up(r.posted);
}

// The speakers sound the head playback block (or silence, counted as dry once playback has
// started) into frames.
void sound_block(RoomDevice& d, std::int16_t (&frames)[BLOCK_FRAMES][2]) {
    std::size_t played = 0;
    d.out.busy.store(true);
    if (d.out.playing.load()) {
        played = drain_playback(d.out.queue, reinterpret_cast<char*>(frames), BLOCK_BYTES_OUT);
    }
    d.out.busy.store(false);
    if (played < BLOCK_BYTES_OUT) {
        std::memset(reinterpret_cast<char*>(frames) + played, 0, BLOCK_BYTES_OUT - played);
        if (d.out.playing.load(std::memory_order_relaxed)) {
            d.dry_frames.fetch_add((BLOCK_BYTES_OUT - played) / 4, std::memory_order_relaxed);
        }
    }
    d.model.sound(&frames[0][0], BLOCK_FRAMES);
}

// The microphone hears its next block, which goes to the head capture block (or is dropped).
// Returns how many samples were delivered.
int listen_block(RoomDevice& d, std::int16_t (&mic)[BLOCK_FRAMES]) {
    d.model.listen(mic, BLOCK_FRAMES);
    // The program hears it through the keeper's equalizer, where the room has one; the
    // recording and the observers hear the microphone itself.
    std::int16_t equalized[BLOCK_FRAMES];
    const std::int16_t* heard = mic;
    if (d.model.setup.equalizer) {
        keeper::run_filter(*d.model.setup.equalizer, d.filter, mic, equalized, BLOCK_FRAMES);
        heard = equalized;
    }
    int delivered = 0;
    d.in.busy.store(true);
    if (d.in.running.load()) {
        const std::size_t dropped =
            fill_capture(d.in.queue, reinterpret_cast<const char*>(heard), BLOCK_BYTES_IN);
        delivered = static_cast<int>((BLOCK_BYTES_IN - dropped) / 2);
        d.dropped_samples.fetch_add(dropped / 2, std::memory_order_relaxed);
    }
    d.in.busy.store(false);
    return delivered;
}

// One tick: the speakers sound a block if `sound`, then the microphone hears a block if the
// speakers have sounded all it hears and `listen` allows it. With delays of zero or more both
// happen on every tick, at the same stream indices; a delay below zero makes the first ticks
// sound only, so that the speakers run that far ahead of the microphone (as playback that
// started before capture).
void tick(RoomDevice& d, bool sound, bool listen) {
    std::int16_t frames[BLOCK_FRAMES][2];
    std::int16_t mic[BLOCK_FRAMES];
    const std::int64_t sound_first = sound ? d.model.sounded : -1;
    if (sound) {
        sound_block(d, frames);
    }
    const bool heard = listen && d.model.can_listen(BLOCK_FRAMES);
    const std::int64_t mic_first = heard ? d.model.heard : -1;
    const int delivered = heard ? listen_block(d, mic) : 0;
    record(d, sound ? frames : nullptr, heard ? mic : nullptr, delivered);
    for (Observer& observer : d.observers) {
        observer.put(sound_first, frames, mic_first, mic);
    }
}

// Lock-step: runs the ticks that are due, on the caller's thread: the speakers sound a written
// block whenever the microphone needs more of them, and the microphone hears a block whenever
// a capture block is queued for it.
void pump(RoomDevice& d) {
    if (!lock_step(d)) {
        return;
    }
    while (d.in.open && d.out.open && d.in.running.load() && d.out.playing.load()) {
        const bool sound = !d.model.can_listen(BLOCK_FRAMES) && d.out.queue.front() != nullptr;
        const bool listen = d.in.queue.front() != nullptr;
        if (!sound && !(listen && d.model.can_listen(BLOCK_FRAMES))) {
            return;
        }
        tick(d, sound, listen);
    }
}

void run_clock(RoomDevice& d) {
    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::microseconds(1000000 * BLOCK_FRAMES / SAMPLE_RATE);
    auto next = clock::now();
    for (;;) {
        next += period;
        std::this_thread::sleep_until(next);
        if (d.clock_stop.load(std::memory_order_acquire)) {
            return;
        }
        tick(d, true, true);
    }
}

// The room comes to life when the first of its two devices opens, and stops when the last
// one closes.
void room_opens(RoomDevice& d) {
    if (d.in.open || d.out.open) {
        return;
    }
    d.model.reset();
    d.filter = keeper::FilterState{};
    if (!lock_step(d)) {
        d.clock_stop.store(false);
        d.clock = std::thread(run_clock, std::ref(d));
    }
}

void room_closes(RoomDevice& d) {
    if (d.in.open || d.out.open) {
        return;
    }
    if (d.clock.joinable()) {
        d.clock_stop.store(true, std::memory_order_release);
        d.clock.join();
    }
}

// Waits until the device thread is outside a step of this device: once a stop or pause has
// been published, no block of it is touched any more. The step is short, so the wait is too.
//
// The handshake is two stores each followed by a load of the other side's flag: the device
// thread stores busy and then loads running (or playing), the program's thread stores running
// and then loads busy. Every one of these is sequentially consistent (the default order), and
// it has to be: with release stores and acquire loads each thread may see its own store take
// effect after its load, so both could read the other's old value, the program finding busy
// false while the device thread still finds running true and goes on filling a block after
// waveInStop or a close has returned. The single total order of seq_cst operations rules that
// out: whichever store comes first in it is seen by the other side's load.
void wait_idle(const std::atomic<bool>& busy) {
    while (busy.load()) {
        std::this_thread::yield();
    }
}

// The open device behind a handle, or null for any other handle.
WaveInDevice* opened(HWAVEIN handle) {
    return if_open(capture_device_of(handle), room_device().in);
}
WaveOutDevice* opened(HWAVEOUT handle) {
    return if_open(playback_device_of(handle), room_device().out);
}

} // namespace

std::string room_device_configure(RoomDeviceConfig config) {
    RoomDevice& d = room_device();
    room_device_finish(); // a recording left from an earlier run
    Recorder& r = d.recorder;
    if (!config.record_dir.empty()) {
        std::string error = r.folder.begin(config.record_dir, true);
        if (error.empty()) {
            error = r.playback.open(r.folder, "playback.wav", 2);
        }
        if (error.empty()) {
            error = r.mic.open(r.folder, "mic.wav", 1);
        }
        if (!error.empty()) {
            r.playback.finish();
            r.mic.finish();
            r.folder.discard();
            return error;
        }
        r.ring.clear();
        r.ticks = 0;
        r.lost.store(0);
        r.closing.store(false);
        r.active = true;
        r.writer = std::thread([&r] { r.write_out(); });
    }
    d.config = std::move(config);
    d.model.setup = d.config.setup;
    d.dry_frames.store(0);
    d.dropped_samples.store(0);
    return "";
}

void room_device_open_observer(RoomObserver which) {
    Observer& observer = room_device().observers[static_cast<int>(which)];
    observer.ring.resize(Observer::CAPACITY);
    observer.head.store(0);
    observer.tail.store(0);
    observer.open.store(true, std::memory_order_release);
}

bool room_device_read_observer(RoomObserver which, RoomTick& tick) {
    Observer& observer = room_device().observers[static_cast<int>(which)];
    const std::uint32_t h = observer.head.load(std::memory_order_relaxed);
    if (!observer.open.load(std::memory_order_acquire) ||
        h == observer.tail.load(std::memory_order_acquire)) {
        return false;
    }
    tick = observer.ring[h % Observer::CAPACITY];
    observer.head.store(h + 1, std::memory_order_release);
    return true;
}

RoomDeviceCounts room_device_counts() {
    RoomDevice& d = room_device();
    return {d.dry_frames.load(), d.dropped_samples.load(), d.recorder.lost.load()};
}

namespace {

std::string seconds_at(std::uint64_t tick) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s",
                  static_cast<double>(tick) * BLOCK_FRAMES / SAMPLE_RATE);
    return text;
}

} // namespace

std::string room_device_finish() {
    RoomDevice& d = room_device();
    Recorder& r = d.recorder;
    if (!r.active) {
        return "";
    }
    r.closing.store(true, std::memory_order_release);
    wake_up(r.posted);
    r.writer.join();
    r.active = false;
    std::string error = r.playback.finish();
    const std::string mic_error = r.mic.finish();
    if (error.empty()) {
        error = mic_error;
    }
    if (!error.empty()) {
        r.folder.discard();
        return error;
    }
    error = r.folder.commit();
    if (!error.empty()) {
        return error;
    }
    // Complete files, but not the whole run: they are kept, and the message says what is
    // missing from them.
    const std::string& dir = d.config.record_dir;
    const std::uint64_t lost = r.lost.load();
    if (lost > 0) {
        return std::to_string(lost) + " blocks (" + seconds_at(lost) +
               ") could not be recorded in time, from " + seconds_at(r.first_lost) + " to " +
               seconds_at(r.last_lost + 1) + " of the run: the recording in " + dir +
               " is kept without them";
    }
    if (r.playback.at_limit || r.mic.at_limit) {
        return "the recording reached the largest size of a WAV file (4 GiB) after " +
               seconds_at(static_cast<std::uint64_t>(r.playback.frames_written / BLOCK_FRAMES)) +
               ": the recording in " + dir + " is kept up to there";
    }
    return "";
}

MMRESULT waveInOpen(HWAVEIN* handle, UINT device_id, const WAVEFORMATEX* format,
                    DWORD_PTR /*callback*/, DWORD_PTR /*instance*/, DWORD open_flags) {
    RoomDevice& d = room_device();
    MMRESULT result = check_open(handle, device_id, format, open_flags, 1);
    if (result == MMSYSERR_NOERROR && d.in.open) {
        result = MMSYSERR_ALLOCATED;
    }
    if (result != MMSYSERR_NOERROR) {
        return result;
    }
    room_opens(d);
    d.in.queue.discard();
    d.in.running.store(false);
    d.in.open = true;
    *handle = handle_of(&d.in);
    return MMSYSERR_NOERROR;
}

MMRESULT waveInPrepareHeader(HWAVEIN handle, WAVEHDR* header, UINT header_size) {
    auto* const device = opened(handle);
    if (device == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    return prepare_header(header, header_size);
}

MMRESULT waveInAddBuffer(HWAVEIN handle, WAVEHDR* header, UINT header_size) {
    auto* const device = opened(handle);
    if (device == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    const MMRESULT result = queue_header(device->queue, header, header_size);
    pump(room_device());
    return result;
}

MMRESULT waveInStart(HWAVEIN handle) {
    auto* const device = opened(handle);
    if (device == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    device->running.store(true);
    pump(room_device());
    return MMSYSERR_NOERROR;
}

MMRESULT waveInStop(HWAVEIN handle) {
    auto* const device = opened(handle);
    if (device == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    device->running.store(false);
    wait_idle(device->busy);
    return MMSYSERR_NOERROR;
}

MMRESULT waveInUnprepareHeader(HWAVEIN handle, WAVEHDR* header, UINT header_size) {
    auto* const device = opened(handle);
    if (device == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    return unprepare_header(device->queue, header, header_size);
}

MMRESULT waveInClose(HWAVEIN handle) {
    auto* const device = opened(handle);
    if (device == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    RoomDevice& d = room_device();
    device->running.store(false);
    wait_idle(device->busy);
    device->open = false;
    room_closes(d);
    device->queue.discard();
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutOpen(HWAVEOUT* handle, UINT device_id, const WAVEFORMATEX* format,
                     DWORD_PTR /*callback*/, DWORD_PTR /*instance*/, DWORD open_flags) {
    RoomDevice& d = room_device();
    MMRESULT result = check_open(handle, device_id, format, open_flags, 2);
    if (result == MMSYSERR_NOERROR && d.out.open) {
        result = MMSYSERR_ALLOCATED;
    }
    if (result != MMSYSERR_NOERROR) {
        return result;
    }
    room_opens(d);
    d.out.queue.discard();
    d.out.playing.store(false);
    d.out.paused = false;
    d.out.open = true;
    *handle = handle_of(&d.out);
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutPrepareHeader(HWAVEOUT handle, WAVEHDR* header, UINT header_size) {
    auto* const device = opened(handle);
    if (device == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    return prepare_header(header, header_size);
}

MMRESULT waveOutWrite(HWAVEOUT handle, WAVEHDR* header, UINT header_size) {
    auto* const device = opened(handle);
    if (device == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    const MMRESULT result = queue_header(device->queue, header, header_size, true);
    if (result == MMSYSERR_NOERROR && !device->paused) {
        device->playing.store(true); // the first write starts playback
    }
    pump(room_device());
    return result;
}

MMRESULT waveOutPause(HWAVEOUT handle) {
    auto* const device = opened(handle);
    if (device == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    device->paused = true;
    device->playing.store(false);
    wait_idle(device->busy);
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutUnprepareHeader(HWAVEOUT handle, WAVEHDR* header, UINT header_size) {
    auto* const device = opened(handle);
    if (device == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    return unprepare_header(device->queue, header, header_size);
}

MMRESULT waveOutClose(HWAVEOUT handle) {
    auto* const device = opened(handle);
    if (device == nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    RoomDevice& d = room_device();
    device->playing.store(false);
    wait_idle(device->busy);
    device->open = false;
    room_closes(d);
    device->queue.discard();
    return MMSYSERR_NOERROR;
}

} // namespace anc::wave
