// Wake: how a thread of the wave devices that waits for another sleeps until that one has
// something for it, instead of napping and looking again. The waiter reads the count, looks at
// what it waits for and, finding nothing, sleeps until the count has moved; the other thread
// publishes what it has, then moves the count and wakes it. Neither side allocates or locks.
//
// std::atomic's wait and notify, a futex with glibc. MinGW's libstdc++ (GCC 12) has no such
// primitive there: its wait sleeps on a condition variable, and a notify that comes between the
// waiter's look and its sleep is lost (the waiter would sleep on, a close waiting for it for
// ever), and its notify signals that condition variable, which locks. On Windows the system's
// own WaitOnAddress serves.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

#include <atomic>
#include <cstdint>

namespace anc::wave {

struct Wake {
    std::atomic<std::uint32_t> count{0};
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "moved by device threads");

// The waiter, before it looks at what it waits for.
inline std::uint32_t wake_seen(const Wake& wake) {
    return wake.count.load(std::memory_order_acquire);
}

// The waiter, having found nothing: sleeps until the count is no longer `seen`.
inline void wait_for_wake(Wake& wake, std::uint32_t seen) {
#ifdef _WIN32
    while (wake.count.load(std::memory_order_acquire) == seen) {
        WaitOnAddress(&wake.count, &seen, sizeof seen, INFINITE);
    }
#else
    wake.count.wait(seen, std::memory_order_acquire);
#endif
}

// The other thread, once what the waiter waits for is published.
inline void wake_up(Wake& wake) {
    wake.count.fetch_add(1, std::memory_order_release);
#ifdef _WIN32
    WakeByAddressAll(&wake.count);
#else
    wake.count.notify_all();
#endif
}

} // namespace anc::wave
