#include "platform/linux/status_tray.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xutil.h>

#include <string>

#include <vector>

namespace mirelo::linux_shell {
namespace {

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

class StatusIconTray : public platform::Tray {
 public:
  explicit StatusIconTray(platform::TraySpec spec) : spec_(std::move(spec)) {}
  ~StatusIconTray() override {
    if (icon_) {
      gtk_status_icon_set_visible(icon_, FALSE);
      g_object_unref(icon_);
    }
    if (menu_) gtk_widget_destroy(GTK_WIDGET(menu_));
  }

  std::expected<void, std::string> build() {
    if (spec_.rgba.size() != std::size_t(spec_.width) * spec_.height * 4 || spec_.width == 0)
      return std::unexpected(std::string("the tray icon is not width × height RGBA"));
    pixels_.assign(spec_.rgba.begin(), spec_.rgba.end());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels_.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(spec_.width),
                                                 int(spec_.height), int(spec_.width * 4), nullptr, nullptr);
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

 public:

 private:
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
  std::vector<std::uint8_t> pixels_;
  std::vector<std::unique_ptr<Entry>> ids_;
  GtkStatusIcon* icon_ = nullptr;
  GtkMenu* menu_ = nullptr;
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
