#include "platform/linux/x11_shortcuts.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <fmt/format.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XKBstr.h>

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

/// The XKB name of the key at the place `key` names on a US keyboard, as KeyboardEvent.code does.
/// The names stay with the key whatever the layout prints on it.
std::string xkb_key_name(Key key) {
  const auto index = static_cast<int>(key);
  if (key >= Key::KeyA && key <= Key::KeyZ) {
    static constexpr std::string_view ROWS[] = {"ZXCVBNM", "ASDFGHJKL", "QWERTYUIOP"};  // AB, AC, AD
    const char letter = static_cast<char>('A' + (index - static_cast<int>(Key::KeyA)));
    for (char row = 'B'; const auto letters : ROWS) {
      if (const auto at = letters.find(letter); at != std::string_view::npos) return fmt::format("A{}{:02}", row, at + 1);
      ++row;
    }
  }
  if (key >= Key::Digit1 && key <= Key::Digit9) return fmt::format("AE{:02}", index - static_cast<int>(Key::Digit0));
  if (key >= Key::F1 && key <= Key::F12) return fmt::format("FK{:02}", index - static_cast<int>(Key::F1) + 1);
  switch (key) {
    case Key::Backquote: return "TLDE";
    case Key::Digit0: return "AE10";
    case Key::Space: return "SPCE";
    case Key::Enter: return "RTRN";
    case Key::Tab: return "TAB";
    case Key::Escape: return "ESC";
    case Key::Delete: return "DELE";
    case Key::Insert: return "INS";
    case Key::Home: return "HOME";
    case Key::End: return "END";
    case Key::PageUp: return "PGUP";
    case Key::PageDown: return "PGDN";
    case Key::ArrowUp: return "UP";
    case Key::ArrowDown: return "DOWN";
    case Key::ArrowLeft: return "LEFT";
    case Key::ArrowRight: return "RGHT";
    case Key::Pause: return "PAUS";
    default: return {};
  }
}

/// The keyboard description with its key names, freed when dropped.
struct KeyNames {
  explicit KeyNames(Display* display) : xkb(XkbGetMap(display, 0, XkbUseCoreKbd)) {
    if (xkb && XkbGetNames(display, XkbKeyNamesMask, xkb) != Success) {
      XkbFreeKeyboard(xkb, 0, True);
      xkb = nullptr;
    }
  }
  ~KeyNames() {
    if (xkb) XkbFreeKeyboard(xkb, 0, True);
  }
  KeyNames(const KeyNames&) = delete;
  KeyNames& operator=(const KeyNames&) = delete;

  /// The keycode of the physical key, 0 when the keyboard has no such key.
  KeyCode code_of(Key key) const {
    if (!xkb || !xkb->names || !xkb->names->keys) return 0;
    const std::string name = xkb_key_name(key);
    for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
      const char* candidate = xkb->names->keys[code].name;
      if (std::string_view(candidate, strnlen(candidate, XkbKeyNameLength)) == name) return static_cast<KeyCode>(code);
    }
    return 0;
  }

  XkbDescPtr xkb;
};

std::string x_error_text(Display* display, int code) {
  char text[256] = {};
  XGetErrorText(display, code, text, sizeof text);
  return fmt::format("X error code {} ({})", code, text);
}

/// Grabs every lock variant of the key; on a refusal gives back the variants granted before it and
/// answers the server's error code (0 when all were granted).
int grab_variants(Display* display, KeyCode keycode, unsigned modifiers) {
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
    gdk_x11_display_error_trap_push(gdk_display);
    for (unsigned lock : LOCK_VARIANTS) XUngrabKey(display, keycode, modifiers | lock, root);
    XSync(display, False);
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
  }
  return error;
}

int ungrab_variants(Display* display, KeyCode keycode, unsigned modifiers) {
  GdkDisplay* gdk_display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdk_display);
  for (unsigned lock : LOCK_VARIANTS) XUngrabKey(display, keycode, modifiers | lock, DefaultRootWindow(display));
  XSync(display, False);
  return gdk_x11_display_error_trap_pop(gdk_display);
}

/// Whether a release is the first half of an auto-repeat: on a server that does not give us
/// detectable auto-repeat, each repeat is a release followed at once by a press of the same key.
/// The server stamps the two halves separately, so their times may be a millisecond apart. With
/// detectable auto-repeat every release is real, even one followed that fast by a new press (a
/// synthesized double tap).
bool release_starts_repeat(Display* display, const XKeyEvent& release) {
  Bool supported = False;
  if (XkbGetDetectableAutoRepeat(display, &supported)) return false;
  if (XEventsQueued(display, QueuedAfterReading) == 0) return false;
  XEvent next;
  XPeekEvent(display, &next);
  return next.type == KeyPress && next.xkey.keycode == release.keycode && next.xkey.time - release.time <= 1;
}

GdkFilterReturn filter_x_event(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  return static_cast<X11Shortcuts*>(self)->handle_x_event(xevent) ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
}

}  // namespace

// The event filter goes in with the first grab: building the service hooks nothing into GDK.
X11Shortcuts::X11Shortcuts() = default;

void X11Shortcuts::start_filtering(Display* display) {
  // GTK asks for detectable auto-repeat already; where the server grants it, a held key gives
  // repeated presses and a single release. Where it does not, repeats are told apart by their
  // timestamps (handle_x_event).
  Bool supported = False;
  XkbSetDetectableAutoRepeat(display, True, &supported);
  // A new keyboard or layout may move keys to other keycodes; grabs follow the physical key.
  int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (XkbQueryExtension(display, &opcode, &xkb_event_base_, &error, &major, &minor)) {
    constexpr unsigned long KEYMAP_CHANGES = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
    XkbSelectEvents(display, XkbUseCoreKbd, KEYMAP_CHANGES, KEYMAP_CHANGES);
  } else {
    xkb_event_base_ = -1;
  }
  gdk_window_add_filter(nullptr, filter_x_event, this);
  filtering_ = true;
}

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
  if (!filtering_) start_filtering(display);
  if (std::ranges::any_of(entries_, [&](const Entry& e) { return e.combination == combination; }))
    return std::unexpected(std::string("already registered"));
  const KeyCode keycode = KeyNames(display).code_of(combination.key);
  if (keycode == 0) return std::unexpected(fmt::format("no key {} in the keyboard map", code_name(combination.key)));
  const unsigned modifiers = x_modifiers(combination.modifiers);
  if (const int error = grab_variants(display, keycode, modifiers); error != 0)
    return std::unexpected(x_error_text(display, error));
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
  if (entry.keycode == 0) return {};  // the keyboard lost the key; nothing is grabbed
  if (const int error = ungrab_variants(display, entry.keycode, entry.modifiers); error != 0)
    return std::unexpected(x_error_text(display, error));
  return {};
}

void X11Shortcuts::follow_keymap() {
  Display* display = x_display();
  if (!display || entries_.empty()) return;
  const KeyNames names(display);
  for (auto& entry : entries_) {
    const KeyCode keycode = names.code_of(entry.combination.key);
    if (keycode == entry.keycode) continue;
    if (entry.keycode != 0) (void)ungrab_variants(display, entry.keycode, entry.modifiers);
    // A key the new keyboard lacks, or one another client took meanwhile, stays unbound until the
    // next change of the keymap brings it back.
    entry.keycode = (keycode != 0 && grab_variants(display, keycode, entry.modifiers) == 0) ? keycode : 0;
  }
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
  if ((xkb_event_base_ >= 0 && xevent->type == xkb_event_base_) || xevent->type == MappingNotify) {
    const int kind = xevent->type == MappingNotify ? -1 : reinterpret_cast<const XkbAnyEvent*>(xevent)->xkb_type;
    if (kind == -1 || kind == XkbNewKeyboardNotify || kind == XkbMapNotify) follow_keymap();
    return false;  // GDK keeps its own keymap up to date from the same events
  }
  if (xevent->type != KeyPress && xevent->type != KeyRelease) return false;
  const XKeyEvent& key = xevent->xkey;
  if (key.window != DefaultRootWindow(key.display)) return false;
  const auto held = std::ranges::find_if(held_, [&](const Held& h) { return h.keycode == key.keycode; });

  if (xevent->type == KeyPress) {
    // A press of a key we have seen go down but not up is the server's auto-repeat: the user
    // pressed once, so the handler hears of it once.
    if (held != held_.end()) return true;
    const unsigned modifiers = key.state & MATCHED_MODIFIERS;
    for (const auto& entry : entries_) {
      if (entry.keycode == 0 || entry.keycode != key.keycode || entry.modifiers != modifiers) continue;
      held_.push_back({key.keycode, entry.combination});
      held_keys_.fetch_add(1);
      dispatch(entry.combination, ShortcutState::Pressed);
      return true;
    }
    return false;
  }

  // Releases match on the key alone: the modifiers may already be up (xdotool lets them go first).
  if (held == held_.end()) return false;
  if (release_starts_repeat(key.display, key)) return true;
  const Combination combination = held->combination;
  held_.erase(held);
  held_keys_.fetch_sub(1);
  dispatch(combination, ShortcutState::Released);
  return true;
}

}  // namespace mirelo::platform::linux_layer
