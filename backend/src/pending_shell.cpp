// Placeholders so the tree links while the desktop shell is being written.
#include "app.h"
#include "commands.h"
#include "window.h"

namespace mirelo {
namespace {
// The text ends in the command's name, so not_yet("open_url") answers "not available yet:
// open_url".
Answer not_yet(const char* name) { return Rejection{std::string("not available yet: ") + name}; }
}  // namespace

// Fails without reading the pointer, so a null argument gets the same error as a real one.
std::expected<std::any, std::string> read_window_mode_arg(const nlohmann::json*) { return std::unexpected("not available yet"); }
// Null whatever the app holds, so a caller must test the result before using it.
std::shared_ptr<platform::Window> main_window(App&) { return nullptr; }
void place_hidden_for_pill(App&) {}

// None of these handlers reads its arguments or touches the app, so a rejected command changes no
// state.
Answer cmd::hide_window(App&, const Args&) { return not_yet("hide_window"); }
Answer cmd::set_window_mode(App&, const Args&) { return not_yet("set_window_mode"); }
Answer cmd::set_click_through(App&, const Args&) { return not_yet("set_click_through"); }
Answer cmd::save_pill_position(App&, const Args&) { return not_yet("save_pill_position"); }
Answer cmd::get_auto_start(App&, const Args&) { return not_yet("get_auto_start"); }
Answer cmd::set_auto_start(App&, const Args&) { return not_yet("set_auto_start"); }
Answer cmd::get_always_show_overlay(App&, const Args&) { return not_yet("get_always_show_overlay"); }
Answer cmd::set_always_show_overlay(App&, const Args&) { return not_yet("set_always_show_overlay"); }
Answer cmd::open_url(App&, const Args&) { return not_yet("open_url"); }
}  // namespace mirelo
