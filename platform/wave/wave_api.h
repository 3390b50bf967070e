// The wave API: the thirteen waveIn/waveOut functions, records and flag bits that WaveStream
// uses, in the project's own namespace. On Windows the records and constants are the
// platform's own and a device library forwards the functions to winmm; elsewhere they are
// declared here from what the program expects of them. Which device answers the calls is
// chosen when an executable is linked: winmm, ALSA, the virtual room or the recording fake.
//
// Every function returns a result code: MMSYSERR_NOERROR (0) on success, nonzero for a bad
// device, a bad handle or a bad call. dwFlags of a queued header is written by the device on
// its own thread: the device publishes it with a release store once the block is complete,
// and the program reads it with an acquire load (std::atomic_ref), afresh on every poll.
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
