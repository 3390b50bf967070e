// SpscRing: a fixed-size single-producer/single-consumer ring of N items (N a power of two),
// the one ring the wave devices hand things between two threads with: a device's queue of
// headers (program to device thread) and the room's recording (ticks to the writer thread).
//
// Neither side allocates, locks or waits. The producer fills the item back() gives and
// publishes it with push_back(); the consumer reads the item front() gives and releases it
// with pop_front(). The counters run on past N and wrap; their difference is the fill.
#pragma once

#include <atomic>
#include <cstdint>

namespace anc::wave {

template <typename T, std::uint32_t N> struct SpscRing {
    static_assert(N > 0 && (N & (N - 1)) == 0, "the counters wrap: N must be a power of two");
    static constexpr std::uint32_t CAPACITY = N;

    T items[N] = {};
    std::atomic<std::uint32_t> head{0}; // items taken; written by the consumer
    std::atomic<std::uint32_t> tail{0}; // items given; written by the producer

    // Producer: the free item behind the others, null when the ring is full.
    T* back() {
        const std::uint32_t t = tail.load(std::memory_order_relaxed);
        if (t - head.load(std::memory_order_acquire) == N) {
            return nullptr;
        }
        return &items[t % N];
    }
    // Producer: hands the item back() gave to the consumer (its contents with it).
    void push_back() {
        tail.store(tail.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    // Consumer: the oldest item given, null when none is waiting.
    T* front() {
        const std::uint32_t h = head.load(std::memory_order_relaxed);
        if (h == tail.load(std::memory_order_acquire)) {
            return nullptr;
        }
        return &items[h % N];
    }
    // Consumer: gives the item front() returned back to the producer.
    void pop_front() {
        head.store(head.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    // Producer: whether some waiting item satisfies `test` (the consumer may take it meanwhile,
    // so a true answer may be stale by the time it is used; a false one never is).
    template <typename Test> bool any_waiting(Test test) const {
        const std::uint32_t t = tail.load(std::memory_order_relaxed);
        for (std::uint32_t i = head.load(std::memory_order_acquire); i != t; ++i) {
            if (test(items[i % N])) {
                return true;
            }
        }
        return false;
    }

    // Items waiting; exact only while neither side moves.
    std::uint32_t size() const {
        return tail.load(std::memory_order_acquire) - head.load(std::memory_order_acquire);
    }

    // Forgets every waiting item. Only while no consumer runs.
    void clear() { head.store(tail.load(std::memory_order_relaxed), std::memory_order_relaxed); }
};

} // namespace anc::wave
