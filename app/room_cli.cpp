// The virtual room's options with CLI11, checked into a room device configuration.
#include "app/room_cli.h"

namespace anc {

CLI::Option* add_room_options(CLI::App& app, RoomArgs& args) {
    cli::add_room_options(app, args.room);
    return app
        .add_flag("--lock-step", args.lock_step,
                  "compute each microphone block as soon as the program has written the "
                  "playback block of the same time and queued a capture block, as fast as the "
                  "program goes (deterministic), instead of one block every 25 ms")
        ->disable_flag_override(); // --lock-step=3 or =false is no way to say it
}

std::string room_config(const RoomArgs& args, wave::RoomDeviceConfig& config) {
    config.clock = args.lock_step ? wave::RoomClock::lock_step : wave::RoomClock::real_time;
    return cli::read_room(args.room, config.setup);
}

} // namespace anc
