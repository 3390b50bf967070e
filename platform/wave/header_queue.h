// HeaderQueue: the queue of headers a wave device holds, a fixed-size single-producer/
// single-consumer ring (spsc_ring.h) of WAVEHDR pointers, and the header handling every
// device shares.
//
// The program's thread is the producer (waveInAddBuffer, waveOutWrite push a header); the
// device's thread is the consumer (it fills or drains the head block and pops it). Neither side
// allocates, locks or waits. A device that has stopped its thread (at close) may reset the ring
// from the program's thread.
//
// A completed header gets dwBytesRecorded first and then dwFlags = WHDR_DONE | WHDR_PREPARED
// with a release store, so that a reader who sees the new flags also sees the samples.
//
// A playback block is copied into the queue when it is written, and the device plays the copy:
// the program may write into its block again at any time (it writes block b as soon as capture
// block b is full, without looking whether playback block b is still queued, for instance when
// the two devices' clocks drift apart or a stall made playback run dry), and the device thread
// never reads memory the program is writing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/constants.h"
#include "platform/wave/spsc_ring.h"
#include "platform/wave/wave_api.h"

namespace anc::wave {

struct HeaderQueue {
    // A power of two, above the 40 headers a ring of WaveStream keeps queued.
    static constexpr std::uint32_t CAPACITY = 64;
    // The longest playback block a queue keeps a copy of: one block of stereo 16-bit frames.
    static constexpr DWORD COPY_BYTES = BLOCK_FRAMES * 2 * sizeof(std::int16_t);

    struct Entry {
        WAVEHDR* header;
        char copy[COPY_BYTES]; // playback: the samples as they were written
    };
    SpscRing<Entry, CAPACITY> ring;
    DWORD offset = 0; // bytes of the head block already filled or played; consumer's own

    // Producer: queues a header behind the others, with a copy of its samples when asked.
    // False when the ring is full.
    bool push(WAVEHDR* header, bool keep_copy = false) {
        Entry* const entry = ring.back();
        if (entry == nullptr) {
            return false;
        }
        entry->header = header;
        if (keep_copy) {
            std::memcpy(entry->copy, header->lpData, header->dwBufferLength);
        }
        ring.push_back();
        return true;
    }

    // Consumer: the oldest queued header, null when none is queued.
    WAVEHDR* front() {
        const Entry* const entry = ring.front();
        return entry == nullptr ? nullptr : entry->header;
    }

    // Consumer: the copy of the samples of the header front() returned.
    const char* front_copy() { return ring.front()->copy; }

    // Consumer: drops the head header (front() must have returned it).
    void pop() {
        offset = 0;
        ring.pop_front();
    }

    // Producer: whether the header is still queued (the consumer may take it meanwhile, so a
    // true answer may be stale by the time it is used; a false one never is).
    bool contains(const WAVEHDR* header) const {
        return ring.any_waiting([header](const Entry& entry) { return entry.header == header; });
    }

    // Headers queued; exact only while neither side moves.
    int size() const { return static_cast<int>(ring.size()); }

    // Forgets every queued header. Only while no consumer runs (the device thread is joined).
    void discard() {
        ring.clear();
        offset = 0;
    }
};

// The program's sound format: 16-bit PCM at SAMPLE_RATE with `channels` channels (1 for
// capture, 2 for playback), its block alignment and byte rate to match.
inline bool is_program_format(const WAVEFORMATEX& format, WORD channels) {
    return format.wFormatTag == WAVE_FORMAT_PCM && format.nChannels == channels &&
           format.nSamplesPerSec == static_cast<DWORD>(SAMPLE_RATE) &&
           format.wBitsPerSample == 16 && format.nBlockAlign == 2 * channels &&
           format.nAvgBytesPerSec == static_cast<DWORD>(SAMPLE_RATE * 2 * channels);
}

// waveInOpen / waveOutOpen: the checks of every device before it opens anything, in this
// order: the handle's address and the format given, the device id, the open flags, the
// format. On a failure the handle (when there is one) is set to null.
template <typename Handle>
MMRESULT check_open(Handle* handle, UINT device_id, const WAVEFORMATEX* format, DWORD open_flags,
                    WORD channels) {
    if (handle == nullptr) {
        return MMSYSERR_INVALPARAM;
    }
    *handle = nullptr;
    if (format == nullptr) {
        return MMSYSERR_INVALPARAM;
    }
    if (device_id != WAVE_MAPPER && device_id != 0) {
        return MMSYSERR_BADDEVICEID;
    }
    if (open_flags != CALLBACK_NULL) {
        return MMSYSERR_INVALPARAM; // no notification of any kind is delivered
    }
    if (!is_program_format(*format, channels)) {
        return WAVERR_BADFORMAT;
    }
    return MMSYSERR_NOERROR;
}

// The record behind a handle of a device library that has one device per direction: the
// device when the handle is its own and it is open, else null (MMSYSERR_INVALHANDLE).
template <typename Device> Device* if_open(Device* record, Device& device) {
    return record == &device && device.open ? record : nullptr;
}

// waveInPrepareHeader / waveOutPrepareHeader: sets WHDR_PREPARED, keeps the other bits.
inline MMRESULT prepare_header(WAVEHDR* header, UINT header_size) {
    if (header == nullptr || header_size != sizeof(WAVEHDR)) {
        return MMSYSERR_INVALPARAM;
    }
    publish_flags(*header, load_flags(*header) | WHDR_PREPARED);
    return MMSYSERR_NOERROR;
}

// waveInUnprepareHeader / waveOutUnprepareHeader: clears WHDR_PREPARED, unless the header is
// still queued with the device.
inline MMRESULT unprepare_header(const HeaderQueue& queue, WAVEHDR* header, UINT header_size) {
    if (header == nullptr || header_size != sizeof(WAVEHDR)) {
        return MMSYSERR_INVALPARAM;
    }
    if (queue.contains(header)) {
        return WAVERR_STILLPLAYING;
    }
    publish_flags(*header, load_flags(*header) & ~WHDR_PREPARED);
    return MMSYSERR_NOERROR;
}

// waveInAddBuffer / waveOutWrite: queues a prepared header that is not queued yet, with its
// WHDR_DONE bit cleared; for playback (keep_copy) with a copy of its samples, which limits a
// playback block to HeaderQueue::COPY_BYTES.
inline MMRESULT queue_header(HeaderQueue& queue, WAVEHDR* header, UINT header_size,
                             bool keep_copy = false) {
    if (header == nullptr || header_size != sizeof(WAVEHDR) || header->lpData == nullptr ||
        (keep_copy && header->dwBufferLength > HeaderQueue::COPY_BYTES)) {
        return MMSYSERR_INVALPARAM;
    }
    const DWORD flags = load_flags(*header);
    if ((flags & WHDR_PREPARED) == 0) {
        return WAVERR_UNPREPARED;
    }
    if (queue.contains(header)) {
        return WAVERR_STILLPLAYING;
    }
    publish_flags(*header, flags & ~WHDR_DONE);
    return queue.push(header, keep_copy) ? MMSYSERR_NOERROR : MMSYSERR_ERROR;
}

// Device thread: the head header is finished; hands it back to the program.
inline void complete_head(HeaderQueue& queue, WAVEHDR& header) {
    queue.pop();
    publish_flags(header, WHDR_DONE | WHDR_PREPARED);
}

// Device thread, capture: moves `bytes` captured bytes into the queued blocks, in the order
// they were added. A block that becomes full gets dwBytesRecorded = dwBufferLength and is
// completed. Returns the bytes that found no queued block (dropped, as a wave device does).
inline std::size_t fill_capture(HeaderQueue& queue, const char* data, std::size_t bytes) {
    while (bytes > 0) {
        WAVEHDR* header = queue.front();
        if (header == nullptr) {
            return bytes;
        }
        const std::size_t n = std::min<std::size_t>(bytes, header->dwBufferLength - queue.offset);
        std::memcpy(header->lpData + queue.offset, data, n);
        queue.offset += static_cast<DWORD>(n);
        data += n;
        bytes -= n;
        if (queue.offset == header->dwBufferLength) {
            header->dwBytesRecorded = header->dwBufferLength;
            complete_head(queue, *header);
        }
    }
    return 0;
}

// Device thread, playback: copies up to `bytes` from the queued blocks (their copies taken when
// they were written), back to back in the order written, into `out`; a block played to its
// end is completed. Returns the bytes copied
// (fewer than asked when the queue runs dry).
inline std::size_t drain_playback(HeaderQueue& queue, char* out, std::size_t bytes) {
    std::size_t done = 0;
    while (done < bytes) {
        WAVEHDR* header = queue.front();
        if (header == nullptr) {
            break;
        }
        const std::size_t n =
            std::min<std::size_t>(bytes - done, header->dwBufferLength - queue.offset);
        std::memcpy(out + done, queue.front_copy() + queue.offset, n);
        queue.offset += static_cast<DWORD>(n);
        done += n;
        if (queue.offset == header->dwBufferLength) {
            complete_head(queue, *header);
        }
    }
    return done;
}

} // namespace anc::wave
