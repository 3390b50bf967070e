// The loop keeper on a virtual room: the alignment's few frames, the multisine through the room,
// the equalizer (keeper/loop_keeper.h has the method).
#include "room/room_keeper.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "common/constants.h"
#include "keeper/loop_start.h"

namespace anc::room {

namespace {

// The multisine begins a ring into the stream, so that a loop shorter than the ring is heard.
constexpr int MULTISINE_AT = RING_FRAMES;

// The right path's recording of the multisine, as a device's kept stream plays it, from the
// first measured period on.
std::vector<std::int16_t> record_multisine(const RoomSetup& setup, int main_delay) {
    const auto period = keeper::multisine_period(keeper::MULTISINE_RMS);
    const int first = MULTISINE_AT + main_delay + keeper::SETTLE_PERIODS * keeper::PERIOD;
    const int end = first + keeper::MEASURE_PERIODS * keeper::PERIOD;
    auto model = std::make_unique<RoomModel>();
    model->setup = setup;
    model->setup.left = gain_delay_path(0.0, 0);
    model->reset();
    std::vector<std::int16_t> mic(static_cast<std::size_t>(end) + RoomModel::CHUNK);
    std::int16_t frames[RoomModel::CHUNK][2] = {};
    int heard = 0;
    for (int t = 0; heard < end;) {
        for (int i = 0; i < RoomModel::CHUNK; ++i, ++t) {
            frames[i][1] =
                t >= MULTISINE_AT
                    ? period[static_cast<std::size_t>((t - MULTISINE_AT) % keeper::PERIOD)]
                    : std::int16_t{0};
        }
        model->sound(&frames[0][0], RoomModel::CHUNK);
        while (model->can_listen(RoomModel::CHUNK)) {
            model->listen(mic.data() + heard, RoomModel::CHUNK);
            heard += RoomModel::CHUNK;
        }
    }
    return {mic.begin() + first, mic.begin() + end};
}

} // namespace

std::string keep_room(RoomSetup& setup, RoomKeeping& keeping) {
    // The loop of the program, 8000 + the strongest tap's delay, made a whole number of periods
    // with the fewest frames added (or, where the room's range ends, taken away).
    const int main_delay = setup.right.main_delay();
    int pad = ((-(RING_FRAMES + main_delay)) % keeper::PERIOD + keeper::PERIOD) % keeper::PERIOD;
    const auto last = [](const PathResponse& p) {
        return p.start + static_cast<int>(p.taps.size()) - 1;
    };
    if (std::max(last(setup.left), last(setup.right)) + pad > MAX_DELAY) {
        pad -= keeper::PERIOD;
    }
    if (std::min(setup.left.start, setup.right.start) + pad < MIN_DELAY) {
        return "the keeper cannot make the loop whole: the paths' delays would leave " +
               delay_range();
    }
    RoomSetup kept = setup;
    kept.left.start += pad;
    kept.right.start += pad;
    kept.equalizer.reset();
    const std::vector<std::int16_t> heard = record_multisine(kept, main_delay + pad);
    keeping.pad = pad;
    keeping.loop = keeper::measure_loop(keeper::multisine_period(keeper::MULTISINE_RMS),
                                        heard.data(), keeper::MEASURE_PERIODS);
    keeping.equalized = keeping.loop.heard == keeper::Heard::YES;
    if (keeping.equalized) {
        kept.equalizer = keeper::design_equalizer(keeping.loop);
        keeping.bounded = kept.equalizer->bounded;
        keeping.unheard = kept.equalizer->unheard;
    }
    setup = std::move(kept);
    return "";
}

PathResponse heard_right_path(const RoomSetup& setup) {
    if (!setup.equalizer) {
        return setup.right;
    }
    PathResponse heard;
    heard.start = setup.right.start;
    heard.taps.assign(setup.right.taps.size() + keeper::PERIOD - 1, 0.0);
    for (std::size_t k = 0; k < setup.right.taps.size(); ++k) {
        for (std::size_t n = 0; n < keeper::PERIOD; ++n) {
            heard.taps[k + n] += setup.right.taps[k] * setup.equalizer->taps[n];
        }
    }
    return heard;
}

std::string describe(const RoomKeeping& keeping) {
    char text[256];
    if (!keeping.equalized) {
        std::snprintf(text, sizeof text,
                      "keeper: loop made whole (%d frames added), equalizer off: %s (multisine "
                      "%.1f dB above the noise, %.0f dB needed)",
                      keeping.pad, keeper::why_not_heard(keeping.loop.heard), keeping.loop.snr_db,
                      keeper::HEARD_MIN_SNR_DB);
        return text;
    }
    std::snprintf(text, sizeof text,
                  "keeper: loop made whole (%d frames added), equalizer on: loop gain %.2f at "
                  "phase 0, %d tones bounded, %d not heard (multisine %.1f dB above the noise)",
                  keeping.pad, keeper::LOOP_GAIN, keeping.bounded, keeping.unheard,
                  keeping.loop.snr_db);
    return text;
}

} // namespace anc::room
