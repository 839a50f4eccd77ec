#include "platform/linux/x11_shape.h"

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <vector>

namespace mirelo::linux_shell {
namespace {

// What the window has drawn so far, in its own (logical) pixels: each paint covers only the part
// that changed, so the shape is taken from this copy, not from the paint alone.
struct DrawnShape {
  cairo_surface_t* alpha = nullptr;  // A8, the window's size
  cairo_region_t* applied = nullptr;  // the bounding shape last set, or null when none is set
  ~DrawnShape() {
    if (alpha) cairo_surface_destroy(alpha);
    if (applied) cairo_region_destroy(applied);
  }
};

constexpr const char* KEY = "mirelo-drawn-shape";

DrawnShape& state_of(GtkWidget* widget) {
  return *static_cast<DrawnShape*>(g_object_get_data(G_OBJECT(widget), KEY));
}

Display* xdisplay_of(GdkWindow* window) {
  GdkDisplay* display = gdk_window_get_display(window);
  return GDK_IS_X11_DISPLAY(display) ? gdk_x11_display_get_xdisplay(display) : nullptr;
}

// Set on the X window itself: GDK, told of a shape, would stop painting outside it, and the
// shape could never grow with what the page draws.
void set_bounding_shape(GdkWindow* window, const cairo_region_t* region, int scale) {
  Display* display = xdisplay_of(window);
  if (!display) return;
  const ::Window xid = gdk_x11_window_get_xid(window);
  if (!region) {
    XShapeCombineMask(display, xid, ShapeBounding, 0, 0, None, ShapeSet);
    return;
  }
  std::vector<XRectangle> rects;
  for (int i = 0, n = cairo_region_num_rectangles(region); i < n; ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(region, i, &r);
    rects.push_back(XRectangle{short(r.x * scale), short(r.y * scale), static_cast<unsigned short>(r.width * scale),
                               static_cast<unsigned short>(r.height * scale)});
  }
  XShapeCombineRectangles(display, xid, ShapeBounding, 0, 0, rects.data(), int(rects.size()), ShapeSet, Unsorted);
}

void clear_shape(GtkWidget* widget) {
  DrawnShape& state = state_of(widget);
  if (!state.applied) return;
  cairo_region_destroy(state.applied);
  state.applied = nullptr;
  if (GdkWindow* window = gtk_widget_get_window(widget)) set_bounding_shape(window, nullptr, 1);
}

gboolean after_draw(GtkWidget* widget, cairo_t* cr, gpointer) {
  GdkWindow* window = gtk_widget_get_window(widget);
  if (!window || gdk_screen_is_composited(gtk_widget_get_screen(widget))) return FALSE;
  DrawnShape& state = state_of(widget);
  const int width = gtk_widget_get_allocated_width(widget), height = gtk_widget_get_allocated_height(widget);
  if (!state.alpha || cairo_image_surface_get_width(state.alpha) != width ||
      cairo_image_surface_get_height(state.alpha) != height) {
    // A new size: what was drawn stays where it was (the window keeps its top-left content), and
    // the whole window is painted once more so that no part of the copy is left unknown.
    cairo_surface_t* resized = cairo_image_surface_create(CAIRO_FORMAT_A8, width, height);
    if (state.alpha) {
      cairo_t* keep = cairo_create(resized);
      cairo_set_source_surface(keep, state.alpha, 0, 0);
      cairo_paint(keep);
      cairo_destroy(keep);
      cairo_surface_destroy(state.alpha);
    }
    state.alpha = resized;
    gtk_widget_queue_draw(widget);
  }
  // Only the exact parts just painted are copied: the rest of the paint surface holds nothing.
  cairo_rectangle_list_t* painted = cairo_copy_clip_rectangle_list(cr);
  if (painted->status != CAIRO_STATUS_SUCCESS) {
    cairo_rectangle_list_destroy(painted);
    return FALSE;
  }
  // The paint surface carries the offset and scale that map window pixels onto it.
  cairo_t* copy = cairo_create(state.alpha);
  for (int i = 0; i < painted->num_rectangles; ++i) {
    const cairo_rectangle_t& r = painted->rectangles[i];
    cairo_rectangle(copy, r.x, r.y, r.width, r.height);
  }
  cairo_rectangle_list_destroy(painted);
  cairo_clip(copy);
  cairo_set_operator(copy, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(copy, cairo_get_target(cr), 0, 0);
  cairo_paint(copy);
  cairo_destroy(copy);

  cairo_region_t* drawn = gdk_cairo_region_create_from_surface(state.alpha);
  if (state.applied && cairo_region_equal(drawn, state.applied)) {
    cairo_region_destroy(drawn);
    return FALSE;
  }
  set_bounding_shape(window, drawn, gdk_window_get_scale_factor(window));
  if (state.applied) cairo_region_destroy(state.applied);
  state.applied = drawn;
  return FALSE;
}

void composited_changed(GdkScreen* screen, gpointer data) {
  auto* widget = GTK_WIDGET(data);
  if (gdk_screen_is_composited(screen)) clear_shape(widget);
  // Painted afresh: without a compositor the whole drawing gives the shape.
  gtk_widget_queue_draw(widget);
}

}  // namespace

void follow_drawn_shape(GtkWindow* window) {
  GtkWidget* widget = GTK_WIDGET(window);
  g_object_set_data_full(G_OBJECT(widget), KEY, new DrawnShape,
                         +[](gpointer p) { delete static_cast<DrawnShape*>(p); });
  g_signal_connect_after(widget, "draw", G_CALLBACK(&after_draw), nullptr);
  g_signal_connect_object(gtk_widget_get_screen(widget), "composited-changed", G_CALLBACK(&composited_changed), widget,
                          GConnectFlags(0));
}

}  // namespace mirelo::linux_shell
