#pragma once
// System-wide shortcuts as passive key grabs on the X root window, delivered through a GDK event
// filter on the main thread. Keys are physical keys (found by their XKB names, as KeyboardEvent.code
// names them), and a held key is one press and one release however the server repeats it.
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/linux/gtk_pasteboard.h"
#include "platform/shortcuts.h"

struct _XDisplay;  // Xlib's Display

namespace mirelo::platform::linux_layer {

class X11Shortcuts : public GlobalShortcuts {
 public:
  /// Build on the main thread after gtk_init.
  X11Shortcuts();
  ~X11Shortcuts() override;
  X11Shortcuts(const X11Shortcuts&) = delete;
  X11Shortcuts& operator=(const X11Shortcuts&) = delete;

  std::expected<void, std::string> register_combination(const Combination& combination,
                                                        ShortcutHandler handler) override;
  std::expected<void, std::string> unregister(const Combination& combination) override;

  /// Whether one of our combinations is held down now. While it is, the server routes every key
  /// event to us, so a synthesized keystroke would never reach the focused application.
  bool grab_active() const { return held_keys_.load() > 0; }

  /// The root-window event filter's work: true when the X event was one of our keys.
  bool handle_x_event(const void* xevent);

 private:
  struct Entry {
    Combination combination;
    unsigned keycode;  // 0 while the keyboard has no such key
    unsigned modifiers;
    ShortcutHandler handler;
  };
  struct Held {
    unsigned keycode;
    Combination combination;
  };
  std::expected<void, std::string> grab(const Combination& combination, ShortcutHandler handler);
  std::expected<void, std::string> ungrab(const Combination& combination);
  void dispatch(const Combination& combination, ShortcutState state);
  /// After a change of keyboard or layout: moves each grab to the keycode its key has now.
  void follow_keymap();
  /// With the first grab: detectable auto-repeat, keyboard-change events and the event filter.
  void start_filtering(::_XDisplay* display);

  MainThread main_;
  // Touched on the main thread only.
  std::vector<Entry> entries_;
  std::vector<Held> held_;
  std::atomic<int> held_keys_{0};
  std::atomic<bool> filtering_{false};  // the GDK event filter is in
  int xkb_event_base_ = -1;
};

}  // namespace mirelo::platform::linux_layer
