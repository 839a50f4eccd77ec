#include "platform/linux/x11_shortcuts.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XKBstr.h>
#include <X11/keysym.h>

namespace mirelo::platform::linux_layer {

namespace {

// Grabs are made once per state of the locking modifiers, so Caps Lock or Num Lock being on does
// not hide the combination. Scroll Lock has no modifier bit in the default keymap.
constexpr unsigned LOCK_VARIANTS[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned MATCHED_MODIFIERS = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

Display* x_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return GDK_DISPLAY_XDISPLAY(display);
}

unsigned x_modifiers(std::uint8_t modifiers) {
  unsigned mask = 0;
  if (modifiers & MOD_ALT) mask |= Mod1Mask;
  if (modifiers & MOD_CONTROL) mask |= ControlMask;
  if (modifiers & MOD_SHIFT) mask |= ShiftMask;
  if (modifiers & MOD_COMMAND) mask |= Mod4Mask;
  return mask;
}

/// The key left of 1 by its XKB name: its keysym differs between layouts (dead keys, other
/// characters), its name does not.
KeyCode tilde_key(Display* display) {
  KeyCode found = 0;
  if (XkbDescPtr xkb = XkbGetMap(display, 0, XkbUseCoreKbd)) {
    if (XkbGetNames(display, XkbKeyNamesMask, xkb) == Success && xkb->names && xkb->names->keys) {
      for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
        if (std::strncmp(xkb->names->keys[code].name, "TLDE", XkbKeyNameLength) == 0) {
          found = static_cast<KeyCode>(code);
          break;
        }
      }
    }
    XkbFreeKeyboard(xkb, 0, True);
  }
  return found ? found : XKeysymToKeycode(display, XK_grave);
}

KeySym key_sym(Key key) {
  const auto index = static_cast<int>(key);
  if (key >= Key::KeyA && key <= Key::KeyZ) return XK_a + (index - static_cast<int>(Key::KeyA));
  if (key >= Key::Digit0 && key <= Key::Digit9) return XK_0 + (index - static_cast<int>(Key::Digit0));
  if (key >= Key::F1 && key <= Key::F12) return XK_F1 + (index - static_cast<int>(Key::F1));
  switch (key) {
    case Key::Space: return XK_space;
    case Key::Enter: return XK_Return;
    case Key::Tab: return XK_Tab;
    case Key::Escape: return XK_Escape;
    case Key::Delete: return XK_Delete;
    case Key::Insert: return XK_Insert;
    case Key::Home: return XK_Home;
    case Key::End: return XK_End;
    case Key::PageUp: return XK_Prior;
    case Key::PageDown: return XK_Next;
    case Key::ArrowUp: return XK_Up;
    case Key::ArrowDown: return XK_Down;
    case Key::ArrowLeft: return XK_Left;
    case Key::ArrowRight: return XK_Right;
    case Key::Pause: return XK_Pause;
    default: return NoSymbol;
  }
}

KeyCode key_code(Display* display, Key key) {
  if (key == Key::Backquote) return tilde_key(display);
  return XKeysymToKeycode(display, key_sym(key));
}

std::string x_error_text(Display* display, int code) {
  char text[256] = {};
  XGetErrorText(display, code, text, sizeof text);
  return fmt::format("X error code {} ({})", code, text);
}

GdkFilterReturn filter_x_event(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  return static_cast<X11Shortcuts*>(self)->handle_x_event(xevent) ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
}

}  // namespace

// The event filter goes in with the first grab: building the service hooks nothing into GDK.
X11Shortcuts::X11Shortcuts() = default;

X11Shortcuts::~X11Shortcuts() {
  if (!filtering_) return;
  main_.run([this] {
    gdk_window_remove_filter(nullptr, filter_x_event, this);
    while (!entries_.empty()) (void)ungrab(entries_.back().combination);
  });
}

std::expected<void, std::string> X11Shortcuts::register_combination(const Combination& combination,
                                                                    ShortcutHandler handler) {
  std::expected<void, std::string> result;
  main_.run([&] { result = grab(combination, std::move(handler)); });
  return result;
}

std::expected<void, std::string> X11Shortcuts::unregister(const Combination& combination) {
  std::expected<void, std::string> result;
  main_.run([&] { result = ungrab(combination); });
  return result;
}

std::expected<void, std::string> X11Shortcuts::grab(const Combination& combination, ShortcutHandler handler) {
  Display* display = x_display();
  if (!display) return std::unexpected(std::string("no X11 display"));
  if (!filtering_) {
    gdk_window_add_filter(nullptr, filter_x_event, this);
    filtering_ = true;
  }
  if (std::ranges::any_of(entries_, [&](const Entry& e) { return e.combination == combination; }))
    return std::unexpected(std::string("already registered"));
  const KeyCode keycode = key_code(display, combination.key);
  if (keycode == 0) return std::unexpected(fmt::format("no key {} in the keyboard map", code_name(combination.key)));
  const unsigned modifiers = x_modifiers(combination.modifiers);
  const Window root = DefaultRootWindow(display);

  // The server answers a taken key with BadAccess, asynchronously: sync before and after the
  // grabs inside an error trap so a refusal is known before we answer.
  GdkDisplay* gdk_display = gdk_display_get_default();
  XSync(display, False);
  gdk_x11_display_error_trap_push(gdk_display);
  for (unsigned lock : LOCK_VARIANTS) XGrabKey(display, keycode, modifiers | lock, root, False, GrabModeAsync, GrabModeAsync);
  XSync(display, False);
  const int error = gdk_x11_display_error_trap_pop(gdk_display);
  if (error != 0) {
    // Some variants may have been granted before the refusal; give them back.
    gdk_x11_display_error_trap_push(gdk_display);
    for (unsigned lock : LOCK_VARIANTS) XUngrabKey(display, keycode, modifiers | lock, root);
    XSync(display, False);
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
    return std::unexpected(x_error_text(display, error));
  }
  entries_.push_back(Entry{combination, keycode, modifiers, std::move(handler)});
  return {};
}

std::expected<void, std::string> X11Shortcuts::ungrab(const Combination& combination) {
  auto it = std::ranges::find_if(entries_, [&](const Entry& e) { return e.combination == combination; });
  if (it == entries_.end()) return std::unexpected(std::string("not registered"));
  const Entry entry = *it;
  entries_.erase(it);
  // A release still to come must not reach a handler that is gone.
  std::erase_if(held_, [&](const Held& h) {
    if (!(h.combination == combination)) return false;
    held_keys_.fetch_sub(1);
    return true;
  });
  Display* display = x_display();
  if (!display) return std::unexpected(std::string("no X11 display"));
  GdkDisplay* gdk_display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdk_display);
  for (unsigned lock : LOCK_VARIANTS) XUngrabKey(display, entry.keycode, entry.modifiers | lock, DefaultRootWindow(display));
  XSync(display, False);
  if (int error = gdk_x11_display_error_trap_pop(gdk_display); error != 0)
    return std::unexpected(x_error_text(display, error));
  return {};
}

void X11Shortcuts::dispatch(const Combination& combination, ShortcutState state) {
  // Copy the handler out: it may unregister its own combination.
  for (const auto& entry : entries_) {
    if (entry.combination == combination) {
      auto handler = entry.handler;
      handler(combination, state);
      return;
    }
  }
}

bool X11Shortcuts::handle_x_event(const void* raw) {
  const auto* xevent = static_cast<const XEvent*>(raw);
  if (xevent->type != KeyPress && xevent->type != KeyRelease) return false;
  const XKeyEvent& key = xevent->xkey;
  if (key.window != DefaultRootWindow(key.display)) return false;

  if (xevent->type == KeyPress) {
    const unsigned modifiers = key.state & MATCHED_MODIFIERS;
    for (const auto& entry : entries_) {
      if (entry.keycode != key.keycode || entry.modifiers != modifiers) continue;
      // Held keys repeat as further presses (detectable auto-repeat); remember the first only.
      const bool repeat = std::ranges::any_of(held_, [&](const Held& h) { return h.keycode == key.keycode; });
      if (!repeat) {
        held_.push_back({key.keycode, entry.combination});
        held_keys_.fetch_add(1);
      }
      dispatch(entry.combination, ShortcutState::Pressed);
      return true;
    }
    return false;
  }

  // Releases match on the key alone: the modifiers may already be up (xdotool lets them go first).
  auto it = std::ranges::find_if(held_, [&](const Held& h) { return h.keycode == key.keycode; });
  if (it == held_.end()) return false;
  const Combination combination = it->combination;
  held_.erase(it);
  held_keys_.fetch_sub(1);
  dispatch(combination, ShortcutState::Released);
  return true;
}

}  // namespace mirelo::platform::linux_layer
