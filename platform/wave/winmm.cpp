// The winmm device: the wave API forwarded unchanged to the Windows multimedia functions.
// The records, handles and flag bits are the platform's own (see wave_api.h), so every
// argument and result passes straight through.
#include "platform/wave/wave_api.h"

namespace anc::wave {

MMRESULT waveInOpen(HWAVEIN* handle, UINT device_id, const WAVEFORMATEX* format, DWORD_PTR callback,
                    DWORD_PTR instance, DWORD open_flags) {
    return ::waveInOpen(handle, device_id, format, callback, instance, open_flags);
}

MMRESULT waveInPrepareHeader(HWAVEIN handle, WAVEHDR* header, UINT header_size) {
    return ::waveInPrepareHeader(handle, header, header_size);
}

MMRESULT waveInAddBuffer(HWAVEIN handle, WAVEHDR* header, UINT header_size) {
    return ::waveInAddBuffer(handle, header, header_size);
}

MMRESULT waveInStart(HWAVEIN handle) {
    return ::waveInStart(handle);
}

MMRESULT waveInStop(HWAVEIN handle) {
    return ::waveInStop(handle);
}

MMRESULT waveInUnprepareHeader(HWAVEIN handle, WAVEHDR* header, UINT header_size) {
    return ::waveInUnprepareHeader(handle, header, header_size);
}

MMRESULT waveInClose(HWAVEIN handle) {
    return ::waveInClose(handle);
}

MMRESULT waveOutOpen(HWAVEOUT* handle, UINT device_id, const WAVEFORMATEX* format,
                     DWORD_PTR callback, DWORD_PTR instance, DWORD open_flags) {
    return ::waveOutOpen(handle, device_id, format, callback, instance, open_flags);
}

MMRESULT waveOutPrepareHeader(HWAVEOUT handle, WAVEHDR* header, UINT header_size) {
    return ::waveOutPrepareHeader(handle, header, header_size);
}

MMRESULT waveOutWrite(HWAVEOUT handle, WAVEHDR* header, UINT header_size) {
    return ::waveOutWrite(handle, header, header_size);
}

MMRESULT waveOutPause(HWAVEOUT handle) {
    return ::waveOutPause(handle);
}

MMRESULT waveOutUnprepareHeader(HWAVEOUT handle, WAVEHDR* header, UINT header_size) {
    return ::waveOutUnprepareHeader(handle, header, header_size);
}

MMRESULT waveOutClose(HWAVEOUT handle) {
    return ::waveOutClose(handle);
}

} // namespace anc::wave
