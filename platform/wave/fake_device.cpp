// The recording fake wave device: the thirteen wave functions answered from one capture and one
// playback device held in memory, every call written to a fixed log first.
#include "platform/wave/fake_device.h"

#include <atomic>

#include "platform/wave/header_queue.h"

namespace anc::wave {

struct WaveInDevice {
    HeaderQueue queue;
    std::atomic<bool> open{false};
    std::atomic<bool> running{false};
};

struct WaveOutDevice {
    HeaderQueue queue;
    std::atomic<bool> open{false};
    std::atomic<bool> paused{false};
};

namespace {

WaveInDevice capture_device;
WaveOutDevice playback_device;
bool fail_capture_open = false;
bool fail_playback_open = false;

fake::Call call_log[fake::CALL_CAPACITY];
fake::Call overflow_call; // written when the log is full, never read
int logged = 0;
int dropped = 0;

fake::Call& record(fake::Function function) {
    fake::Call* entry = &overflow_call;
    if (logged < fake::CALL_CAPACITY) {
        entry = &call_log[logged++];
    } else {
        ++dropped;
    }
    *entry = fake::Call{};
    entry->function = function;
    return *entry;
}

fake::Call& record(fake::Function function, const void* handle) {
    fake::Call& entry = record(function);
    entry.handle = handle;
    return entry;
}

fake::Call& record(fake::Function function, const void* handle, WAVEHDR* header, UINT size) {
    fake::Call& entry = record(function, handle);
    entry.header = header;
    entry.header_size = size;
    if (header != nullptr) {
        // Field by field: dwFlags is the device's to publish (a test playing the device on
        // another thread completes the header meanwhile), so it is read as the program reads it.
        WAVEHDR& fields = entry.header_fields;
        fields.lpData = header->lpData;
        fields.dwBufferLength = header->dwBufferLength;
        fields.dwBytesRecorded = header->dwBytesRecorded;
        fields.dwUser = header->dwUser;
        fields.dwFlags = load_flags(*header);
        fields.dwLoops = header->dwLoops;
        fields.lpNext = header->lpNext;
        fields.reserved = header->reserved;
    }
    return entry;
}

fake::Call& record_open(fake::Function function, const void* handle_address, UINT device_id,
                        const WAVEFORMATEX* format, DWORD_PTR callback, DWORD_PTR instance,
                        DWORD open_flags) {
    fake::Call& entry = record(function);
    entry.handle_address = handle_address;
    entry.device_id = device_id;
    entry.format_address = format;
    if (format != nullptr) {
        entry.format = *format;
    }
    entry.callback = callback;
    entry.instance = instance;
    entry.open_flags = open_flags;
    return entry;
}

MMRESULT answer(fake::Call& entry, MMRESULT result) {
    entry.result = result;
    return result;
}

// waveInOpen / waveOutOpen, logged in entry: the checks every device makes, then a failure
// that was asked for, then a second open refused. Else the device opens with an empty queue and
// `cleared` false (capture not running, playback not paused).
template <typename Handle, typename Device>
MMRESULT open_fake(fake::Call& entry, Handle* handle, UINT device_id, const WAVEFORMATEX* format,
                   DWORD open_flags, WORD channels, bool& fail_this_one, Device& device,
                   std::atomic<bool>& cleared) {
    MMRESULT result = check_open(handle, device_id, format, open_flags, channels);
    if (result == MMSYSERR_NOERROR && fail_this_one) {
        fail_this_one = false;
        result = MMSYSERR_BADDEVICEID;
    }
    if (result == MMSYSERR_NOERROR && device.open) {
        result = MMSYSERR_ALLOCATED;
    }
    if (result == MMSYSERR_NOERROR) {
        device.queue.discard();
        cleared = false;
        device.open = true;
        *handle = handle_of(&device);
    }
    return answer(entry, result);
}

bool valid(HWAVEIN handle) {
    return if_open(capture_device_of(handle), capture_device) != nullptr;
}

bool valid(HWAVEOUT handle) {
    return if_open(playback_device_of(handle), playback_device) != nullptr;
}

// A call on a handle, logged in entry: MMSYSERR_INVALHANDLE unless the handle is that of the
// open device, else what `act` does and answers.
template <typename Handle, typename Act>
MMRESULT on_open_device(fake::Call& entry, Handle handle, Act act) {
    return answer(entry, valid(handle) ? act() : MMSYSERR_INVALHANDLE);
}

} // namespace

MMRESULT waveInOpen(HWAVEIN* handle, UINT device_id, const WAVEFORMATEX* format, DWORD_PTR callback,
                    DWORD_PTR instance, DWORD open_flags) {
    fake::Call& entry = record_open(fake::Function::waveInOpen, handle, device_id, format, callback,
                                    instance, open_flags);
    return open_fake(entry, handle, device_id, format, open_flags, 1, fail_capture_open,
                     capture_device, capture_device.running);
}

MMRESULT waveInPrepareHeader(HWAVEIN handle, WAVEHDR* header, UINT header_size) {
    fake::Call& entry = record(fake::Function::waveInPrepareHeader, handle, header, header_size);
    return on_open_device(entry, handle, [&] { return prepare_header(header, header_size); });
}

MMRESULT waveInAddBuffer(HWAVEIN handle, WAVEHDR* header, UINT header_size) {
    fake::Call& entry = record(fake::Function::waveInAddBuffer, handle, header, header_size);
    return on_open_device(entry, handle,
                          [&] { return queue_header(capture_device.queue, header, header_size); });
}

MMRESULT waveInStart(HWAVEIN handle) {
    fake::Call& entry = record(fake::Function::waveInStart, handle);
    return on_open_device(entry, handle, [&]() -> MMRESULT {
        capture_device.running = true;
        return MMSYSERR_NOERROR;
    });
}

MMRESULT waveInStop(HWAVEIN handle) {
    fake::Call& entry = record(fake::Function::waveInStop, handle);
    return on_open_device(entry, handle, [&]() -> MMRESULT {
        capture_device.running = false;
        return MMSYSERR_NOERROR;
    });
}

MMRESULT waveInUnprepareHeader(HWAVEIN handle, WAVEHDR* header, UINT header_size) {
    fake::Call& entry = record(fake::Function::waveInUnprepareHeader, handle, header, header_size);
    return on_open_device(
        entry, handle, [&] { return unprepare_header(capture_device.queue, header, header_size); });
}

MMRESULT waveInClose(HWAVEIN handle) {
    fake::Call& entry = record(fake::Function::waveInClose, handle);
    return on_open_device(entry, handle, [&]() -> MMRESULT {
        capture_device.running = false;
        capture_device.open = false;
        capture_device.queue.discard(); // blocks still queued are forgotten, not handed back
        return MMSYSERR_NOERROR;
    });
}

MMRESULT waveOutOpen(HWAVEOUT* handle, UINT device_id, const WAVEFORMATEX* format,
                     DWORD_PTR callback, DWORD_PTR instance, DWORD open_flags) {
    fake::Call& entry = record_open(fake::Function::waveOutOpen, handle, device_id, format,
                                    callback, instance, open_flags);
    return open_fake(entry, handle, device_id, format, open_flags, 2, fail_playback_open,
                     playback_device, playback_device.paused);
}

MMRESULT waveOutPrepareHeader(HWAVEOUT handle, WAVEHDR* header, UINT header_size) {
    fake::Call& entry = record(fake::Function::waveOutPrepareHeader, handle, header, header_size);
    return on_open_device(entry, handle, [&] { return prepare_header(header, header_size); });
}

MMRESULT waveOutWrite(HWAVEOUT handle, WAVEHDR* header, UINT header_size) {
    fake::Call& entry = record(fake::Function::waveOutWrite, handle, header, header_size);
    return on_open_device(entry, handle, [&] {
        return queue_header(playback_device.queue, header, header_size, true);
    });
}

MMRESULT waveOutPause(HWAVEOUT handle) {
    fake::Call& entry = record(fake::Function::waveOutPause, handle);
    return on_open_device(entry, handle, [&]() -> MMRESULT {
        playback_device.paused = true;
        return MMSYSERR_NOERROR;
    });
}

MMRESULT waveOutUnprepareHeader(HWAVEOUT handle, WAVEHDR* header, UINT header_size) {
    fake::Call& entry = record(fake::Function::waveOutUnprepareHeader, handle, header, header_size);
    return on_open_device(entry, handle, [&] {
        return unprepare_header(playback_device.queue, header, header_size);
    });
}

MMRESULT waveOutClose(HWAVEOUT handle) {
    fake::Call& entry = record(fake::Function::waveOutClose, handle);
    return on_open_device(entry, handle, [&]() -> MMRESULT {
        playback_device.open = false;
        playback_device.queue.discard();
        return MMSYSERR_NOERROR;
    });
}

namespace fake {

const char* function_name(Function function) {
    switch (function) {
    case Function::waveInOpen:
        return "waveInOpen";
    case Function::waveInPrepareHeader:
        return "waveInPrepareHeader";
    case Function::waveInAddBuffer:
        return "waveInAddBuffer";
    case Function::waveInStart:
        return "waveInStart";
    case Function::waveInStop:
        return "waveInStop";
    case Function::waveInUnprepareHeader:
        return "waveInUnprepareHeader";
    case Function::waveInClose:
        return "waveInClose";
    case Function::waveOutOpen:
        return "waveOutOpen";
    case Function::waveOutPrepareHeader:
        return "waveOutPrepareHeader";
    case Function::waveOutWrite:
        return "waveOutWrite";
    case Function::waveOutPause:
        return "waveOutPause";
    case Function::waveOutUnprepareHeader:
        return "waveOutUnprepareHeader";
    case Function::waveOutClose:
        return "waveOutClose";
    }
    return "?";
}

void reset() {
    capture_device.open = false;
    capture_device.running = false;
    capture_device.queue.discard();
    playback_device.open = false;
    playback_device.paused = false;
    playback_device.queue.discard();
    fail_capture_open = false;
    fail_playback_open = false;
    clear_calls();
}

void clear_calls() {
    logged = 0;
    dropped = 0;
}

void fail_next_open(Function open_function) {
    if (open_function == Function::waveInOpen) {
        fail_capture_open = true;
    }
    if (open_function == Function::waveOutOpen) {
        fail_playback_open = true;
    }
}

int call_count() {
    return logged;
}

int calls_dropped() {
    return dropped;
}

const Call& call(int index) {
    return call_log[index];
}

int capture_queued() {
    return capture_device.queue.size();
}

int playback_queued() {
    return playback_device.queue.size();
}

bool capture_running() {
    return capture_device.open.load() && capture_device.running.load();
}

int capture_samples(const std::int16_t* samples, int count) {
    if (!capture_running() || count <= 0) {
        return 0;
    }
    const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(std::int16_t);
    const std::size_t dropped_bytes =
        fill_capture(capture_device.queue, reinterpret_cast<const char*>(samples), bytes);
    return static_cast<int>((bytes - dropped_bytes) / sizeof(std::int16_t));
}

int play_frames(std::int16_t* out, int frames) {
    if (!playback_device.open.load() || playback_device.paused.load() || frames <= 0) {
        return 0;
    }
    const std::size_t frame_bytes = 2 * sizeof(std::int16_t);
    const std::size_t taken = drain_playback(playback_device.queue, reinterpret_cast<char*>(out),
                                             static_cast<std::size_t>(frames) * frame_bytes);
    return static_cast<int>(taken / frame_bytes);
}

} // namespace fake

} // namespace anc::wave
