#include "platform/linux/status_tray.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

#include <algorithm>
#include <bit>
#include <optional>
#include <string>
#include <vector>

namespace mirelo::linux_shell {
namespace {

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

constexpr Rgb WHITE{0xff, 0xff, 0xff};
constexpr Rgb BLACK{0x00, 0x00, 0x00};

/// One colour channel of an X pixel, scaled to 0..255.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const unsigned long max = mask >> shift;
  return std::uint8_t(((pixel & mask) >> shift) * 255 / max);
}

class StatusIconTray : public platform::Tray {
 public:
  explicit StatusIconTray(platform::TraySpec spec) : spec_(std::move(spec)) {}
  ~StatusIconTray() override {
    if (xdisplay_) {
      gdk_window_remove_filter(nullptr, &StatusIconTray::on_xevent, this);
      watch_panel(None);
    }
    if (measure_source_) g_source_remove(measure_source_);
    if (icon_) {
      gtk_status_icon_set_visible(icon_, FALSE);
      g_object_unref(icon_);
    }
    if (menu_) gtk_widget_destroy(GTK_WIDGET(menu_));
  }

  std::expected<void, std::string> build() {
    if (spec_.rgba.size() != std::size_t(spec_.width) * spec_.height * 4 || spec_.width == 0)
      return std::unexpected(std::string("the tray icon is not width × height RGBA"));
    glyph_.assign(spec_.rgba.begin(), spec_.rgba.end());
    GdkPixbuf* pixbuf = make_pixbuf(std::nullopt);
    if (!pixbuf) return std::unexpected(std::string("the tray icon could not be made"));

    menu_ = GTK_MENU(gtk_menu_new());
    g_object_ref_sink(menu_);
    for (const auto& item : spec_.menu) {
      GtkWidget* widget = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
      if (!item.separator) {
        ids_.push_back(std::make_unique<Entry>(Entry{this, item.id}));
        g_signal_connect(widget, "activate", G_CALLBACK(&StatusIconTray::on_item), ids_.back().get());
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
    }
    gtk_widget_show_all(GTK_WIDGET(menu_));

    icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
    g_object_unref(pixbuf);
    name_icon_window();
    gtk_status_icon_set_title(icon_, spec_.tooltip.c_str());
    gtk_status_icon_set_tooltip_text(icon_, spec_.tooltip.c_str());
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(&StatusIconTray::on_button), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(&StatusIconTray::on_button), this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(&StatusIconTray::on_popup), this);
    gtk_status_icon_set_visible(icon_, TRUE);
    if (spec_.icon_as_template) follow_panel();
    return {};
  }

  GtkStatusIcon* icon() const { return icon_; }

 private:
  /// Gives the icon's window the tray id as its WM_CLASS, as gtk_status_icon_set_name would. That
  /// function re-creates the window the icon has just made (the class can only be set before a
  /// window exists), and the tray's map of the first window then thaws updates of the second one
  /// that were never frozen: a Gdk-CRITICAL at every start.
  void name_icon_window() {
    GdkDisplay* display = gdk_display_get_default();
    if (!GDK_IS_X11_DISPLAY(display)) return;
    const auto window = static_cast<::Window>(gtk_status_icon_get_x11_window_id(icon_));
    if (window == 0) return;
    std::string name = spec_.id;
    XClassHint hint{name.data(), name.data()};
    XSetClassHint(GDK_DISPLAY_XDISPLAY(display), window, &hint);
  }

  /// The glyph as a pixbuf that owns its pixels: a template glyph takes `colour` with its own
  /// alpha; without a colour, or for a glyph that is no template, the glyph's own pixels.
  GdkPixbuf* make_pixbuf(std::optional<Rgb> colour) const {
    std::vector<std::uint8_t> pixels = glyph_;
    if (colour) {
      for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
        pixels[i] = colour->r;
        pixels[i + 1] = colour->g;
        pixels[i + 2] = colour->b;
      }
    }
    GdkPixbuf* view = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(spec_.width),
                                               int(spec_.height), int(spec_.width * 4), nullptr, nullptr);
    if (!view) return nullptr;
    GdkPixbuf* owned = gdk_pixbuf_copy(view);
    g_object_unref(view);
    return owned;
  }

  // A template glyph has no colour of its own: it is drawn in the colour the tray host publishes
  // for its icons (_NET_SYSTEM_TRAY_COLORS), or else in white or black, whichever stands out
  // from the panel behind the icon. Panels are mostly dark, some light; both change at run time
  // (a new tray host, another theme), so the host's window and the icon's own window are watched.
  void follow_panel() {
    GdkDisplay* display = gdk_display_get_default();
    if (!GDK_IS_X11_DISPLAY(display)) return;
    xdisplay_ = GDK_DISPLAY_XDISPLAY(display);
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(xdisplay_));
    selection_atom_ = XInternAtom(xdisplay_, selection.c_str(), False);
    colors_atom_ = XInternAtom(xdisplay_, "_NET_SYSTEM_TRAY_COLORS", False);
    manager_atom_ = XInternAtom(xdisplay_, "MANAGER", False);
    icon_window_ = static_cast<::Window>(gtk_status_icon_get_x11_window_id(icon_));
    int damage_error = 0;
    has_damage_ = XDamageQueryExtension(xdisplay_, &damage_event_, &damage_error);

    // A new tray host announces itself to the root window with a MANAGER message.
    const ::Window root = DefaultRootWindow(xdisplay_);
    XWindowAttributes attributes;
    if (XGetWindowAttributes(xdisplay_, root, &attributes))
      XSelectInput(xdisplay_, root, attributes.your_event_mask | StructureNotifyMask);
    gdk_window_add_filter(nullptr, &StatusIconTray::on_xevent, this);
    g_signal_connect(icon_, "size-changed", G_CALLBACK(&StatusIconTray::on_size_changed), this);
    g_signal_connect(icon_, "notify::embedded", G_CALLBACK(&StatusIconTray::on_embedded), this);
    find_manager();
    recolour();
  }

  void find_manager() {
    gdk_x11_display_error_trap_push(gdk_display_get_default());
    XGrabServer(xdisplay_);
    manager_ = XGetSelectionOwner(xdisplay_, selection_atom_);
    if (manager_ != None) XSelectInput(xdisplay_, manager_, StructureNotifyMask | PropertyChangeMask);
    XUngrabServer(xdisplay_);
    XFlush(xdisplay_);
    if (gdk_x11_display_error_trap_pop(gdk_display_get_default())) manager_ = None;
    read_published_colour();
  }

  /// The host's foreground colour for icons: 12 CARDINALs, foreground RGB first, 16 bits each.
  void read_published_colour() {
    published_.reset();
    if (manager_ == None) return;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    gdk_x11_display_error_trap_push(gdk_display_get_default());
    const int status = XGetWindowProperty(xdisplay_, manager_, colors_atom_, 0, 12, False, XA_CARDINAL, &type,
                                          &format, &count, &after, &data);
    const bool failed = gdk_x11_display_error_trap_pop(gdk_display_get_default()) != 0;
    if (!failed && status == Success && type == XA_CARDINAL && format == 32 && count >= 3) {
      const auto* values = reinterpret_cast<const unsigned long*>(data);
      auto to8 = [](unsigned long v) { return std::uint8_t(((v & 0xffff) * 255 + 32767) / 65535); };
      published_ = Rgb{to8(values[0]), to8(values[1]), to8(values[2])};
    }
    if (data) XFree(data);
  }

  void recolour() {
    if (published_) {
      show(*published_);
      return;
    }
    schedule_measure();
  }

  void show(Rgb colour) {
    if (shown_ == colour) return;
    GdkPixbuf* pixbuf = make_pixbuf(colour);
    if (!pixbuf) return;
    shown_ = colour;
    gtk_status_icon_set_from_pixbuf(icon_, pixbuf);
    g_object_unref(pixbuf);
  }

  // Measured once the events that asked for it have been handled, so that a burst of them
  // (embedding maps, resizes and exposes the icon) reads the panel once.
  void schedule_measure() {
    if (measure_source_ || published_) return;
    measure_source_ = g_idle_add(
        [](gpointer data) -> gboolean {
          auto* self = static_cast<StatusIconTray*>(data);
          self->measure_source_ = 0;
          if (self->published_) return G_SOURCE_REMOVE;
          if (auto luminance = self->panel_luminance()) self->show(*luminance < 128 ? WHITE : BLACK);
          return G_SOURCE_REMOVE;
        },
        this);
  }

  /// Whether the glyph, as the status icon draws it (scaled down to fit, centred), may cover the
  /// pixel (x, y) of a width × height icon window; a pixel's neighbours count, for rounding.
  bool glyph_covers(int x, int y, int width, int height) const {
    const int gw = int(spec_.width), gh = int(spec_.height);
    const int size = std::min(width, height);
    int dw = gw, dh = gh;
    if (gw > size || gh > size) {
      dw = std::max(1, std::min(size, gw * size / gh));
      dh = std::max(1, std::min(size, gh * size / gw));
    }
    const int ox = (width - dw) / 2, oy = (height - dh) / 2;
    for (int qy = y - 1; qy <= y + 1; ++qy) {
      for (int qx = x - 1; qx <= x + 1; ++qx) {
        if (qx < ox || qy < oy || qx >= ox + dw || qy >= oy + dh) continue;
        const int gx = (qx - ox) * gw / dw, gy = (qy - oy) * gh / dh;
        if (glyph_[(std::size_t(gy) * gw + gx) * 4 + 3] != 0) return true;
      }
    }
    return false;
  }

  /// The mean luminance (0..255) of the panel behind the icon: the pixels of the icon's area that
  /// the glyph leaves bare, read from the panel's own top-level window, which holds what the panel
  /// draws there whether or not a compositor runs and whether or not the icon is drawn on a
  /// transparent visual. Nothing when the icon is not on screen.
  std::optional<double> panel_luminance() {
    // The icon gets a window of its own again each time a tray host takes it in.
    icon_window_ = static_cast<::Window>(gtk_status_icon_get_x11_window_id(icon_));
    if (icon_window_ == None) return std::nullopt;
    GdkDisplay* display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(display);
    std::optional<double> result;
    XWindowAttributes icon_attributes, top_attributes;
    ::Window top = icon_window_, root = None, parent = None, child = None;
    bool found = true;
    for (;;) {
      ::Window* children = nullptr;
      unsigned int count = 0;
      if (!XQueryTree(xdisplay_, top, &root, &parent, &children, &count)) found = false;
      if (children) XFree(children);
      if (!found || parent == root || parent == None) break;
      top = parent;
    }
    found = found && top != icon_window_;
    watch_panel(found ? top : None);
    found = found && XGetWindowAttributes(xdisplay_, icon_window_, &icon_attributes) &&
            icon_attributes.map_state == IsViewable;
    int x = 0, y = 0;
    found = found && XGetWindowAttributes(xdisplay_, top, &top_attributes) &&
            XTranslateCoordinates(xdisplay_, icon_window_, top, 0, 0, &x, &y, &child);
    const int width = icon_attributes.width, height = icon_attributes.height;
    XImage* image = nullptr;
    if (found && x >= 0 && y >= 0 && x + width <= top_attributes.width && y + height <= top_attributes.height)
      image = XGetImage(xdisplay_, top, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    if (gdk_x11_display_error_trap_pop(display) == 0 && image) {
      double sum = 0;
      int counted = 0;
      for (int py = 0; py < height; ++py) {
        for (int px = 0; px < width; ++px) {
          if (glyph_covers(px, py, width, height)) continue;
          const unsigned long pixel = XGetPixel(image, px, py);
          sum += 0.2126 * channel(pixel, image->red_mask) + 0.7152 * channel(pixel, image->green_mask) +
                 0.0722 * channel(pixel, image->blue_mask);
          ++counted;
        }
      }
      if (counted > 0) result = sum / counted;
    }
    if (image) XDestroyImage(image);
    return result;
  }

  // The panel paints its background in its own time, after it has taken the icon in, and again
  // when its look changes: what it draws is followed through the X Damage extension.
  void watch_panel(::Window panel) {
    if (!has_damage_ || panel == panel_) return;
    GdkDisplay* display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(display);
    if (damage_) XDamageDestroy(xdisplay_, damage_);
    damage_ = panel == None ? 0 : XDamageCreate(xdisplay_, panel, XDamageReportNonEmpty);
    XSync(xdisplay_, False);
    if (gdk_x11_display_error_trap_pop(display) != 0 && panel != None) damage_ = 0;
    panel_ = damage_ ? panel : None;
  }

  static GdkFilterReturn on_xevent(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<StatusIconTray*>(data);
    const auto* event = static_cast<const XEvent*>(native);
    if (self->has_damage_ && event->type == self->damage_event_ + XDamageNotify) {
      const auto* damage = reinterpret_cast<const XDamageNotifyEvent*>(event);
      if (damage->damage == self->damage_) {
        gdk_x11_display_error_trap_push(gdk_display_get_default());
        XDamageSubtract(self->xdisplay_, self->damage_, None, None);
        gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
        self->schedule_measure();
      }
      return GDK_FILTER_CONTINUE;
    }
    switch (event->type) {
      case ClientMessage:
        if (event->xclient.message_type == self->manager_atom_ &&
            Atom(event->xclient.data.l[1]) == self->selection_atom_) {
          self->find_manager();
          self->recolour();
        }
        break;
      case PropertyNotify:
        if (event->xproperty.window == self->manager_ && event->xproperty.atom == self->colors_atom_) {
          self->read_published_colour();
          self->recolour();
        }
        break;
      case DestroyNotify:
        if (event->xdestroywindow.window == self->manager_) {
          self->manager_ = None;
          self->published_.reset();
        }
        break;
      case Expose:
      case ConfigureNotify:
      case MapNotify:
        if (event->xany.window == self->icon_window_) self->schedule_measure();
        break;
      default:
        break;
    }
    return GDK_FILTER_CONTINUE;
  }

  static gboolean on_size_changed(GtkStatusIcon*, gint, gpointer data) {
    static_cast<StatusIconTray*>(data)->schedule_measure();
    return FALSE;
  }

  static void on_embedded(GObject*, GParamSpec*, gpointer data) {
    static_cast<StatusIconTray*>(data)->schedule_measure();
  }

  struct Entry {
    StatusIconTray* tray;
    std::string id;
  };

  static void on_item(GtkMenuItem*, gpointer data) {
    auto* entry = static_cast<Entry*>(data);
    if (entry->tray->spec_.on_menu_event) entry->tray->spec_.on_menu_event(entry->id);
  }

  static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<StatusIconTray*>(data);
    platform::TrayIconEvent e;
    e.kind = event->type == GDK_2BUTTON_PRESS ? platform::TrayIconEvent::Kind::DoubleClick
                                              : platform::TrayIconEvent::Kind::Click;
    e.button = event->button == 1   ? platform::MouseButton::Left
               : event->button == 3 ? platform::MouseButton::Right
                                    : platform::MouseButton::Middle;
    e.state = event->type == GDK_BUTTON_RELEASE ? platform::MouseButtonState::Up : platform::MouseButtonState::Down;
    if (event->button == 1 && self->spec_.menu_on_left_click && event->type == GDK_BUTTON_RELEASE) {
      self->popup(event->button, event->time);
      return TRUE;
    }
    if (self->spec_.on_icon_event) self->spec_.on_icon_event(e);
    return FALSE;
  }

  static void on_popup(GtkStatusIcon*, guint button, guint activate_time, gpointer data) {
    static_cast<StatusIconTray*>(data)->popup(button, activate_time);
  }

  void popup(guint button, guint32 time) {
    gtk_menu_popup(menu_, nullptr, nullptr, gtk_status_icon_position_menu, icon_, button, time);
  }

  platform::TraySpec spec_;
  std::vector<std::uint8_t> glyph_;  // spec_.rgba, kept: the caller's pixels need not outlive the icon
  std::vector<std::unique_ptr<Entry>> ids_;
  GtkStatusIcon* icon_ = nullptr;
  GtkMenu* menu_ = nullptr;
  // Following the panel's colours (a template glyph on X11 only).
  Display* xdisplay_ = nullptr;
  Atom selection_atom_ = None, colors_atom_ = None, manager_atom_ = None;
  ::Window manager_ = None, icon_window_ = None;
  std::optional<Rgb> published_;
  std::optional<Rgb> shown_;
  guint measure_source_ = 0;
  bool has_damage_ = false;
  int damage_event_ = 0;
  ::Window panel_ = None;  // the panel's top-level window, whose drawing is watched
  Damage damage_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<platform::Tray>, std::string> StatusIconTrayFactory::create(platform::TraySpec spec) {
  auto tray = std::make_unique<StatusIconTray>(std::move(spec));
  if (auto built = tray->build(); !built) return std::unexpected(built.error());
  return tray;
}

bool status_icon_geometry(const platform::Tray& tray, int& x, int& y, int& width, int& height) {
  auto* icon = dynamic_cast<const StatusIconTray*>(&tray);
  if (!icon || !icon->icon()) return false;
  GdkRectangle area;
  if (!gtk_status_icon_get_geometry(icon->icon(), nullptr, &area, nullptr)) return false;
  x = area.x;
  y = area.y;
  width = area.width;
  height = area.height;
  return true;
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace mirelo::linux_shell
