// anc-probe-room: anc-probe in the virtual room, whose paths it must find again; the room's
// options are anc-room's.
#include "app/probe_tool.h"
#include "app/room_cli.h"

int main(int argc, char** argv) {
    anc::RoomArgs args;
    return anc::probe_main(argc, argv,
                           {"anc-probe-room",
                            [&](CLI::App& app) { anc::add_room_options(app, args); },
                            [&]() {
                                anc::wave::RoomDeviceConfig config;
                                std::string error = anc::room_config(args, config);
                                if (error.empty()) {
                                    error = anc::wave::room_device_configure(std::move(config));
                                }
                                return error;
                            },
                            true});
}
