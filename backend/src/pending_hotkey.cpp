// Placeholders so the tree links while the hotkey and paste are being written.
#include "commands.h"

namespace mirelo {
namespace {
Answer not_yet(const char* name) { return Rejection{std::string("not available yet: ") + name}; }
}  // namespace
Answer cmd::paste_text(App&, const Args&) { return not_yet("paste_text"); }
Answer cmd::update_hotkey(App&, const Args&) { return not_yet("update_hotkey"); }
Answer cmd::get_current_hotkey(App&, const Args&) { return not_yet("get_current_hotkey"); }
Answer cmd::get_hotkey_warning(App&, const Args&) { return not_yet("get_hotkey_warning"); }
Answer cmd::get_hotkey_fallback(App&, const Args&) { return not_yet("get_hotkey_fallback"); }
Answer cmd::clear_hotkey_fallback(App&, const Args&) { return not_yet("clear_hotkey_fallback"); }
}  // namespace mirelo
