// The listener's speaker where the project has no playback of its own for it (Windows): it
// never opens, and says so.
#include "platform/listen/listen.h"

namespace anc::listen {

std::string open_speaker() {
    return "no playback for listening on this system";
}
std::string play(const std::int16_t*, const std::int16_t*, int) {
    return "";
}
void close_speaker() {}

} // namespace anc::listen
