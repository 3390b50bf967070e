// Nothing is taken from the heap once start-up has ended: the global allocation functions
// of this test binary count every call while a run is between its first key test and its
// return, over hundreds of blocks and keys of every kind.
#include "app/program.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include <gtest/gtest.h>

#include "common/constants.h"
#include "dsp/fxlms_processor.h"
#include "platform/wave/fake_device.h"
#include "tests/support/console_text.h"
#include "tests/support/scripted_keyboard.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void* allocate(std::size_t size) {
    if (counting.load()) {
        allocations.fetch_add(1);
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
    if (counting.load()) {
        allocations.fetch_add(1);
    }
    const std::size_t align = static_cast<std::size_t>(alignment);
    if (void* p = std::aligned_alloc(align, (size + align - 1) / align * align)) {
        return p;
    }
    throw std::bad_alloc();
}

} // namespace

// The replaceable global allocation and deallocation functions.
void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocate_aligned(size, alignment);
}
void operator delete(void* p) noexcept {
    if (p != nullptr && counting.load()) {
        allocations.fetch_add(1);
    }
    std::free(p);
}
void operator delete[](void* p) noexcept {
    operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    operator delete(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    operator delete(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    operator delete(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    operator delete(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    operator delete(p);
}

namespace anc {
namespace {

namespace fake = wave::fake;
namespace scripted = test::scripted;

constexpr int BLOCKS = 600;
constexpr int ENTER_PASS = BLOCKS + 20;
// Every key, commands and non-commands, typed one every few passes.
constexpr char KEYS[] = "xzmnjr Zq mnzx jr ";

std::int16_t microphone[BLOCK_FRAMES];
std::int16_t speaker[BLOCK_FRAMES * 2];
// Start-up is over at the first key test: from here on the run must not allocate. Each pass
// the sound hardware completes one capture block and plays one playback block.
void on_pass(int pass) {
    if (pass == 0) {
        counting.store(true);
    }
    if (pass < BLOCKS) {
        for (int i = 0; i < BLOCK_FRAMES; ++i) {
            microphone[i] = static_cast<std::int16_t>((pass * 37 + i * 11) % 2000 - 1000);
        }
        fake::capture_samples(microphone, BLOCK_FRAMES);
        fake::play_frames(speaker, BLOCK_FRAMES);
    }
    if (pass % 7 == 3 && pass / 7 < static_cast<int>(sizeof KEYS - 1)) {
        scripted::type(static_cast<unsigned char>(KEYS[pass / 7]));
    }
    if (pass == ENTER_PASS) {
        scripted::type(13);
    }
}

// Runs the program through `run` (given the console stream) over the fake devices and the
// scripted keys, and checks that nothing was allocated once start-up had ended.
template <typename Run> void expect_no_allocation_in(Run run) {
    fake::reset();
    scripted::reset();
    scripted::set_hook(on_pass);
    allocations.store(0);

    test::ConsoleText console;
    const int result = run(console.file());
    counting.store(false);
    const std::string output = console.take();

    EXPECT_EQ(result, 0);
    EXPECT_EQ(allocations.load(), 0);
    int blocks_written = 0;
    for (int i = 0; i < fake::call_count(); ++i) {
        if (fake::call(i).function == fake::Function::waveOutWrite) {
            ++blocks_written;
        }
    }
    // The loop really turned: every captured block was processed and written back.
    EXPECT_EQ(blocks_written, BLOCK_COUNT + BLOCKS);
    EXPECT_EQ(scripted::reads(), static_cast<int>(sizeof KEYS - 1) + 1);
    EXPECT_NE(output.find("Step-Size = "), std::string::npos);
}

TEST(Allocation, NoneFromEndOfStartUpToReturnOverHundredsOfBlocks) {
    expect_no_allocation_in([](std::FILE* console) { return run_program(console); });
}

TEST(Allocation, NoneWithTheFilteredXProcessorEither) {
    // An estimate of several taps with a deliberate error: every part of the processor works.
    PathEstimate estimate = gain_delay_estimate(0.4, 1);
    estimate.taps = {0.4, -0.1, 0.05};
    estimate.phase_error_deg = 30.0;
    auto processor = std::make_unique<FxLmsProcessor>(estimate); // made before start-up
    expect_no_allocation_in([&](std::FILE* console) { return run_program(console, *processor); });
}

} // namespace
} // namespace anc
