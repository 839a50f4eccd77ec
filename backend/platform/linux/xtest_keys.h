#pragma once
// The paste chord (Ctrl+V) through the XTest extension, on a connection of its own so that it can
// be posted from a worker thread while the main loop answers the clipboard request it causes.
#include <chrono>
#include <functional>
#include <mutex>

#include "platform/pasteboard.h"

struct _XDisplay;

namespace mirelo::platform::linux_layer {

class XTestKeys : public KeySynth {
 public:
  /// `grab_active` tells whether our own hotkey is held down; the chord waits until it is not.
  explicit XTestKeys(std::function<bool()> grab_active = {},
                     std::chrono::milliseconds grab_wait = std::chrono::milliseconds(2000));
  ~XTestKeys() override;
  XTestKeys(const XTestKeys&) = delete;
  XTestKeys& operator=(const XTestKeys&) = delete;

  std::expected<void, std::string> post_paste() override;

 private:
  std::function<bool()> grab_active_;
  std::chrono::milliseconds grab_wait_;
  std::mutex mutex_;
  _XDisplay* display_ = nullptr;
};

}  // namespace mirelo::platform::linux_layer
