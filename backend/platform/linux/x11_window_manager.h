#pragma once
// A top-level window's hand-over to and from the window manager.
#include <chrono>

typedef struct _GtkWindow GtkWindow;

namespace mirelo::linux_shell {

/// A window manager takes a window the client maps (frames it and gives it a state) and lets go
/// of one the client withdraws (puts it back on the root and clears its state), in its own time.
/// A request made to the window before it has (a size, a position, another map or unmap) reaches
/// a window it is still taking or letting go, and it may drop the request or apply it to the
/// frame it is about to destroy. One per top-level window.
class WindowManagerHandOver {
 public:
  /// Waits, at most `limit`, until the window manager has carried out the window's last map
  /// (when GTK shows the window) or withdrawal (when GTK has hidden it). Returns at once without
  /// a window manager, and for a window that is not realized or not on X11. Answers whether the
  /// window manager was done in time.
  bool await(GtkWindow* window, std::chrono::milliseconds limit);

 private:
  // Whether the window manager had framed the window when it was last seen shown.
  bool framed_ = false;
};

}  // namespace mirelo::linux_shell
