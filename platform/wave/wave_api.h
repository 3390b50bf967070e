// The wave API: the thirteen waveIn/waveOut functions, records and flag bits that WaveStream
// uses, in the project's own namespace. On Windows the records and constants are the
// platform's own and a device library runs the functions over winmm's; elsewhere they are
// declared here from what the program expects of them. Which device answers the calls is
// chosen when an executable is linked: winmm, ALSA, the virtual room or the recording fake.
//
// The contract every device keeps (tests/platform/wave_contract_test.cpp checks it against each
// one; header_queue.h holds the checks the project's own devices share). All thirteen functions
// are called on one thread, the program's; a device's own thread only fills or drains the
// queued blocks and publishes their dwFlags (release store; the program reads it with an
// acquire load, afresh on every poll). Each returns MMSYSERR_NOERROR (0) or the code named
// below, and a call that fails changes nothing. Every function but the opens needs an open
// device: MMSYSERR_INVALHANDLE for a null handle, and for a closed one except on ALSA (whose
// closed handles are freed). A header call needs a header and sizeof(WAVEHDR), else
// MMSYSERR_INVALPARAM. Where winmm (as wine has it) differs, the project's devices are stricter:
// they refuse the formats, flags and calls it lets through.
// - waveInOpen, waveOutOpen (closed device): MMSYSERR_INVALPARAM for no handle address or format
//   or flags other than CALLBACK_NULL; MMSYSERR_BADDEVICEID for an id other than WAVE_MAPPER
//   and 0, or no device; WAVERR_BADFORMAT unless 16-bit PCM at 8000 Hz, mono for capture and
//   stereo for playback; MMSYSERR_ALLOCATED when open already (the fake and the room, which
//   have one device each); MMSYSERR_ERROR when the sound system did not answer the open in
//   time (ALSA: 3 s, said on standard error). A failed open writes a null handle (winmm leaves
//   it alone).
// - waveInPrepareHeader, waveOutPrepareHeader (open): sets WHDR_PREPARED, keeps the other bits.
// - waveInAddBuffer (open): WAVERR_UNPREPARED without WHDR_PREPARED, WAVERR_STILLPLAYING while
//   queued already; clears WHDR_DONE and queues the block behind the others. Capture fills the
//   queued blocks in queue order; a full one gets dwBytesRecorded = dwBufferLength, then
//   dwFlags exactly WHDR_DONE | WHDR_PREPARED (3). While queued, dwFlags may hold a bit of the
//   device's own. A header whose dwFlags was set to 0 is taken again after a new prepare,
//   without a release.
// - waveInStart (open): capture runs, into the queued blocks.
// - waveInStop (open): once it returns, no block is filled; the queued ones stay queued (winmm
//   hands blocks back at a stop).
// - waveInUnprepareHeader, waveOutUnprepareHeader (open): WAVERR_STILLPLAYING while queued;
//   else clears WHDR_PREPARED.
// - waveInClose, waveOutClose (open): blocks still queued are forgotten: never completed, and
//   not touched once it returns. (Windows' own winmm documents WAVERR_STILLPLAYING for a close
//   with blocks queued; WaveStream examines no result.)
// - waveOutWrite (open): as waveInAddBuffer, for playback: the blocks sound back to back in
//   the order written, the first write starts playback, a block played to its end gets
//   dwFlags exactly 3, and a played header is taken again without a new prepare.
// - waveOutPause (open): once it returns, no block is played; the queued ones stay queued.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off
#include <windows.h>
#include <mmsystem.h>
// clang-format on
#else
#include <cstdint>
#endif

#include <atomic>

namespace anc::wave {

struct WaveInDevice;  // a capture device's record, defined by the device library that is linked
struct WaveOutDevice; // likewise for playback

#ifdef _WIN32

using ::DWORD;
using ::DWORD_PTR;
using ::HWAVEIN;
using ::HWAVEOUT;
using ::MMRESULT;
using ::UINT;
using ::WAVEFORMATEX;
using ::WAVEHDR;
using ::WORD;
// WAVE_MAPPER, CALLBACK_NULL, WAVE_FORMAT_PCM, WHDR_DONE, WHDR_PREPARED and the MMSYSERR_
// codes are the platform's macros.

#else

using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using DWORD_PTR = std::uintptr_t;
using MMRESULT = unsigned int;

using HWAVEIN = WaveInDevice*;
using HWAVEOUT = WaveOutDevice*;

struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
};

struct WAVEHDR {
    char* lpData;
    DWORD dwBufferLength;
    DWORD dwBytesRecorded;
    DWORD_PTR dwUser;
    DWORD dwFlags;
    DWORD dwLoops;
    WAVEHDR* lpNext;
    DWORD_PTR reserved;
};

inline constexpr UINT WAVE_MAPPER = 0xFFFFFFFFu; // the system's default device
inline constexpr DWORD CALLBACK_NULL = 0;        // no notification of any kind
inline constexpr WORD WAVE_FORMAT_PCM = 1;
inline constexpr DWORD WHDR_DONE = 1;
inline constexpr DWORD WHDR_PREPARED = 2;

inline constexpr MMRESULT MMSYSERR_NOERROR = 0;
inline constexpr MMRESULT MMSYSERR_ERROR = 1;
inline constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
inline constexpr MMRESULT MMSYSERR_ALLOCATED = 4;
inline constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
inline constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
inline constexpr MMRESULT WAVERR_BADFORMAT = 32;
inline constexpr MMRESULT WAVERR_STILLPLAYING = 33;
inline constexpr MMRESULT WAVERR_UNPREPARED = 34;

#endif

// A device library's record behind a handle, and the handle for a record. Elsewhere the handles
// are pointers to the records; on Windows they are the platform's own handle types, which a
// device library other than winmm (the fake, the room) stands in for.
inline WaveInDevice* capture_device_of(HWAVEIN handle) {
    return reinterpret_cast<WaveInDevice*>(handle);
}
inline WaveOutDevice* playback_device_of(HWAVEOUT handle) {
    return reinterpret_cast<WaveOutDevice*>(handle);
}
inline HWAVEIN handle_of(WaveInDevice* device) {
    return reinterpret_cast<HWAVEIN>(device);
}
inline HWAVEOUT handle_of(WaveOutDevice* device) {
    return reinterpret_cast<HWAVEOUT>(device);
}

// dwFlags of a header, as the program's thread reads it: afresh from memory, and ordered after
// everything the device stored before it published the word.
inline DWORD load_flags(WAVEHDR& header) {
    return std::atomic_ref<DWORD>(header.dwFlags).load(std::memory_order_acquire);
}

// Stores dwFlags so that whoever reads the new value with load_flags also sees every store
// made before it (the samples of a completed block, its dwBytesRecorded).
inline void publish_flags(WAVEHDR& header, DWORD flags) {
    std::atomic_ref<DWORD>(header.dwFlags).store(flags, std::memory_order_release);
}

static_assert(std::atomic_ref<DWORD>::is_always_lock_free);

MMRESULT waveInOpen(HWAVEIN* handle, UINT device_id, const WAVEFORMATEX* format, DWORD_PTR callback,
                    DWORD_PTR instance, DWORD open_flags);
MMRESULT waveInPrepareHeader(HWAVEIN handle, WAVEHDR* header, UINT header_size);
MMRESULT waveInAddBuffer(HWAVEIN handle, WAVEHDR* header, UINT header_size);
MMRESULT waveInStart(HWAVEIN handle);
MMRESULT waveInStop(HWAVEIN handle);
MMRESULT waveInUnprepareHeader(HWAVEIN handle, WAVEHDR* header, UINT header_size);
MMRESULT waveInClose(HWAVEIN handle);

MMRESULT waveOutOpen(HWAVEOUT* handle, UINT device_id, const WAVEFORMATEX* format,
                     DWORD_PTR callback, DWORD_PTR instance, DWORD open_flags);
MMRESULT waveOutPrepareHeader(HWAVEOUT handle, WAVEHDR* header, UINT header_size);
MMRESULT waveOutWrite(HWAVEOUT handle, WAVEHDR* header, UINT header_size);
MMRESULT waveOutPause(HWAVEOUT handle);
MMRESULT waveOutUnprepareHeader(HWAVEOUT handle, WAVEHDR* header, UINT header_size);
MMRESULT waveOutClose(HWAVEOUT handle);

} // namespace anc::wave
