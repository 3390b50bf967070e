// Wake, how the wave devices' threads wait for one another: a wake that comes between the
// waiter's look and its sleep is not lost, and two threads handing a turn back and forth
// through two wakes never both sleep (a lost wake there hangs the pair, and the test with it).
#include "platform/wave/wake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace anc::wave {
namespace {

TEST(Wake, AWakeBeforeTheSleepIsNotLost) {
    Wake wake;
    const std::uint32_t seen = wake_seen(wake);
    wake_up(wake);
    wait_for_wake(wake, seen); // returns at once: the count has moved
    EXPECT_NE(wake_seen(wake), seen);
}

TEST(Wake, TwoThreadsHandATurnBackAndForth) {
    constexpr int ROUNDS = 20000;
    Wake to_other;
    Wake to_main;
    std::atomic<int> turn{0}; // even: the main thread's, odd: the other's
    std::thread other([&] {
        for (int round = 0; round < ROUNDS; ++round) {
            for (;;) {
                const std::uint32_t seen = wake_seen(to_other);
                if (turn.load(std::memory_order_acquire) == 2 * round + 1) {
                    break;
                }
                wait_for_wake(to_other, seen);
            }
            turn.store(2 * round + 2, std::memory_order_release);
            wake_up(to_main);
        }
    });
    for (int round = 0; round < ROUNDS; ++round) {
        turn.store(2 * round + 1, std::memory_order_release);
        wake_up(to_other);
        for (;;) {
            const std::uint32_t seen = wake_seen(to_main);
            if (turn.load(std::memory_order_acquire) == 2 * round + 2) {
                break;
            }
            wait_for_wake(to_main, seen);
        }
    }
    other.join();
    EXPECT_EQ(turn.load(), 2 * ROUNDS);
}

} // namespace
} // namespace anc::wave
