// HeaderQueue, its ring, and the shared header handling of the wave devices: ring order and
// capacity, the prepare/queue/unprepare answers, capture blocks filled in order from chunks of any
// size, playback drained back to back, and the two threads working the ring at once.
#include "platform/wave/header_queue.h"
#include "platform/wave/spsc_ring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace anc::wave {
namespace {

constexpr UINT HEADER_SIZE = sizeof(WAVEHDR);

// A few headers over their own blocks of int16 samples, prepared.
struct Blocks {
    Blocks(int count, int samples_per_block)
        : data(static_cast<std::size_t>(count * samples_per_block)), headers(count) {
        for (int b = 0; b < count; ++b) {
            headers[b] = WAVEHDR{};
            headers[b].lpData = reinterpret_cast<char*>(&data[b * samples_per_block]);
            headers[b].dwBufferLength = static_cast<DWORD>(2 * samples_per_block);
            EXPECT_EQ(prepare_header(&headers[b], HEADER_SIZE), MMRESULT{MMSYSERR_NOERROR});
        }
    }
    std::vector<std::int16_t> data;
    std::vector<WAVEHDR> headers;
};

TEST(HeaderQueue, KeepsOrderUpToItsCapacity) {
    HeaderQueue queue;
    std::vector<WAVEHDR> headers(HeaderQueue::CAPACITY + 1);
    EXPECT_EQ(queue.front(), nullptr);
    for (int round = 0; round < 3; ++round) { // the counters run past the ring's end
        for (std::uint32_t i = 0; i < HeaderQueue::CAPACITY; ++i) {
            ASSERT_TRUE(queue.push(&headers[i]));
        }
        EXPECT_FALSE(queue.push(&headers[HeaderQueue::CAPACITY]));
        EXPECT_TRUE(queue.contains(&headers[5]));
        EXPECT_FALSE(queue.contains(&headers[HeaderQueue::CAPACITY]));
        for (std::uint32_t i = 0; i < HeaderQueue::CAPACITY; ++i) {
            ASSERT_EQ(queue.front(), &headers[i]);
            queue.pop();
        }
        EXPECT_EQ(queue.front(), nullptr);
        EXPECT_FALSE(queue.contains(&headers[5]));
    }
    queue.push(&headers[0]);
    queue.push(&headers[1]);
    queue.discard();
    EXPECT_EQ(queue.front(), nullptr);
    EXPECT_FALSE(queue.contains(&headers[0]));
}

TEST(HeaderQueue, PrepareQueueAndUnprepareAnswers) {
    HeaderQueue queue;
    std::int16_t block[4] = {};
    WAVEHDR header{};
    header.lpData = reinterpret_cast<char*>(block);
    header.dwBufferLength = sizeof block;

    EXPECT_EQ(prepare_header(&header, HEADER_SIZE - 1), MMRESULT{MMSYSERR_INVALPARAM});
    EXPECT_EQ(prepare_header(nullptr, HEADER_SIZE), MMRESULT{MMSYSERR_INVALPARAM});
    EXPECT_EQ(queue_header(queue, &header, HEADER_SIZE), MMRESULT{WAVERR_UNPREPARED});
    EXPECT_EQ(queue.front(), nullptr);

    header.dwFlags = 0x40 | WHDR_DONE; // other bits are kept, WHDR_DONE is cleared on queueing
    EXPECT_EQ(prepare_header(&header, HEADER_SIZE), MMRESULT{MMSYSERR_NOERROR});
    EXPECT_EQ(header.dwFlags, 0x40u | DWORD{WHDR_DONE | WHDR_PREPARED});
    EXPECT_EQ(queue_header(queue, &header, HEADER_SIZE + 1), MMRESULT{MMSYSERR_INVALPARAM});
    EXPECT_EQ(queue_header(queue, &header, HEADER_SIZE), MMRESULT{MMSYSERR_NOERROR});
    EXPECT_EQ(header.dwFlags, 0x40u | WHDR_PREPARED);
    EXPECT_EQ(queue_header(queue, &header, HEADER_SIZE), MMRESULT{WAVERR_STILLPLAYING});
    EXPECT_EQ(unprepare_header(queue, &header, HEADER_SIZE), MMRESULT{WAVERR_STILLPLAYING});
    EXPECT_EQ(header.dwFlags, 0x40u | WHDR_PREPARED);

    queue.pop();
    EXPECT_EQ(unprepare_header(queue, &header, HEADER_SIZE), MMRESULT{MMSYSERR_NOERROR});
    EXPECT_EQ(header.dwFlags, 0x40u);
    EXPECT_EQ(unprepare_header(queue, &header, 3), MMRESULT{MMSYSERR_INVALPARAM});

    WAVEHDR no_data{};
    prepare_header(&no_data, HEADER_SIZE);
    EXPECT_EQ(queue_header(queue, &no_data, HEADER_SIZE), MMRESULT{MMSYSERR_INVALPARAM});
}

// Chunks that do not line up with the blocks: each block is filled from where the last chunk
// stopped, completed with its length recorded and flags exactly 3, and the rest is dropped.
TEST(HeaderQueue, FillCaptureFillsBlocksInOrderFromChunksOfAnySize) {
    const int chunk_sizes[] = {1, 7, 150, 200, 333};
    for (int chunk : chunk_sizes) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        HeaderQueue queue;
        Blocks blocks(3, 200);
        for (WAVEHDR& h : blocks.headers) {
            ASSERT_EQ(queue_header(queue, &h, HEADER_SIZE), MMRESULT{MMSYSERR_NOERROR});
        }
        std::vector<std::int16_t> input(700);
        for (std::size_t i = 0; i < input.size(); ++i) {
            input[i] = static_cast<std::int16_t>(i + 1);
        }
        std::size_t dropped = 0;
        for (std::size_t at = 0; at < input.size(); at += chunk) {
            const std::size_t n = std::min<std::size_t>(chunk, input.size() - at);
            dropped += fill_capture(queue, reinterpret_cast<const char*>(&input[at]), 2 * n);
            // A block is handed back the moment it is full, and not before.
            const std::size_t filled = at + n;
            for (int b = 0; b < 3; ++b) {
                const bool full = filled >= static_cast<std::size_t>(200 * (b + 1));
                ASSERT_EQ(load_flags(blocks.headers[b]), full ? 3u : 2u) << "block " << b;
            }
        }
        EXPECT_EQ(dropped, 2u * 100);
        EXPECT_EQ(queue.front(), nullptr);
        for (int i = 0; i < 600; ++i) {
            ASSERT_EQ(blocks.data[i], i + 1);
        }
        for (const WAVEHDR& h : blocks.headers) {
            EXPECT_EQ(h.dwBytesRecorded, 400u);
        }
    }
}

// The program writes playback block b whenever capture block b is full, even while block b is
// still queued: the device plays the samples as they were at waveOutWrite, and never reads the
// block the program is writing. A block longer than the queue's copy is refused.
TEST(HeaderQueue, PlaybackPlaysTheSamplesAsTheyWereWritten) {
    HeaderQueue queue;
    Blocks blocks(1, 4);
    for (int i = 0; i < 4; ++i) {
        blocks.data[i] = static_cast<std::int16_t>(100 + i);
    }
    ASSERT_EQ(queue_header(queue, &blocks.headers[0], HEADER_SIZE, true),
              MMRESULT{MMSYSERR_NOERROR});
    for (int i = 0; i < 4; ++i) {
        blocks.data[i] = -1; // the program overwrites the queued block
    }
    std::int16_t out[4] = {};
    EXPECT_EQ(drain_playback(queue, reinterpret_cast<char*>(out), sizeof out), sizeof out);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(out[i], 100 + i);
    }

    Blocks long_block(1, HeaderQueue::COPY_BYTES / 2 + 1);
    EXPECT_EQ(queue_header(queue, &long_block.headers[0], HEADER_SIZE, true),
              MMRESULT{MMSYSERR_INVALPARAM});
}

TEST(HeaderQueue, DrainPlaybackPlaysBlocksBackToBackUntilTheQueueRunsDry) {
    HeaderQueue queue;
    Blocks blocks(2, 6);
    for (int i = 0; i < 12; ++i) {
        blocks.data[i] = static_cast<std::int16_t>(10 + i);
    }
    for (WAVEHDR& h : blocks.headers) {
        queue_header(queue, &h, HEADER_SIZE, true);
    }
    std::int16_t out[8] = {};
    EXPECT_EQ(drain_playback(queue, reinterpret_cast<char*>(out), 8), 8u);
    EXPECT_EQ(load_flags(blocks.headers[0]), 2u);
    EXPECT_EQ(drain_playback(queue, reinterpret_cast<char*>(out + 4), 8), 8u);
    EXPECT_EQ(load_flags(blocks.headers[0]), 3u);
    EXPECT_EQ(load_flags(blocks.headers[1]), 2u);
    std::int16_t rest[8] = {};
    EXPECT_EQ(drain_playback(queue, reinterpret_cast<char*>(rest), sizeof rest), 8u);
    EXPECT_EQ(load_flags(blocks.headers[1]), 3u);
    EXPECT_EQ(drain_playback(queue, reinterpret_cast<char*>(rest), sizeof rest), 0u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(out[i], 10 + i);
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(rest[i], 18 + i);
    }
}

// The program's thread queues 40 capture blocks and re-queues each as it comes back, the way
// WaveStream does; a device thread fills them with a running count. Every block must come
// back in order with the samples that belong to it.
TEST(HeaderQueue, ProgramAndDeviceThreadsTurnTheRingTogether) {
    constexpr int BLOCKS = 40;
    constexpr int SAMPLES = 200;
    constexpr int ROUNDS = 2000; // blocks taken by the program
    HeaderQueue queue;
    Blocks blocks(BLOCKS, SAMPLES);
    for (WAVEHDR& h : blocks.headers) {
        queue_header(queue, &h, HEADER_SIZE);
    }
    std::atomic<bool> stop{false};
    std::thread device([&] {
        std::int16_t chunk[50];
        std::int16_t next = 0;
        while (!stop.load()) {
            for (std::int16_t& s : chunk) {
                s = next;
            }
            if (fill_capture(queue, reinterpret_cast<const char*>(chunk), sizeof chunk) == 0) {
                ++next; // one value per chunk delivered, so each block holds 4 known values
            } else {
                std::this_thread::yield();
            }
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::int16_t expected = 0;
    int taken = 0;
    bool in_order = true;
    while (taken < ROUNDS && std::chrono::steady_clock::now() < deadline) {
        WAVEHDR& h = blocks.headers[taken % BLOCKS];
        if (load_flags(h) != 3) {
            continue;
        }
        const std::int16_t* samples = reinterpret_cast<const std::int16_t*>(h.lpData);
        for (int i = 0; i < SAMPLES; ++i) {
            in_order = in_order && samples[i] == static_cast<std::int16_t>(expected + i / 50);
        }
        expected = static_cast<std::int16_t>(expected + 4);
        publish_flags(h, 0);
        prepare_header(&h, HEADER_SIZE);
        queue_header(queue, &h, HEADER_SIZE);
        ++taken;
    }
    stop = true;
    device.join();
    EXPECT_EQ(taken, ROUNDS);
    EXPECT_TRUE(in_order);
}

// The ring under both devices' queues and the room's recording, on its own: a small ring
// turned many times by two threads, each item whole and in order on the consumer's side.
TEST(SpscRing, ItemsCrossBetweenTwoThreadsWholeAndInOrder) {
    struct Item {
        std::uint32_t number;
        std::uint32_t copies[7];
    };
    constexpr std::uint32_t ITEMS = 200000;
    SpscRing<Item, 8> ring;
    EXPECT_EQ(ring.front(), nullptr);
    std::thread producer([&] {
        for (std::uint32_t n = 0; n < ITEMS;) {
            Item* item = ring.back();
            if (item == nullptr) {
                std::this_thread::yield();
                continue;
            }
            item->number = n;
            for (std::uint32_t& c : item->copies) {
                c = n;
            }
            ring.push_back();
            ++n;
        }
    });
    bool whole_and_in_order = true;
    for (std::uint32_t n = 0; n < ITEMS;) {
        const Item* item = ring.front();
        if (item == nullptr) {
            std::this_thread::yield();
            continue;
        }
        whole_and_in_order = whole_and_in_order && item->number == n;
        for (const std::uint32_t c : item->copies) {
            whole_and_in_order = whole_and_in_order && c == n;
        }
        ring.pop_front();
        ++n;
    }
    producer.join();
    EXPECT_TRUE(whole_and_in_order);
    EXPECT_EQ(ring.front(), nullptr);
    EXPECT_EQ(ring.size(), 0u);
}

} // namespace
} // namespace anc::wave
