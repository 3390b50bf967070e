// The recording fake behind the wave API, for tests. It records every call with its arguments
// in the order made, holds the capture and playback queues as a real device does, and lets a
// test act as the sound hardware: fill the queued capture blocks with chosen samples (in the
// order added) and play the queued playback blocks (in the order written). An open can be made
// to fail. The log is a fixed array, so recording allocates nothing.
//
// The API calls are made on one thread (the program's); capture_samples and play_frames act as
// the device's thread and may run on another one.
#pragma once

#include <cstdint>

#include "platform/wave/wave_api.h"

namespace anc::wave::fake {

enum class Function {
    waveInOpen,
    waveInPrepareHeader,
    waveInAddBuffer,
    waveInStart,
    waveInStop,
    waveInUnprepareHeader,
    waveInClose,
    waveOutOpen,
    waveOutPrepareHeader,
    waveOutWrite,
    waveOutPause,
    waveOutUnprepareHeader,
    waveOutClose,
};

const char* function_name(Function function);

// One call as it came in. Fields a function does not take stay zero.
struct Call {
    Function function;
    const void* handle;         // the device handle passed (opens: null)
    WAVEHDR* header;            // the header passed
    UINT header_size;           // the header size passed
    WAVEHDR header_fields;      // the header's fields as they were when the call came in
    const void* handle_address; // opens: where the handle is to be written
    UINT device_id;             // opens
    const WAVEFORMATEX* format_address;
    WAVEFORMATEX format; // opens: the format record as it was passed
    DWORD_PTR callback;
    DWORD_PTR instance;
    DWORD open_flags;
    MMRESULT result; // what the fake answered
};

// The log holds this many calls; later calls are answered but only counted.
inline constexpr int CALL_CAPACITY = 1 << 15;

// Closes both devices, forgets every call, queued header and failure setting.
void reset();
// Forgets the calls recorded so far; devices and queues stay as they are.
void clear_calls();

// The next waveInOpen (capture) or waveOutOpen (playback) that passes the checks of every
// device answers MMSYSERR_BADDEVICEID and writes a null handle, as when there is no device.
void fail_next_open(Function open_function);

int call_count();    // calls recorded
int calls_dropped(); // calls answered after the log was full
const Call& call(int index);

int capture_queued();   // capture blocks queued and not yet filled
int playback_queued();  // playback blocks written and not yet played
bool capture_running(); // between waveInStart and waveInStop on an open device

// The capture hardware: while capture runs, puts `count` samples into the queued capture blocks
// in the order added; each block that becomes full is handed back (dwBytesRecorded, then
// dwFlags 3 with a release store). Returns the samples that went into a block; the rest are
// dropped, as when no block is queued. Nothing is taken while capture is not running.
int capture_samples(const std::int16_t* samples, int count);

// The playback hardware: unless paused, takes up to `frames` stereo frames (left, right) from
// the written blocks, back to back in the order written, into `out`; each block played to its
// end is handed back. Returns the frames taken.
int play_frames(std::int16_t* out, int frames);

} // namespace anc::wave::fake
