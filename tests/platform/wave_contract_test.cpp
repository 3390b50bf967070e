// The wave API's contract (platform/wave/wave_api.h), case by case, against one device: this
// file is linked once per device library, with ANC_CONTRACT_FAKE, _ROOM, _ALSA or _WINMM
// defined to say which. The fake is driven by the test as the sound hardware would drive it; the
// room runs in lock-step; ALSA runs on its null PCM and winmm under wine on ALSA's null PCM, both
// of which fill and play blocks faster than real time.
//
// Where a device may differ, its traits say so: the fake and the room have a single device (a
// second open is refused); ALSA and winmm (a layer of the project's over Windows' own wave
// functions) free a closed handle, so they cannot know it again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/constants.h"
#include "platform/wave/wave_api.h"
#include "tests/support/pcm_format.h"

#if defined(ANC_CONTRACT_FAKE)
#include "platform/wave/fake_device.h"
#elif defined(ANC_CONTRACT_ROOM)
#include "platform/wave/room_device.h"
#endif

using namespace anc::wave; // types and flag bits (on Windows some are the platform's macros)
namespace wave = anc::wave;

namespace {

using anc::BLOCK_FRAMES;
using anc::test::pcm_format;

constexpr UINT HEADER_SIZE = sizeof(WAVEHDR);
constexpr DWORD DONE = WHDR_DONE | WHDR_PREPARED; // a completed header's dwFlags, exactly

struct Traits {
    bool project_device;       // one of the project's own: refuses what winmm may take (other
                               // formats and open flags, no format, no header, a header
                               // queued twice)
    bool one_device;           // a second open answers MMSYSERR_ALLOCATED
    bool knows_closed_handles; // a closed handle answers MMSYSERR_INVALHANDLE
};

#if defined(ANC_CONTRACT_FAKE) || defined(ANC_CONTRACT_ROOM)
constexpr Traits DEVICE = {true, true, true};
#elif defined(ANC_CONTRACT_ALSA) || defined(ANC_CONTRACT_WINMM)
constexpr Traits DEVICE = {true, false, false};
#else
#error "define ANC_CONTRACT_FAKE, ANC_CONTRACT_ROOM, ANC_CONTRACT_ALSA or ANC_CONTRACT_WINMM"
#endif

// Whether the device has handed the block back (winmm also keeps bits of its own, such as
// "in queue", in dwFlags while a block is queued).
bool completed(WAVEHDR& header) {
    return (load_flags(header) & WHDR_DONE) != 0;
}

// The sound hardware's part, where the test plays it (the fake): one block of each direction.
void hardware_step() {
#if defined(ANC_CONTRACT_FAKE)
    static std::int16_t samples[BLOCK_FRAMES] = {};
    static std::int16_t played[BLOCK_FRAMES * 2];
    fake::capture_samples(samples, BLOCK_FRAMES);
    fake::play_frames(played, BLOCK_FRAMES);
#endif
}

// Waits (at most ten seconds, the hardware stepping meanwhile) until dwFlags reads `flags`.
bool wait_flags(WAVEHDR& header, DWORD flags) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (load_flags(header) != flags) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        hardware_step();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Lets the device run a while (a tenth of a second, the hardware stepping meanwhile).
void let_run() {
    for (int i = 0; i < 100; ++i) {
        hardware_step();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// One direction of the API over untyped handles, so that one table serves both.
struct Direction {
    const char* name;
    WORD channels;
    MMRESULT (*open)(void** handle, UINT device_id, const WAVEFORMATEX* format, DWORD flags);
    MMRESULT (*prepare)(void* handle, WAVEHDR* header, UINT size);
    MMRESULT (*queue)(void* handle, WAVEHDR* header, UINT size); // add or write
    MMRESULT (*halt)(void* handle);                              // stop or pause
    MMRESULT (*unprepare)(void* handle, WAVEHDR* header, UINT size);
    MMRESULT (*close)(void* handle);
};

HWAVEIN in(void* h) {
    return reinterpret_cast<HWAVEIN>(h);
}
HWAVEOUT out(void* h) {
    return reinterpret_cast<HWAVEOUT>(h);
}

const Direction CAPTURE = {
    "capture",
    1,
    [](void** h, UINT id, const WAVEFORMATEX* f, DWORD flags) {
        return wave::waveInOpen(reinterpret_cast<HWAVEIN*>(h), id, f, 0, 0, flags);
    },
    [](void* h, WAVEHDR* hdr, UINT size) { return wave::waveInPrepareHeader(in(h), hdr, size); },
    [](void* h, WAVEHDR* hdr, UINT size) { return wave::waveInAddBuffer(in(h), hdr, size); },
    [](void* h) { return wave::waveInStop(in(h)); },
    [](void* h, WAVEHDR* hdr, UINT size) { return wave::waveInUnprepareHeader(in(h), hdr, size); },
    [](void* h) { return wave::waveInClose(in(h)); },
};

const Direction PLAYBACK = {
    "playback",
    2,
    [](void** h, UINT id, const WAVEFORMATEX* f, DWORD flags) {
        return wave::waveOutOpen(reinterpret_cast<HWAVEOUT*>(h), id, f, 0, 0, flags);
    },
    [](void* h, WAVEHDR* hdr, UINT size) { return wave::waveOutPrepareHeader(out(h), hdr, size); },
    [](void* h, WAVEHDR* hdr, UINT size) { return wave::waveOutWrite(out(h), hdr, size); },
    [](void* h) { return wave::waveOutPause(out(h)); },
    [](void* h, WAVEHDR* hdr, UINT size) {
        return wave::waveOutUnprepareHeader(out(h), hdr, size);
    },
    [](void* h) { return wave::waveOutClose(out(h)); },
};

const Direction* const DIRECTIONS[] = {&CAPTURE, &PLAYBACK};

// A block of one direction with its header, zeroed.
struct Block {
    explicit Block(const Direction& d)
        : samples(static_cast<std::size_t>(BLOCK_FRAMES * d.channels)) {
        header.lpData = reinterpret_cast<char*>(samples.data());
        header.dwBufferLength = static_cast<DWORD>(samples.size() * sizeof(std::int16_t));
    }
    std::vector<std::int16_t> samples;
    WAVEHDR header{};
};

class WaveContract : public testing::Test {
protected:
    void SetUp() override {
#if defined(ANC_CONTRACT_FAKE)
        fake::reset();
#elif defined(ANC_CONTRACT_ROOM)
        RoomDeviceConfig config;
        config.clock = RoomClock::lock_step;
        ASSERT_EQ(room_device_configure(config), "");
#elif defined(ANC_CONTRACT_WINMM)
        const char* device = std::getenv("ANC_WAVE_DEVICE");
        if (device == nullptr || std::string(device) != "null") {
            GTEST_SKIP() << "needs ANC_WAVE_DEVICE=null (a default device that completes blocks)";
        }
#endif
    }

    // Opens a direction for its program format; the handle, or null after a failure.
    static void* open(const Direction& d) {
        const WAVEFORMATEX format = pcm_format(d.channels);
        void* handle = nullptr;
        EXPECT_EQ(d.open(&handle, WAVE_MAPPER, &format, CALLBACK_NULL), MMSYSERR_NOERROR) << d.name;
        return handle;
    }
};

// The opens: what each refuses, with which code, and the handle a failure leaves.
TEST_F(WaveContract, OpensAnswerEachRefusalWithItsCode) {
    struct Case {
        const char* name;
        UINT device_id;
        DWORD flags;
        void (*change)(WAVEFORMATEX& format, WORD channels); // null: the program's format
        bool no_format;
        MMRESULT expected;
        bool project_only; // winmm may accept it
    };
    const Case cases[] = {
        {"the program's format", WAVE_MAPPER, CALLBACK_NULL, nullptr, false, MMSYSERR_NOERROR,
         false},
        {"device 0", 0, CALLBACK_NULL, nullptr, false, MMSYSERR_NOERROR, false},
        {"device 7", 7, CALLBACK_NULL, nullptr, false, MMSYSERR_BADDEVICEID, false},
        {"no format", WAVE_MAPPER, CALLBACK_NULL, nullptr, true, MMSYSERR_INVALPARAM, true},
        {"a callback function", WAVE_MAPPER, 0x30000, nullptr, false, MMSYSERR_INVALPARAM, true},
        {"8 bits", WAVE_MAPPER, CALLBACK_NULL,
         [](WAVEFORMATEX& f, WORD) {
             f.wBitsPerSample = 8;
             f.nBlockAlign = static_cast<WORD>(f.nBlockAlign / 2);
             f.nAvgBytesPerSec /= 2;
         },
         false, WAVERR_BADFORMAT, true},
        {"44100 Hz", WAVE_MAPPER, CALLBACK_NULL,
         [](WAVEFORMATEX& f, WORD c) {
             f.nSamplesPerSec = 44100;
             f.nAvgBytesPerSec = 44100u * 2u * c;
         },
         false, WAVERR_BADFORMAT, true},
        {"the other direction's channels", WAVE_MAPPER, CALLBACK_NULL,
         [](WAVEFORMATEX& f, WORD c) { f = pcm_format(3 - c); }, false, WAVERR_BADFORMAT, true},
        {"a byte rate that does not match", WAVE_MAPPER, CALLBACK_NULL,
         [](WAVEFORMATEX& f, WORD) { f.nAvgBytesPerSec += 2; }, false, WAVERR_BADFORMAT, true},
    };
    for (const Direction* d : DIRECTIONS) {
        for (const Case& c : cases) {
            if (c.project_only && !DEVICE.project_device) {
                continue;
            }
            SCOPED_TRACE(std::string(d->name) + ", " + c.name);
            WAVEFORMATEX format = pcm_format(d->channels);
            if (c.change != nullptr) {
                c.change(format, d->channels);
            }
            void* handle = reinterpret_cast<void*>(0x1);
            const MMRESULT result =
                d->open(&handle, c.device_id, c.no_format ? nullptr : &format, c.flags);
            EXPECT_EQ(result, c.expected);
            if (result == MMSYSERR_NOERROR) {
                EXPECT_NE(handle, nullptr);
                EXPECT_NE(handle, reinterpret_cast<void*>(0x1));
                EXPECT_EQ(d->close(handle), MMSYSERR_NOERROR);
            } else if (DEVICE.project_device) { // winmm leaves the handle as it was
                EXPECT_EQ(handle, nullptr);
            }
        }
        SCOPED_TRACE(d->name);
        const WAVEFORMATEX format = pcm_format(d->channels);
        EXPECT_EQ(d->open(nullptr, WAVE_MAPPER, &format, CALLBACK_NULL), MMSYSERR_INVALPARAM);
        if (DEVICE.one_device) {
            void* first = open(*d);
            void* second = reinterpret_cast<void*>(0x1);
            EXPECT_EQ(d->open(&second, WAVE_MAPPER, &format, CALLBACK_NULL), MMSYSERR_ALLOCATED);
            EXPECT_EQ(second, nullptr);
            EXPECT_EQ(d->close(first), MMSYSERR_NOERROR);
        }
    }
}

// Every call on a null handle, and on a closed one where the device can tell, is refused and
// leaves the header alone.
TEST_F(WaveContract, CallsOnNoOrAClosedHandleAnswerInvalidHandle) {
    for (const Direction* d : DIRECTIONS) {
        SCOPED_TRACE(d->name);
        std::vector<void*> handles = {nullptr};
        if (DEVICE.knows_closed_handles) {
            void* handle = open(*d);
            ASSERT_EQ(d->close(handle), MMSYSERR_NOERROR);
            handles.push_back(handle);
        }
        for (void* handle : handles) {
            Block block(*d);
            EXPECT_EQ(d->prepare(handle, &block.header, HEADER_SIZE), MMSYSERR_INVALHANDLE);
            EXPECT_EQ(load_flags(block.header), 0u);
            // A header that would be taken (winmm looks at the header before the handle).
            publish_flags(block.header, WHDR_PREPARED);
            EXPECT_EQ(d->queue(handle, &block.header, HEADER_SIZE), MMSYSERR_INVALHANDLE);
            EXPECT_EQ(d->halt(handle), MMSYSERR_INVALHANDLE);
            EXPECT_EQ(d->unprepare(handle, &block.header, HEADER_SIZE), MMSYSERR_INVALHANDLE);
            EXPECT_EQ(d->close(handle), MMSYSERR_INVALHANDLE);
            EXPECT_EQ(load_flags(block.header), DWORD{WHDR_PREPARED});
        }
    }
    EXPECT_EQ(wave::waveInStart(nullptr), MMSYSERR_INVALHANDLE);
}

// The header calls on an open device whose blocks stay queued (capture not started, playback
// paused first): the answers for a bad header, an unprepared one and a queued one.
TEST_F(WaveContract, HeaderCallsAnswerByTheHeadersState) {
    for (const Direction* d : DIRECTIONS) {
        SCOPED_TRACE(d->name);
        void* handle = open(*d);
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(d->halt(handle), MMSYSERR_NOERROR); // playback: written blocks stay queued
        Block block(*d);
        WAVEHDR& h = block.header;
        if (DEVICE.project_device) { // winmm under wine reads through a null header
            EXPECT_EQ(d->prepare(handle, nullptr, HEADER_SIZE), MMSYSERR_INVALPARAM);
            EXPECT_EQ(d->queue(handle, nullptr, HEADER_SIZE), MMSYSERR_INVALPARAM);
            EXPECT_EQ(d->unprepare(handle, nullptr, HEADER_SIZE), MMSYSERR_INVALPARAM);
        }
        EXPECT_EQ(d->prepare(handle, &h, HEADER_SIZE - 1), MMSYSERR_INVALPARAM);
        EXPECT_EQ(load_flags(h), 0u);

        EXPECT_EQ(d->queue(handle, &h, HEADER_SIZE), WAVERR_UNPREPARED);
        EXPECT_EQ(d->prepare(handle, &h, HEADER_SIZE), MMSYSERR_NOERROR);
        EXPECT_EQ(load_flags(h), DWORD{WHDR_PREPARED});
        EXPECT_EQ(d->prepare(handle, &h, HEADER_SIZE), MMSYSERR_NOERROR); // prepared again
        EXPECT_EQ(load_flags(h), DWORD{WHDR_PREPARED});
        EXPECT_EQ(d->queue(handle, &h, HEADER_SIZE), MMSYSERR_NOERROR);
        if (DEVICE.project_device) { // winmm under wine takes it again
            EXPECT_EQ(d->queue(handle, &h, HEADER_SIZE), WAVERR_STILLPLAYING);
        }
        EXPECT_EQ(d->unprepare(handle, &h, HEADER_SIZE), WAVERR_STILLPLAYING);
        let_run();
        EXPECT_FALSE(completed(h)) << "a halted device completed a block";

        Block idle(*d); // prepared, never queued
        EXPECT_EQ(d->prepare(handle, &idle.header, HEADER_SIZE), MMSYSERR_NOERROR);
        EXPECT_EQ(d->unprepare(handle, &idle.header, HEADER_SIZE), MMSYSERR_NOERROR);
        EXPECT_EQ(load_flags(idle.header), 0u);

        // The queued block is forgotten: never completed, and left alone.
        EXPECT_EQ(d->close(handle), MMSYSERR_NOERROR);
        let_run();
        EXPECT_FALSE(completed(h));
    }
}

// Both devices as WaveStream runs them: blocks complete in the order queued, each with dwFlags
// exactly 3 (and a full dwBytesRecorded for capture); a capture header whose dwFlags was
// cleared is taken again after a new prepare, a played header without one; once capture is
// stopped and playback paused no block completes, and the close forgets what is queued.
TEST_F(WaveContract, BlocksCompleteInQueueOrderWithFlagsExactlyThree) {
    constexpr int BLOCKS = 3;
    void* capture = open(CAPTURE);
    void* playback = open(PLAYBACK);
    ASSERT_NE(capture, nullptr);
    ASSERT_NE(playback, nullptr);
    std::vector<Block> in_blocks;
    std::vector<Block> out_blocks;
    in_blocks.reserve(BLOCKS);
    out_blocks.reserve(BLOCKS);
    for (int b = 0; b < BLOCKS; ++b) {
        in_blocks.emplace_back(CAPTURE);
        out_blocks.emplace_back(PLAYBACK);
        ASSERT_EQ(CAPTURE.prepare(capture, &in_blocks[b].header, HEADER_SIZE), MMSYSERR_NOERROR);
        ASSERT_EQ(CAPTURE.queue(capture, &in_blocks[b].header, HEADER_SIZE), MMSYSERR_NOERROR);
        ASSERT_EQ(PLAYBACK.prepare(playback, &out_blocks[b].header, HEADER_SIZE), MMSYSERR_NOERROR);
        ASSERT_EQ(PLAYBACK.queue(playback, &out_blocks[b].header, HEADER_SIZE), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(wave::waveInStart(in(capture)), MMSYSERR_NOERROR);

    // The order in which the capture headers are seen complete: never a later one first. Each
    // look reads the later headers first, so that blocks completing while it reads cannot
    // appear out of order: a later block seen done means the earlier ones, read after it, are.
    std::vector<int> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (static_cast<int>(seen.size()) < BLOCKS && std::chrono::steady_clock::now() < deadline) {
        bool done[BLOCKS];
        for (int b = BLOCKS - 1; b >= 0; --b) {
            done[b] = load_flags(in_blocks[b].header) == DONE;
        }
        for (int b = 0; b < BLOCKS; ++b) {
            if (done[b] && std::find(seen.begin(), seen.end(), b) == seen.end()) {
                seen.push_back(b);
            }
        }
        hardware_step();
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
    for (Block& block : in_blocks) {
        EXPECT_EQ(block.header.dwBytesRecorded, block.header.dwBufferLength);
    }
    for (Block& block : out_blocks) {
        EXPECT_TRUE(wait_flags(block.header, DONE)) << "dwFlags " << load_flags(block.header);
    }

    // Recycled as WaveStream recycles: the playback block written again as it is, then the
    // capture header cleared, prepared again without a release, and queued.
    WAVEHDR& again_out = out_blocks[0].header;
    WAVEHDR& again_in = in_blocks[0].header;
    EXPECT_EQ(PLAYBACK.queue(playback, &again_out, HEADER_SIZE), MMSYSERR_NOERROR);
    publish_flags(again_in, 0);
    EXPECT_EQ(CAPTURE.prepare(capture, &again_in, HEADER_SIZE), MMSYSERR_NOERROR);
    EXPECT_EQ(CAPTURE.queue(capture, &again_in, HEADER_SIZE), MMSYSERR_NOERROR);
    EXPECT_TRUE(wait_flags(again_in, DONE)) << "dwFlags " << load_flags(again_in);
    EXPECT_TRUE(wait_flags(again_out, DONE)) << "dwFlags " << load_flags(again_out);

    // Stopped and paused: blocks queued now are neither filled nor played (winmm, as wine has
    // it, hands a capture block queued after a stop back at once).
    EXPECT_EQ(CAPTURE.halt(capture), MMSYSERR_NOERROR);
    EXPECT_EQ(PLAYBACK.halt(playback), MMSYSERR_NOERROR);
    publish_flags(again_in, 0);
    EXPECT_EQ(CAPTURE.prepare(capture, &again_in, HEADER_SIZE), MMSYSERR_NOERROR);
    EXPECT_EQ(CAPTURE.queue(capture, &again_in, HEADER_SIZE), MMSYSERR_NOERROR);
    EXPECT_EQ(PLAYBACK.queue(playback, &again_out, HEADER_SIZE), MMSYSERR_NOERROR);
    let_run();
    EXPECT_TRUE(!completed(again_in) || !DEVICE.project_device);
    EXPECT_FALSE(completed(again_out));

    EXPECT_EQ(CAPTURE.close(capture), MMSYSERR_NOERROR);
    EXPECT_EQ(PLAYBACK.close(playback), MMSYSERR_NOERROR);
    let_run();
    EXPECT_TRUE(!completed(again_in) || !DEVICE.project_device);
    EXPECT_FALSE(completed(again_out));
}

} // namespace
