// Placeholders so the tree links while audio capture is being written.
#include "commands.h"

namespace mirelo {
namespace {
Answer not_yet(const char* name) { return Rejection{std::string("not available yet: ") + name}; }
}  // namespace
Answer cmd::start_capture(App&, const Args&) { return not_yet("start_capture"); }
Answer cmd::stop_capture(App&, const Args&) { return not_yet("stop_capture"); }
Answer cmd::cancel_capture(App&, const Args&) { return not_yet("cancel_capture"); }
Answer cmd::list_audio_devices(App&, const Args&) { return not_yet("list_audio_devices"); }
}  // namespace mirelo
