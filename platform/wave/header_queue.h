// HeaderQueue: the queue of headers a wave device holds, a fixed-size single-producer/
// single-consumer ring of WAVEHDR pointers, and the header handling every device shares.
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
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/wave/wave_api.h"

namespace anc::wave {

struct HeaderQueue {
    // A power of two, above the 40 headers a ring of WaveStream keeps queued.
    static constexpr std::uint32_t CAPACITY = 64;
    // The longest playback block a queue keeps a copy of: 200 stereo 16-bit frames.
    static constexpr DWORD COPY_BYTES = 800;

    WAVEHDR* slots[CAPACITY] = {};
    char copies[CAPACITY][COPY_BYTES];  // playback: the samples of slot i as they were written
    std::atomic<std::uint32_t> head{0}; // count of headers taken; written by the consumer
    std::atomic<std::uint32_t> tail{0}; // count of headers queued; written by the producer
    DWORD offset = 0; // bytes of the head block already filled or played; consumer's own

    // Producer: queues a header behind the others, with a copy of its samples when asked.
    // False when the ring is full.
    bool push(WAVEHDR* header, bool keep_copy = false) {
        const std::uint32_t t = tail.load(std::memory_order_relaxed);
        if (t - head.load(std::memory_order_acquire) == CAPACITY) {
            return false;
        }
        slots[t % CAPACITY] = header;
        if (keep_copy) {
            std::memcpy(copies[t % CAPACITY], header->lpData, header->dwBufferLength);
        }
        tail.store(t + 1, std::memory_order_release);
        return true;
    }

    // Consumer: the oldest queued header, null when none is queued.
    WAVEHDR* front() {
        const std::uint32_t h = head.load(std::memory_order_relaxed);
        if (h == tail.load(std::memory_order_acquire)) {
            return nullptr;
        }
        return slots[h % CAPACITY];
    }

    // Consumer: the copy of the samples of the header front() returned.
    const char* front_copy() const {
        return copies[head.load(std::memory_order_relaxed) % CAPACITY];
    }

    // Consumer: drops the head header (front() must have returned it).
    void pop() {
        offset = 0;
        head.store(head.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    // Producer: whether the header is still queued (the consumer may take it meanwhile, so a
    // true answer may be stale by the time it is used; a false one never is).
    bool contains(const WAVEHDR* header) const {
        const std::uint32_t t = tail.load(std::memory_order_relaxed);
        for (std::uint32_t i = head.load(std::memory_order_acquire); i != t; ++i) {
            if (slots[i % CAPACITY] == header) {
                return true;
            }
        }
        return false;
    }

    // Forgets every queued header. Only while no consumer runs (the device thread is joined).
    void discard() {
        head.store(tail.load(std::memory_order_relaxed), std::memory_order_relaxed);
        offset = 0;
    }
};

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
