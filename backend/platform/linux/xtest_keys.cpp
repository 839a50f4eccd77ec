#include "platform/linux/xtest_keys.h"

#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace mirelo::platform::linux_layer {

namespace {

// The texts the paste step reports, the same on every platform.
constexpr const char* NO_EVENT_SOURCE = "CGEventSource::new failed";
constexpr const char* NO_KEY_DOWN = "CGEvent keydown failed";
constexpr const char* NO_KEY_UP = "CGEvent keyup failed";

/// Picks up keyboard-mapping changes (a layout switch) that arrived since the last paste.
void refresh_keymap(Display* display) {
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
  for (int i = 0; i < 8 * map->max_keypermod; ++i) {
    const KeyCode code = map->modifiermap[i];
    if (code == 0 || (i / map->max_keypermod) == LockMapIndex) continue;  // Caps Lock is a toggle
    if (keys[code / 8] & (1 << (code % 8))) held.push_back(code);
  }
  XFreeModifiermap(map);
  return held;
}

}  // namespace

XTestKeys::XTestKeys(std::function<bool()> grab_active, std::chrono::milliseconds grab_wait)
    : grab_active_(std::move(grab_active)), grab_wait_(grab_wait) {}

XTestKeys::~XTestKeys() {
  if (display_) XCloseDisplay(display_);
}

std::expected<void, std::string> XTestKeys::post_paste() {
  std::lock_guard lock(mutex_);
  if (!display_) {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return std::unexpected(std::string(NO_EVENT_SOURCE));
  }
  Display* display = display_;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor))
    return std::unexpected(std::string(NO_EVENT_SOURCE));

  refresh_keymap(display);
  const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
  const KeyCode v = XKeysymToKeycode(display, XK_v);
  if (control == 0 || v == 0) return std::unexpected(std::string(NO_KEY_DOWN));

  // While our hotkey is held the server sends every key to us, not to the focused application.
  if (grab_active_) {
    const auto deadline = std::chrono::steady_clock::now() + grab_wait_;
    while (grab_active_() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  const auto held = held_modifiers(display);
  for (KeyCode code : held) XTestFakeKeyEvent(display, code, False, CurrentTime);

  if (!XTestFakeKeyEvent(display, control, True, CurrentTime) || !XTestFakeKeyEvent(display, v, True, CurrentTime)) {
    XTestFakeKeyEvent(display, control, False, CurrentTime);
    XSync(display, False);
    return std::unexpected(std::string(NO_KEY_DOWN));
  }
  const bool released = XTestFakeKeyEvent(display, v, False, CurrentTime);
  XTestFakeKeyEvent(display, control, False, CurrentTime);

  for (KeyCode code : held) XTestFakeKeyEvent(display, code, True, CurrentTime);
  XSync(display, False);
  if (!released) return std::unexpected(std::string(NO_KEY_UP));
  return {};
}

}  // namespace mirelo::platform::linux_layer
