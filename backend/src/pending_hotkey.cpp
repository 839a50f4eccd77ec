// Placeholders so the tree links while the hotkey and paste are being written.
#include "commands.h"

namespace mirelo {
namespace {
Answer not_yet(const char* name) { return Rejection{std::string("not available yet: ") + name}; }
}  // namespace
Answer cmd::paste_text(App&, const Args&) { return not_yet("paste_text"); }
}  // namespace mirelo
