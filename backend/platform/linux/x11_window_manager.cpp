#include "platform/linux/x11_window_manager.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <optional>

namespace mirelo::linux_shell {
namespace {

// WM_STATE's first field (ICCCM 4.1.3.1).
constexpr long WITHDRAWN_STATE = 0;

struct Seen {
  bool has_state = false;  // WM_STATE normal or iconic
  bool on_root = true;
  bool map_requested_done = false;  // the window is mapped, whether or not its parent is
};

std::optional<long> wm_state(Display* display, ::Window window, Atom property) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<long> state;
  if (XGetWindowProperty(display, window, property, 0, 2, False, property, &type, &format, &count, &after, &data) ==
          Success &&
      type == property && format == 32 && count >= 1)
    state = reinterpret_cast<long*>(data)[0];
  if (data) XFree(data);
  return state;
}

// One look at the window; a round trip, so the server has carried out every request made before.
std::optional<Seen> look(Display* display, ::Window window, Atom wm_state_atom) {
  Seen seen;
  const auto state = wm_state(display, window, wm_state_atom);
  seen.has_state = state && *state != WITHDRAWN_STATE;
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return std::nullopt;
  if (children) XFree(children);
  seen.on_root = parent == root;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return std::nullopt;
  seen.map_requested_done = attributes.map_state != IsUnmapped;
  return seen;
}

}  // namespace

bool WindowManagerHandOver::await(GtkWindow* window, std::chrono::milliseconds limit) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window)) return true;
  GdkDisplay* gdk_display = gdk_window_get_display(gdk_window);
  Display* display = gdk_x11_display_get_xdisplay(gdk_display);
  const ::Window xid = gdk_x11_window_get_xid(gdk_window);
  const Atom wm_state_atom = gdk_x11_get_xatom_by_name_for_display(gdk_display, "WM_STATE");
  const bool shown = gtk_widget_get_visible(GTK_WIDGET(window));
  // A shown window is taken once the window manager has given it its state (normal, or iconic
  // when it keeps the window unmapped); a window it has framed but not yet given a state is still
  // being taken, and withdrawn then, fluxbox puts it back on the root but leaves it a normal
  // state. A withdrawn window is let go once it is back on the root and, unless the window
  // manager had framed it (its return to the root says enough), its state is cleared (ICCCM
  // 4.1.4). Without a window manager the client's own map and unmap are all there is.
  auto done = [&](const Seen& seen) {
    if (shown) return seen.has_state || (seen.on_root && seen.map_requested_done);
    return seen.on_root && (!seen.has_state || framed_);
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The events these looks let through are GDK's to read, as usual.
  gdk_x11_display_error_trap_push(gdk_display);
  bool settled = false;
  for (;;) {
    const auto seen = look(display, xid, wm_state_atom);
    if (!seen) {  // the window is gone
      settled = true;
      break;
    }
    if (done(*seen)) {
      if (shown) framed_ = !seen->on_root;
      settled = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    g_usleep(1000);
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
  return settled;
}

}  // namespace mirelo::linux_shell
