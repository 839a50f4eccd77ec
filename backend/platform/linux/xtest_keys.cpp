/*
 * Works out which paste chord suits the focused window and types it as synthetic key events. The
 * lookup goes from the input focus to a window with a WM_CLASS over an XCB connection, and matches
 * its names against two lists of terminals. The resulting PasteCommand, handed to post_paste,
 * picks the modifiers and key sent through XTest on a separate Xlib connection. Both connections
 * are opened on first use, kept for later calls and closed by the destructor, and one mutex
 * serialises the two methods. A failed lookup falls back to the standard chord, while a failed
 * post returns an error text.
 */
#include "platform/linux/xtest_keys.h"

#include <algorithm>
#include <span>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

namespace mirelo::platform::linux_layer {

namespace {

// WM_CLASS names, lower-cased. Terminals that paste the primary selection with Shift+Insert and
// have no chord for the clipboard by default:
constexpr std::string_view SELECTION_TERMINALS[] = {
    "xterm", "uxterm", "lxterm", "koi8rxterm", "urxvt", "rxvt", "rxvt-unicode", "urxvt-unicode", "mrxvt", "aterm",
    "eterm",
};
// Terminals whose paste of the clipboard is Ctrl+Shift+V:
constexpr std::string_view CLIPBOARD_TERMINALS[] = {
    "xfce4-terminal", "gnome-terminal", "gnome-terminal-server", "mate-terminal", "lxterminal", "tilix",
    "com.gexperts.tilix", "terminator", "sakura", "guake", "tilda", "terminology", "konsole", "yakuake", "qterminal",
    "kitty", "alacritty", "wezterm", "org.wezfurlong.wezterm", "st", "st-256color", "termite", "roxterm", "kgx",
    "org.gnome.console", "deepin-terminal", "cool-retro-term", "foot", "ghostty", "com.mitchellh.ghostty",
    "io.elementary.terminal", "blackbox", "com.raggesilver.blackbox", "ptyxis", "org.gnome.ptyxis", "contour", "tabby",
    "hyper",
};

std::string lower(std::string_view text) {
  std::string out(text);
  // Folds ASCII letters only, whatever the locale; other bytes pass through unchanged.
  std::ranges::transform(out, out.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
  return out;
}

// Either name is enough, but it must match whole: "st" does not match "test". Only the window's
// names are lowered here, so the list entries must be lower case already.
bool listed(std::span<const std::string_view> names, std::string_view instance, std::string_view class_name) {
  const auto a = lower(instance), b = lower(class_name);
  return std::ranges::any_of(names, [&](std::string_view name) { return name == a || name == b; });
}

// ---- the focused window's class, over XCB ----------------------------------------------------

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// XCB replies are malloc'ed and belong to the caller. A null reply, from a failed request, gives
// an empty pointer that frees nothing.
template <class T>
Reply<T> owned(T* reply) {
  return Reply<T>(reply, &std::free);
}

struct WindowClass {
  std::string instance;
  std::string class_name;
};

std::optional<WindowClass> wm_class(xcb_connection_t* c, xcb_window_t window) {
  auto reply = owned(xcb_get_property_reply(
      c, xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr));
  // A window without the property still gets a reply, with format 0, so this covers a missing
  // class as well as a failed request.
  if (!reply || reply->format != 8) return std::nullopt;
  const int length = xcb_get_property_value_length(reply.get());
  if (length <= 0) return std::nullopt;
  // Two NUL-terminated strings: the instance name, then the class name.
  const std::string value(static_cast<const char*>(xcb_get_property_value(reply.get())), std::size_t(length));
  const auto end = value.find('\0');
  WindowClass names{value.substr(0, end), ""};
  // For "xterm\0XTerm\0" the first NUL is at 5 and the second at 11, so 11 - 5 - 1 = 5 characters
  // are taken from position 6. Without a second NUL the count becomes huge and substr stops at the
  // end of the value.
  if (end != std::string::npos) names.class_name = value.substr(end + 1, value.find('\0', end + 1) - end - 1);
  return names;
}

bool has_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
  // Asking for zero length fetches the type without the data; an absent property has type None.
  auto reply = owned(xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, XCB_ATOM_ANY, 0, 0), nullptr));
  return reply && reply->type != XCB_ATOM_NONE;
}

xcb_atom_t atom(xcb_connection_t* c, std::string_view name) {
  // The 1 means only if it exists: the server creates no atom, and None says that no client has
  // ever named it, so no window can carry it.
  auto reply = owned(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

struct Tree {
  xcb_window_t root = XCB_WINDOW_NONE;
  xcb_window_t parent = XCB_WINDOW_NONE;
  std::vector<xcb_window_t> children;
};

std::optional<Tree> query_tree(xcb_connection_t* c, xcb_window_t window) {
  auto reply = owned(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
  if (!reply) return std::nullopt;  // the window is gone
  const xcb_window_t* children = xcb_query_tree_children(reply.get());
  // The child array lies inside the reply, so it is copied before the reply is freed.
  return Tree{reply->root, reply->parent,
              std::vector<xcb_window_t>(children, children + xcb_query_tree_children_length(reply.get()))};
}

/// The client inside a window-manager frame: the window below it that carries WM_STATE.
std::optional<WindowClass> client_class_below(xcb_connection_t* c, xcb_window_t top) {
  const xcb_atom_t wm_state = atom(c, "WM_STATE");
  if (wm_state == XCB_ATOM_NONE) return std::nullopt;
  std::deque<std::pair<xcb_window_t, int>> queue{{top, 0}};
  // Breadth first, so the client nearest the frame wins. Each visit costs server round trips,
  // hence the two bounds: 256 windows, and no children listed below depth 4.
  for (int visited = 0; !queue.empty() && visited < 256; ++visited) {
    auto [window, depth] = queue.front();
    queue.pop_front();
    if (window != top && has_property(c, window, wm_state)) return wm_class(c, window);
    if (depth >= 4) continue;
    if (auto tree = query_tree(c, window))
      for (xcb_window_t child : tree->children) queue.emplace_back(child, depth + 1);
  }
  return std::nullopt;
}

std::optional<WindowClass> focused_class(xcb_connection_t* c) {
  auto focus = owned(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  if (!focus || focus->focus == XCB_WINDOW_NONE) return std::nullopt;
  xcb_window_t window = focus->focus;
  if (window == XCB_INPUT_FOCUS_POINTER_ROOT) {
    // The focus follows the pointer: the keys go to the top-level window under it.
    const xcb_setup_t* setup = xcb_get_setup(c);
    const xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
    auto pointer = owned(xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr));
    if (!pointer || pointer->child == XCB_WINDOW_NONE) return std::nullopt;
    window = pointer->child;
  }
  // Up from the focused window (which may be a child of the application's own, as GTK's focus
  // window is) to the first that names its class.
  for (int level = 0; level < 64; ++level) {
    if (auto names = wm_class(c, window)) return names;
    auto tree = query_tree(c, window);
    if (!tree || window == tree->root) return std::nullopt;
    // Just below the root and still without a class, this is probably a window manager's frame, so
    // the search turns downwards to the client inside.
    if (tree->parent == tree->root || tree->parent == XCB_WINDOW_NONE) return client_class_below(c, window);
    window = tree->parent;
  }
  return std::nullopt;
}

// The texts the paste step reports, the same on every platform.
constexpr const char* NO_EVENT_SOURCE = "CGEventSource::new failed";
constexpr const char* NO_KEY_DOWN = "CGEvent keydown failed";
constexpr const char* NO_KEY_UP = "CGEvent keyup failed";

/// Picks up keyboard-mapping changes (a layout switch) that arrived since the last paste.
void refresh_keymap(Display* display) {
  // XKeysymToKeycode answers from Xlib's cached map, which stays stale until MappingNotify is
  // handled. XPending keeps XNextEvent from blocking on an empty queue.
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
  }
}

/// Modifier keys the user is still holding: they would turn Ctrl+V into another chord.
std::vector<KeyCode> held_modifiers(Display* display) {
  std::vector<KeyCode> held;
  char keys[32] = {};
  XQueryKeymap(display, keys);
  XModifierKeymap* map = XGetModifierMapping(display);
  if (!map) return held;
  // The map holds eight rows of max_keypermod codes, one row per modifier, padded with zeros. With
  // 4 per row, indices 4 to 7 are row 1, Lock.
  for (int i = 0; i < 8 * map->max_keypermod; ++i) {
    const KeyCode code = map->modifiermap[i];
    if (code == 0 || (i / map->max_keypermod) == LockMapIndex) continue;  // Caps Lock is a toggle
    // One bit per keycode: code 37 is bit 5 of byte 4.
    if (keys[code / 8] & (1 << (code % 8))) held.push_back(code);
  }
  XFreeModifiermap(map);
  return held;
}

}  // namespace

PasteCommand paste_command_for_class(std::string_view instance, std::string_view class_name) {
  // Tested first, so a window whose two names fall in different lists counts as a selection
  // terminal.
  if (listed(SELECTION_TERMINALS, instance, class_name)) return PasteCommand::TerminalSelection;
  if (listed(CLIPBOARD_TERMINALS, instance, class_name)) return PasteCommand::Terminal;
  return PasteCommand::Standard;
}

XTestKeys::XTestKeys(std::function<bool()> grab_active, std::chrono::milliseconds grab_wait)
    : grab_active_(std::move(grab_active)), grab_wait_(grab_wait) {}

XTestKeys::~XTestKeys() {
  if (display_) XCloseDisplay(display_);
  if (lookup_) xcb_disconnect(lookup_);
}

PasteCommand XTestKeys::focused_paste_command() {
  std::lock_guard lock(mutex_);
  // A broken XCB connection never recovers, so it is dropped and a new one opened below.
  if (lookup_ && xcb_connection_has_error(lookup_)) {
    xcb_disconnect(lookup_);
    lookup_ = nullptr;
  }
  if (!lookup_) {
    lookup_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(lookup_)) {
      // xcb_connect returns an object even on failure, and that too must be released.
      xcb_disconnect(lookup_);
      lookup_ = nullptr;
      return PasteCommand::Standard;
    }
  }
  const auto names = focused_class(lookup_);
  return names ? paste_command_for_class(names->instance, names->class_name) : PasteCommand::Standard;
}

std::expected<void, std::string> XTestKeys::post_paste(PasteCommand command) {
  std::lock_guard lock(mutex_);
  if (!display_) {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return std::unexpected(std::string(NO_EVENT_SOURCE));
  }
  Display* display = display_;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor))
    return std::unexpected(std::string(NO_EVENT_SOURCE));

  // Has to come before the keysym lookups below, or they could use the previous layout's keycodes.
  refresh_keymap(display);
  std::vector<KeySym> modifier_syms;
  KeySym key_sym = XK_v;
  switch (command) {
    case PasteCommand::Standard: modifier_syms = {XK_Control_L}; break;
    case PasteCommand::Terminal: modifier_syms = {XK_Control_L, XK_Shift_L}; break;
    case PasteCommand::TerminalSelection:
      modifier_syms = {XK_Shift_L};
      key_sym = XK_Insert;
      break;
  }
  std::vector<KeyCode> modifiers;
  for (KeySym sym : modifier_syms) modifiers.push_back(XKeysymToKeycode(display, sym));
  const KeyCode key = XKeysymToKeycode(display, key_sym);
  // Checked before any event is sent, so a key missing from the layout leaves nothing half
  // pressed.
  if (key == 0 || std::ranges::find(modifiers, KeyCode{0}) != modifiers.end())
    return std::unexpected(std::string(NO_KEY_DOWN));

  // While our hotkey is held the server sends every key to us, not to the focused application.
  if (grab_active_) {
    // The wait is bounded: once the deadline passes the chord is sent even if the grab is still
    // active. The mutex stays locked meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + grab_wait_;
    while (grab_active_() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Read after the wait, since the user may have let go of the hotkey's modifiers during it.
  const auto held = held_modifiers(display);
  for (KeyCode code : held) XTestFakeKeyEvent(display, code, False, CurrentTime);

  auto release_modifiers = [&] {
    // Last pressed, first released: Control, Shift down becomes Shift, Control up.
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) XTestFakeKeyEvent(display, *it, False, CurrentTime);
  };
  bool pressed = true;
  // After one failure the short circuit sends no further presses.
  for (KeyCode code : modifiers) pressed = pressed && XTestFakeKeyEvent(display, code, True, CurrentTime);
  if (!pressed || !XTestFakeKeyEvent(display, key, True, CurrentTime)) {
    release_modifiers();
    for (KeyCode code : held) XTestFakeKeyEvent(display, code, True, CurrentTime);
    XSync(display, False);
    return std::unexpected(std::string(NO_KEY_DOWN));
  }
  // The result is only kept here, so that the modifiers are released and the user's held keys
  // restored before a failure is reported.
  const bool released = XTestFakeKeyEvent(display, key, False, CurrentTime);
  release_modifiers();

  for (KeyCode code : held) XTestFakeKeyEvent(display, code, True, CurrentTime);
  // Flushes Xlib's buffer and waits until the server has handled the events; otherwise they could
  // sit unsent until the next call.
  XSync(display, False);
  if (!released) return std::unexpected(std::string(NO_KEY_UP));
  return {};
}

}  // namespace mirelo::platform::linux_layer
