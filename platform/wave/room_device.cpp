// The room device: the wave API's capture and playback devices over the virtual room. One
// room serves both: its speakers sound the playback blocks in the order written, its
// microphone fills the capture blocks in the order added. The queues and the header handling
// are the ones every device shares (header_queue.h).
//
// Real time: a device thread runs one tick every 25 ms on a steady clock. Lock-step: the
// program's own thread runs a tick inside waveInStart, waveInAddBuffer and waveOutWrite as
// long as a written playback block and a queued capture block are both waiting. A tick sounds
// one playback block (or silence), computes the microphone block of the same stream indices,
// and hands it to the head capture block. Ticks neither allocate nor lock: the recording goes
// through a fixed ring to a writer thread, which streams it into temporary files.
#include "platform/wave/room_device.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "common/constants.h"
#include "platform/wave/header_queue.h"
#include "platform/wave/wave_api.h"
#include "room/wav_file.h"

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
    std::int16_t mic[BLOCK_FRAMES];       // what the microphone delivered
    int mic_count;                        // how many of mic were delivered
};

// The recording: a single-producer/single-consumer ring of blocks from the ticks to a writer
// thread, which appends them to the two files.
struct Recorder {
    static constexpr std::uint32_t CAPACITY = 1024; // 25.6 s of sound

    bool active = false;
    std::vector<RecordBlock> ring;      // CAPACITY blocks, allocated when the recording opens
    std::atomic<std::uint32_t> head{0}; // blocks written out; the writer's
    std::atomic<std::uint32_t> tail{0}; // blocks recorded; the ticks'
    std::atomic<bool> closing{false};
    std::atomic<std::uint64_t> lost{0};
    room::WavWriter playback;
    room::WavWriter mic;
    std::thread writer;

    // Tick side: the slot for the next block, or null when the ring is full.
    RecordBlock* slot() {
        const std::uint32_t t = tail.load(std::memory_order_relaxed);
        if (t - head.load(std::memory_order_acquire) == CAPACITY)
            return nullptr;
        return &ring[t % CAPACITY];
    }
    void commit() {
        tail.store(tail.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    void write_out() {
        for (;;) {
            const bool last = closing.load(std::memory_order_acquire);
            const std::uint32_t h = head.load(std::memory_order_relaxed);
            const std::uint32_t t = tail.load(std::memory_order_acquire);
            if (h == t) {
                if (last)
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            const RecordBlock& block = ring[h % CAPACITY];
            playback.write(&block.frames[0][0], BLOCK_FRAMES);
            mic.write(block.mic, block.mic_count);
            head.store(h + 1, std::memory_order_release);
        }
    }
};

struct RoomDevice {
    RoomDeviceConfig config;
    room::RoomModel model;
    WaveInDevice in;
    WaveOutDevice out;
    std::thread clock;
    std::atomic<bool> clock_stop{false};
    std::atomic<std::uint64_t> dry_frames{0};
    std::atomic<std::uint64_t> dropped_samples{0};
    Recorder recorder;
};

RoomDevice& room_device() {
    static RoomDevice device; // static storage: the room's histories are large
    return device;
}

bool lock_step(const RoomDevice& d) {
    return d.config.clock == RoomClock::lock_step;
}

// Hands a finished tick to the recording. In lock-step the program's thread waits for the
// writer to make room (it always does, since it only drains); in real time a full ring loses
// the block, and the loss is counted.
void record(RoomDevice& d, const std::int16_t (&frames)[BLOCK_FRAMES][2],
            const std::int16_t (&mic)[BLOCK_FRAMES], int mic_count) {
    Recorder& r = d.recorder;
    if (!r.active)
        return;
    RecordBlock* block = r.slot();
    while (block == nullptr && lock_step(d)) {
        std::this_thread::yield();
        block = r.slot();
    }
    if (block == nullptr) {
        r.lost.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::memcpy(block->frames, frames, sizeof frames);
    std::memcpy(block->mic, mic, sizeof mic);
    block->mic_count = mic_count;
    r.commit();
}

// One tick: the speakers sound the head playback block (or silence), the microphone hears
// the same stream indices, and its block goes to the head capture block (or is dropped).
void tick(RoomDevice& d) {
    std::int16_t frames[BLOCK_FRAMES][2];
    std::size_t played = 0;
    d.out.busy.store(true);
    if (d.out.playing.load())
        played = drain_playback(d.out.queue, reinterpret_cast<char*>(frames), BLOCK_BYTES_OUT);
    d.out.busy.store(false);
    if (played < BLOCK_BYTES_OUT) {
        std::memset(reinterpret_cast<char*>(frames) + played, 0, BLOCK_BYTES_OUT - played);
        if (d.out.playing.load(std::memory_order_relaxed))
            d.dry_frames.fetch_add((BLOCK_BYTES_OUT - played) / 4, std::memory_order_relaxed);
    }
    d.model.sound(&frames[0][0], BLOCK_FRAMES);
    std::int16_t mic[BLOCK_FRAMES];
    d.model.listen(mic, BLOCK_FRAMES);

    int delivered = 0;
    d.in.busy.store(true);
    if (d.in.running.load()) {
        const std::size_t dropped =
            fill_capture(d.in.queue, reinterpret_cast<const char*>(mic), BLOCK_BYTES_IN);
        delivered = static_cast<int>((BLOCK_BYTES_IN - dropped) / 2);
        d.dropped_samples.fetch_add(dropped / 2, std::memory_order_relaxed);
    }
    d.in.busy.store(false);
    record(d, frames, mic, delivered);
}

// Lock-step: runs the ticks that are due, on the caller's thread.
void pump(RoomDevice& d) {
    if (!lock_step(d))
        return;
    while (d.in.open && d.out.open && d.in.running.load() && d.out.playing.load() &&
           d.in.queue.front() != nullptr && d.out.queue.front() != nullptr)
        tick(d);
}

void run_clock(RoomDevice& d) {
    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::microseconds(1000000 * BLOCK_FRAMES / SAMPLE_RATE);
    auto next = clock::now();
    for (;;) {
        next += period;
        std::this_thread::sleep_until(next);
        if (d.clock_stop.load(std::memory_order_acquire))
            return;
        tick(d);
    }
}

// The room comes to life when the first of its two devices opens, and stops when the last
// one closes.
void room_opens(RoomDevice& d) {
    if (d.in.open || d.out.open)
        return;
    d.model.reset();
    if (!lock_step(d)) {
        d.clock_stop.store(false);
        d.clock = std::thread(run_clock, std::ref(d));
    }
}

void room_closes(RoomDevice& d) {
    if (d.in.open || d.out.open)
        return;
    if (d.clock.joinable()) {
        d.clock_stop.store(true, std::memory_order_release);
        d.clock.join();
    }
}

// Waits until the device thread is outside a step of this device: once a stop or pause has
// been published, no block of it is touched any more. The step is short, so the wait is too.
void wait_idle(const std::atomic<bool>& busy) {
    while (busy.load())
        std::this_thread::yield();
}

bool format_is(const WAVEFORMATEX* f, WORD channels) {
    return f != nullptr && f->wFormatTag == WAVE_FORMAT_PCM && f->nChannels == channels &&
           f->nSamplesPerSec == static_cast<DWORD>(SAMPLE_RATE) && f->wBitsPerSample == 16 &&
           f->nBlockAlign == 2 * channels &&
           f->nAvgBytesPerSec == static_cast<DWORD>(SAMPLE_RATE * 2 * channels);
}

MMRESULT check_open(UINT device_id, const WAVEFORMATEX* format, WORD channels, DWORD flags,
                    bool already_open) {
    if (device_id != WAVE_MAPPER && device_id != 0)
        return MMSYSERR_BADDEVICEID;
    if (flags != CALLBACK_NULL)
        return MMSYSERR_INVALPARAM;
    if (!format_is(format, channels))
        return WAVERR_BADFORMAT;
    if (already_open)
        return MMSYSERR_ALLOCATED;
    return MMSYSERR_NOERROR;
}

// The open device behind a handle, or null for any other handle.
WaveInDevice* opened(HWAVEIN handle) {
    WaveInDevice* const device = capture_device_of(handle);
    return device == &room_device().in && device->open ? device : nullptr;
}
WaveOutDevice* opened(HWAVEOUT handle) {
    WaveOutDevice* const device = playback_device_of(handle);
    return device == &room_device().out && device->open ? device : nullptr;
}

} // namespace

std::string room_device_configure(RoomDeviceConfig config) {
    RoomDevice& d = room_device();
    room_device_finish(); // a recording left from an earlier run
    Recorder& r = d.recorder;
    if (!config.record_dir.empty()) {
        const std::string dir = config.record_dir + "/";
        std::string error = r.playback.open(dir + "playback.wav", 2);
        if (error.empty()) {
            error = r.mic.open(dir + "mic.wav", 1);
            if (!error.empty())
                r.playback.discard();
        }
        if (!error.empty())
            return error;
        r.ring.resize(Recorder::CAPACITY);
        r.head.store(0);
        r.tail.store(0);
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

RoomDeviceCounts room_device_counts() {
    RoomDevice& d = room_device();
    return {d.dry_frames.load(), d.dropped_samples.load(), d.recorder.lost.load()};
}

std::string room_device_finish() {
    Recorder& r = room_device().recorder;
    if (!r.active)
        return "";
    r.closing.store(true, std::memory_order_release);
    r.writer.join();
    r.active = false;
    std::string error = r.playback.finish();
    const std::string mic_error = r.mic.finish();
    if (error.empty())
        error = mic_error;
    if (error.empty() && r.lost.load() > 0)
        error = std::to_string(r.lost.load()) + " blocks could not be recorded in time";
    return error;
}

MMRESULT waveInOpen(HWAVEIN* handle, UINT device_id, const WAVEFORMATEX* format,
                    DWORD_PTR /*callback*/, DWORD_PTR /*instance*/, DWORD open_flags) {
    RoomDevice& d = room_device();
    if (handle == nullptr)
        return MMSYSERR_INVALPARAM;
    const MMRESULT result = check_open(device_id, format, 1, open_flags, d.in.open);
    if (result != MMSYSERR_NOERROR)
        return result;
    room_opens(d);
    d.in.queue.discard();
    d.in.running.store(false);
    d.in.open = true;
    *handle = handle_of(&d.in);
    return MMSYSERR_NOERROR;
}

MMRESULT waveInPrepareHeader(HWAVEIN handle, WAVEHDR* header, UINT header_size) {
    auto* const device = opened(handle);
    if (device == nullptr)
        return MMSYSERR_INVALHANDLE;
    return prepare_header(header, header_size);
}

MMRESULT waveInAddBuffer(HWAVEIN handle, WAVEHDR* header, UINT header_size) {
    auto* const device = opened(handle);
    if (device == nullptr)
        return MMSYSERR_INVALHANDLE;
    const MMRESULT result = queue_header(device->queue, header, header_size);
    pump(room_device());
    return result;
}

MMRESULT waveInStart(HWAVEIN handle) {
    auto* const device = opened(handle);
    if (device == nullptr)
        return MMSYSERR_INVALHANDLE;
    device->running.store(true);
    pump(room_device());
    return MMSYSERR_NOERROR;
}

MMRESULT waveInStop(HWAVEIN handle) {
    auto* const device = opened(handle);
    if (device == nullptr)
        return MMSYSERR_INVALHANDLE;
    device->running.store(false);
    wait_idle(device->busy);
    return MMSYSERR_NOERROR;
}

MMRESULT waveInUnprepareHeader(HWAVEIN handle, WAVEHDR* header, UINT header_size) {
    auto* const device = opened(handle);
    if (device == nullptr)
        return MMSYSERR_INVALHANDLE;
    return unprepare_header(device->queue, header, header_size);
}

MMRESULT waveInClose(HWAVEIN handle) {
    auto* const device = opened(handle);
    if (device == nullptr)
        return MMSYSERR_INVALHANDLE;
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
    if (handle == nullptr)
        return MMSYSERR_INVALPARAM;
    const MMRESULT result = check_open(device_id, format, 2, open_flags, d.out.open);
    if (result != MMSYSERR_NOERROR)
        return result;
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
    if (device == nullptr)
        return MMSYSERR_INVALHANDLE;
    return prepare_header(header, header_size);
}

MMRESULT waveOutWrite(HWAVEOUT handle, WAVEHDR* header, UINT header_size) {
    auto* const device = opened(handle);
    if (device == nullptr)
        return MMSYSERR_INVALHANDLE;
    const MMRESULT result = queue_header(device->queue, header, header_size, true);
    if (result == MMSYSERR_NOERROR && !device->paused)
        device->playing.store(true); // the first write starts playback
    pump(room_device());
    return result;
}

MMRESULT waveOutPause(HWAVEOUT handle) {
    auto* const device = opened(handle);
    if (device == nullptr)
        return MMSYSERR_INVALHANDLE;
    device->paused = true;
    device->playing.store(false);
    wait_idle(device->busy);
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutUnprepareHeader(HWAVEOUT handle, WAVEHDR* header, UINT header_size) {
    auto* const device = opened(handle);
    if (device == nullptr)
        return MMSYSERR_INVALHANDLE;
    return unprepare_header(device->queue, header, header_size);
}

MMRESULT waveOutClose(HWAVEOUT handle) {
    auto* const device = opened(handle);
    if (device == nullptr)
        return MMSYSERR_INVALHANDLE;
    RoomDevice& d = room_device();
    device->playing.store(false);
    wait_idle(device->busy);
    device->open = false;
    room_closes(d);
    device->queue.discard();
    return MMSYSERR_NOERROR;
}

} // namespace anc::wave
