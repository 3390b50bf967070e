// The scripted keyboard behind platform/keyboard/keyboard.h, for the main-loop tests.
#include "tests/support/scripted_keyboard.h"

#include <cstdio>
#include <cstdlib>

#include "platform/keyboard/keyboard.h"

namespace anc {

namespace {

constexpr int CAPACITY = 4096;
// No test script needs more passes than this: a loop still running here would never end,
// so the test process stops instead of hanging.
constexpr int PASS_LIMIT = 2000000;

int queue[CAPACITY];
int typed = 0; // keys put in the queue
int taken = 0; // keys read from it
int tests = 0; // key tests made
int read_passes[CAPACITY];
test::scripted::PassHook pass_hook = nullptr;

} // namespace

namespace test::scripted {

void reset() {
    typed = 0;
    taken = 0;
    tests = 0;
    pass_hook = nullptr;
}

void set_hook(PassHook hook) {
    pass_hook = hook;
}

void type(int code) {
    if (typed < CAPACITY) {
        queue[typed++] = code;
    }
}

void type(const char* keys) {
    for (; *keys != '\0'; ++keys) {
        type(static_cast<unsigned char>(*keys));
    }
}

int key_tests() {
    return tests;
}
int keys_waiting() {
    return typed - taken;
}
int reads() {
    return taken;
}
int read_pass(int index) {
    return read_passes[index];
}

} // namespace test::scripted

namespace keyboard {

int key_test() {
    const int pass = tests++;
    if (pass == PASS_LIMIT) {
        std::fprintf(stderr, "scripted keyboard: the loop is still running after %d passes\n",
                     PASS_LIMIT);
        std::abort();
    }
    if (pass_hook != nullptr) {
        pass_hook(pass);
    }
    return taken < typed ? 1 : 0;
}

// A read with nothing waiting is a test fault; it answers as a failed read.
int key_read() {
    if (taken == typed) {
        return -1;
    }
    read_passes[taken] = tests - 1;
    return queue[taken++];
}

// A script never ends: the tests stop the loop with Enter.
bool input_ended() {
    return false;
}

} // namespace keyboard

} // namespace anc
