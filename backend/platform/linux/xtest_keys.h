#pragma once
// The focused application's paste chord through the XTest extension, on a connection of its own so
// that it can be posted from a worker thread while the main loop answers the clipboard request it
// causes.
#include <chrono>
#include <functional>
#include <mutex>
#include <string_view>

#include "platform/pasteboard.h"

struct _XDisplay;
struct xcb_connection_t;

namespace mirelo::platform::linux_layer {

/// The paste command of a top-level window by its WM_CLASS (instance and class names): terminal
/// emulators have their own, every other application takes the desktop's Ctrl+V.
PasteCommand paste_command_for_class(std::string_view instance, std::string_view class_name);

class XTestKeys : public KeySynth {
 public:
  /// `grab_active` tells whether our own hotkey is held down; the chord waits until it is not.
  explicit XTestKeys(std::function<bool()> grab_active = {},
                     std::chrono::milliseconds grab_wait = std::chrono::milliseconds(2000));
  ~XTestKeys() override;
  XTestKeys(const XTestKeys&) = delete;
  XTestKeys& operator=(const XTestKeys&) = delete;

  /// From the WM_CLASS of the window that has the input focus, or of the nearest window above it
  /// that has one; a focused window-manager frame stands for the client inside it.
  PasteCommand focused_paste_command() override;
  /// Ctrl+V, Ctrl+Shift+V or Shift+Insert.
  std::expected<void, std::string> post_paste(PasteCommand command) override;

 private:
  std::function<bool()> grab_active_;
  std::chrono::milliseconds grab_wait_;
  std::mutex mutex_;
  _XDisplay* display_ = nullptr;
  // The focus is looked up over XCB, whose errors come back with the reply: the focused window may
  // be destroyed while we walk its tree, and Xlib would hand that error to the process-wide handler.
  xcb_connection_t* lookup_ = nullptr;
};

}  // namespace mirelo::platform::linux_layer
