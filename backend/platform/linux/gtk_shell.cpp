#include "platform/linux/gtk_shell.h"

#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cmath>
#include <cstring>
#include <future>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "json_reply.h"
#include "logging.h"
#include "memory_file.h"
#include "platform/linux/bridge_script.h"
#include "platform/linux/content_filter.h"
#include "platform/linux/dirs.h"
#include "platform/linux/x11_shape.h"
#include "platform/linux/x11_window_manager.h"
#include "timing_marks.h"

namespace mirelo::linux_shell {
namespace {

constexpr std::string_view TARGET = "mirelo_lib::shell";
constexpr std::string_view SCHEME = "mirelo";
constexpr std::string_view ORIGIN_PREFIX = "mirelo://localhost/";
constexpr std::string_view IPC_PREFIX = "/ipc/";
constexpr std::string_view KEY_HEADER = "Mirelo-Invoke-Key";
// The name of a call sent by the page's native bridge (the web-process extension).
constexpr std::string_view NATIVE_MESSAGE = "mirelo-invoke";
constexpr std::string_view WINDOW_MOVED = "mirelo://window-moved";
constexpr std::string_view CLOSE_REQUESTED = "mirelo://close-requested";
// How long a request to the window waits for the window manager to finish taking or letting go
// of it (see settle()); one that takes longer is let be, and named in the log once.
constexpr std::chrono::milliseconds WINDOW_MANAGER_WAIT{2000};
std::thread::id g_main_thread;

gboolean run_posted(gpointer data) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
  (*fn)();
  return G_SOURCE_REMOVE;
}

void queue_on_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, &run_posted, new std::function<void()>(std::move(fn)), nullptr);
}

template <class T>
T on_main(const std::function<T()>& fn) {
  if (GtkShell::on_main_thread()) return fn();
  std::promise<T> done;
  auto future = done.get_future();
  queue_on_main([&] { done.set_value(fn()); });
  return future.get();
}

platform::Monitor describe_monitor(GdkMonitor* monitor) {
  GdkRectangle geometry, work;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  auto physical = [scale](const GdkRectangle& r) {
    return platform::PhysicalRect{r.x * scale, r.y * scale, static_cast<std::uint32_t>(r.width * scale),
                                  static_cast<std::uint32_t>(r.height * scale)};
  };
  const char* model = gdk_monitor_get_model(monitor);
  return platform::Monitor{model ? model : "", physical(geometry), physical(work), double(scale)};
}

std::filesystem::path program_dir() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

GBytes* bytes_of(std::string_view text) { return g_bytes_new(text.data(), text.size()); }

// Answers a scheme request; takes the bytes.
void finish(WebKitURISchemeRequest* request, int status, std::string_view content_type, GBytes* body) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(body)));
  const std::string type(content_type);
  webkit_uri_scheme_response_set_status(response, guint(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // The page reads the type from the headers, not from the response's content type.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

constexpr std::string_view TEXT_TYPE = "text/plain; charset=utf-8";
constexpr std::string_view BYTES_TYPE = "application/octet-stream";

void finish_text(WebKitURISchemeRequest* request, int status, std::string_view text) {
  finish(request, status, TEXT_TYPE, bytes_of(text));
}

std::string header(SoupMessageHeaders* headers, std::string_view name) {
  if (!headers) return {};
  const std::string key(name);
  const char* value = soup_message_headers_get_one(headers, key.c_str());
  return value ? value : "";
}

bool same_key(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
class GtkMainWindow : public platform::Window, public std::enable_shared_from_this<GtkMainWindow> {
 public:
  GtkMainWindow(GtkShell::Impl& shell, std::string label) : shell_(shell), label_(std::move(label)) {}
  ~GtkMainWindow() override = default;

  std::string label() const override { return label_; }

  platform::Result<> set_focusable(bool focusable) override {
    return call([&] { gtk_window_set_accept_focus(window_, focusable); });
  }
  platform::Result<bool> is_visible() override {
    return on_main<platform::Result<bool>>([&]() -> platform::Result<bool> {
      if (!window_) return std::unexpected(std::string("the window is gone"));
      return bool(gtk_widget_get_visible(GTK_WIDGET(window_)));
    });
  }
  platform::Result<> show() override;
  platform::Result<> hide() override {
    return call([&] {
      settle();
      gtk_widget_hide(GTK_WIDGET(window_));
    });
  }
  platform::Result<> set_size_logical(double width, double height) override {
    return call([&] {
      settle();
      int w = std::max(1, int(std::lround(width))), h = std::max(1, int(std::lround(height)));
      // A window taller or wider than the work area of its monitor would leave part of the page
      // out of reach (on a small screen the licence gate's buttons): it takes the work area's
      // size there instead, and its place along that side is the work area's (the page scrolls).
      fitted_ = {};
      if (auto work = work_area()) {
        if (w > work->width) w = work->width, fitted_.x = work->x;
        if (h > work->height) h = work->height, fitted_.y = work->y;
      }
      gtk_widget_set_size_request(GTK_WIDGET(window_), -1, -1);
      gtk_window_resize(window_, w, h);
    });
  }
  platform::Result<> set_position_logical(double x, double y) override {
    return call([&] { move(int(std::lround(x)), int(std::lround(y))); });
  }
  platform::Result<> set_position_physical(std::int32_t x, std::int32_t y) override {
    return call([&] {
      const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
      move(int(std::floor(double(x) / scale)), int(std::floor(double(y) / scale)));
    });
  }
  platform::Result<> set_ignore_cursor_events(bool ignore) override {
    return call([&] {
      // An empty input shape lets every click through; none restores the whole window.
      cairo_region_t* empty = ignore ? cairo_region_create() : nullptr;
      gtk_widget_input_shape_combine_region(GTK_WIDGET(window_), empty);
      if (empty) cairo_region_destroy(empty);
    });
  }
  platform::Result<std::optional<platform::Monitor>> current_monitor() override {
    using R = platform::Result<std::optional<platform::Monitor>>;
    return on_main<R>([&]() -> R {
      if (!window_) return std::unexpected(std::string("the window is gone"));
      gtk_widget_realize(GTK_WIDGET(window_));
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
      GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(GTK_WIDGET(window_)));
      if (!monitor) return std::optional<platform::Monitor>{};
      return std::optional<platform::Monitor>(describe_monitor(monitor));
    });
  }
  platform::Result<std::vector<platform::Monitor>> available_monitors() override {
    using R = platform::Result<std::vector<platform::Monitor>>;
    return on_main<R>([&]() -> R {
      GdkDisplay* display = window_ ? gtk_widget_get_display(GTK_WIDGET(window_)) : gdk_display_get_default();
      if (!display) return std::unexpected(std::string("no display"));
      std::vector<platform::Monitor> monitors;
      for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
        monitors.push_back(describe_monitor(gdk_display_get_monitor(display, i)));
      return monitors;
    });
  }
  platform::Result<> start_dragging() override {
    return call([&] {
      if (!press_) return;
      // A click that is already over must not leave the window stuck to the pointer.
      GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window_)));
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!gdk_window || !pointer) return;
      GdkModifierType mask{};
      gdk_window_get_device_position(gdk_window, pointer, nullptr, nullptr, &mask);
      const guint button_mask = GDK_BUTTON1_MASK << (press_->button - 1);
      if (press_->button < 1 || press_->button > 5 || !(mask & button_mask)) return;
      gtk_window_begin_move_drag(window_, int(press_->button), int(press_->x_root), int(press_->y_root), press_->time);
    });
  }

  std::expected<void, std::string> create(const WindowDefinition& def);
  WebKitWebView* view() const { return view_; }
  GtkWindow* gtk_window() const { return window_; }

 private:
  struct Press {
    guint button;
    double x_root, y_root;
    guint32 time;
  };
  // The work area of the window's monitor, logical pixels.
  std::optional<GdkRectangle> work_area() {
    gtk_widget_realize(GTK_WIDGET(window_));
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(GTK_WIDGET(window_)),
                                                            gtk_widget_get_window(GTK_WIDGET(window_)));
    if (!monitor) return std::nullopt;
    GdkRectangle work;
    gdk_monitor_get_workarea(monitor, &work);
    return work;
  }
  void move(int x, int y) {
    settle();
    gtk_window_move(window_, fitted_.x.value_or(x), fitted_.y.value_or(y));
  }
  // Every change of mode hides the window, sizes and places it, and shows it again, at once. A
  // window manager takes the window (maps it) and lets it go (withdraws it) in its own time, and
  // a request that reaches the window meanwhile is lost: icewm, still holding the window it is
  // about to let go, drops its new size and position, and its next map shows the window at the
  // old size (the toast cut to the pill's 96x96) or where the window manager first put it (the
  // top-left corner). So each request waits until the last map or withdrawal is done, as ICCCM
  // asks of a client that uses a withdrawn window again; it takes a few milliseconds.
  void settle() {
    if (hand_over_.await(window_, WINDOW_MANAGER_WAIT) || warned_slow_) return;
    warned_slow_ = true;
    logging::warn(TARGET, "[shell] the window manager did not take or let go of the window within {} ms",
                  WINDOW_MANAGER_WAIT.count());
  }
  platform::Result<> call(const std::function<void()>& fn) {
    return on_main<platform::Result<>>([&]() -> platform::Result<> {
      if (!window_) return std::unexpected(std::string("the window is gone"));
      fn();
      return {};
    });
  }
  static gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer) {
    cairo_save(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;
  }
  static gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkMainWindow*>(data);
    if (event->type == GDK_BUTTON_PRESS) self->press_ = Press{event->button, event->x_root, event->y_root, event->time};
    return FALSE;
  }
  static gboolean on_release(GtkWidget*, GdkEventButton*, gpointer data) {
    static_cast<GtkMainWindow*>(data)->press_.reset();
    return FALSE;
  }
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data);
  static gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);

  GtkShell::Impl& shell_;
  std::string label_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::optional<Press> press_;
  bool keep_above_ = false;
  bool skip_taskbar_ = false;
  // The window is created with the keyboard focus; it is the first screen the page shows that
  // holds it (see show()).
  bool start_focus_ = false;
  std::optional<std::pair<int, int>> last_position_;
  WindowManagerHandOver hand_over_;
  bool warned_slow_ = false;
  struct {
    std::optional<int> x, y;  // where a side shrunk to the work area starts
  } fitted_;
};

// ---------------------------------------------------------------------------------------------
struct GtkShell::Impl {
  ShellOptions options;
  std::string invoke_key;
  std::function<bool(Call)> handler;
  std::shared_ptr<GtkMainWindow> main;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::filesystem::path filter_folder;
  std::map<std::string, int, std::less<>> listeners;  // event → live subscriptions (main thread)
  std::int64_t next_listener = 1;
  std::atomic<int> exit_code{0};
  bool loop_running = false;
  std::function<void(std::string_view, const nlohmann::ordered_json&)> emit_observer;
  std::function<void()> page_ready_observer;
  std::function<void(std::string_view, bool)> call_observer;
  bool page_ready = false;

  std::span<const EmbeddedFile> files() const { return options.use_embedded_files ? embedded_files() : options.files; }

  bool listens(std::string_view event) const {
    auto it = listeners.find(event);
    return it != listeners.end() && it->second > 0;
  }

  void deliver(std::string_view event, const nlohmann::ordered_json& payload) {
    if (emit_observer) emit_observer(event, payload);
    auto it = listeners.find(event);
    if (it == listeners.end() || it->second <= 0 || !main || !main->view()) return;
    const std::string script = fmt::format("window.__MIRELO__.__deliver({},{})", nlohmann::json(std::string(event)).dump(),
                                           payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    webkit_web_view_evaluate_javascript(main->view(), script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  void serve(WebKitURISchemeRequest* request);
  void serve_call(WebKitURISchemeRequest* request, std::string command, std::string label, bool embedded);
  gboolean serve_message(WebKitWebView* view, WebKitUserMessage* message);
  void dispatch_call(std::unique_ptr<struct PendingCall> pending);
  Answer shell_facility(const std::string& key, const CallBody& body);
};

gboolean GtkMainWindow::on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  const std::pair<int, int> position{event->x, event->y};
  if (self->last_position_ != position) {
    const bool report = self->last_position_.has_value();
    self->last_position_ = position;
    if (report && gtk_widget_get_visible(widget)) {
      const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
      self->shell_.deliver(WINDOW_MOVED, {{"x", position.first * scale}, {"y", position.second * scale}});
    }
  }
  return FALSE;
}

gboolean GtkMainWindow::on_map(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  // The state was set on the window before it was mapped, but a window manager may have dropped
  // it: a hide and a show in quick succession (every change of mode) let openbox handle the
  // unmap after the show has set the state again, and it erases the state of a window it lets
  // go. Sent again now, as the window manager's own requests, it holds for this map.
  if (GdkWindow* window = gtk_widget_get_window(widget)) {
    gdk_window_set_keep_above(window, self->keep_above_);
    gdk_window_set_skip_taskbar_hint(window, self->skip_taskbar_);
    gdk_window_set_skip_pager_hint(window, self->skip_taskbar_);
  }
  return FALSE;
}

platform::Result<> GtkMainWindow::show() {
  return call([&] {
    GtkWidget* widget = GTK_WIDGET(window_);
    const bool appearing = !gtk_widget_get_visible(widget);
    // The focus the window was created with goes to the first screen the page puts in it (the
    // placements before the page runs are not seen): the licence gate at a first start takes the
    // keyboard, while the pill, never focusable, lets the focus go. Later shows (tray, hotkey,
    // changes of mode) leave the focus where it is.
    const bool take_focus = appearing && start_focus_ && shell_.page_ready && gtk_window_get_accept_focus(window_);
    if (appearing && shell_.page_ready) start_focus_ = false;
    gtk_window_set_focus_on_map(window_, take_focus);
    settle();
    gtk_widget_show(widget);
    if (take_focus) gtk_window_present(window_);
    gtk_window_set_focus_on_map(window_, FALSE);
  });
}

gboolean GtkMainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                         gpointer) {
  // The page loads nothing but the embedded files, and opens no windows.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || !std::string_view(uri).starts_with(ORIGIN_PREFIX)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // The page is an application, not a document: a reload or a step through the history would
    // start it afresh in the middle of whatever it was doing.
    const WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
    if (kind == WEBKIT_NAVIGATION_TYPE_RELOAD || kind == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD) {
      logging::warn(TARGET, "[shell] the page is not reloaded nor taken through its history");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

void GtkMainWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document starts without subscriptions.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkMainWindow*>(data)->shell_.listeners.clear();
}

std::expected<void, std::string> GtkMainWindow::create(const WindowDefinition& def) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
  gtk_window_set_title(window_, def.title.c_str());
  gtk_window_set_default_size(window_, int(def.width), int(def.height));
  gtk_window_set_decorated(window_, def.decorations);
  keep_above_ = def.always_on_top;
  skip_taskbar_ = def.skip_taskbar;
  start_focus_ = def.focus;
  gtk_window_set_keep_above(window_, def.always_on_top);
  gtk_window_set_skip_taskbar_hint(window_, def.skip_taskbar);
  gtk_window_set_skip_pager_hint(window_, def.skip_taskbar);
  gtk_window_set_accept_focus(window_, def.focusable);
  gtk_window_set_focus_on_map(window_, def.focus);
  gtk_window_set_resizable(window_, def.resizable);
  if (def.icon.size() == std::size_t(def.icon_size) * def.icon_size * 4) {
    // The bytes live as long as the program; the pixbuf only points at them.
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(def.icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, def.icon_size,
                                               def.icon_size, def.icon_size * 4, nullptr, nullptr);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  if (def.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window_), visual);
    gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
    g_signal_connect(window_, "draw", G_CALLBACK(&GtkMainWindow::on_draw), nullptr);
    follow_drawn_shape(window_);
  }
  g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkMainWindow::on_configure), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(&GtkMainWindow::on_map), this);
  // Closing the window would leave the program without its only page. A close from the window
  // manager (Alt+F4) is the page's to carry out, as its own Close is, when it listens for one;
  // otherwise the window is hidden.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer data) -> gboolean {
                     auto& shell = static_cast<GtkMainWindow*>(data)->shell_;
                     if (shell.listens(CLOSE_REQUESTED)) shell.deliver(CLOSE_REQUESTED, nullptr);
                     else gtk_widget_hide(w);
                     return TRUE;
                   }),
                   this);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell_.web_context,
                                       "user-content-manager", shell_.content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (def.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkMainWindow::on_press), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(&GtkMainWindow::on_release), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkMainWindow::on_decide_policy), nullptr);
  // No screen of the page has a context menu; WebKit's own (Back, Forward, Stop, Reload, and
  // the editing items) is never shown. Text fields need nothing beyond typing.
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer)
                                  -> gboolean { return TRUE; }),
                   nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkMainWindow::on_load_changed), this);
  g_signal_connect(view_, "user-message-received",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitUserMessage* message, gpointer data) -> gboolean {
                     return static_cast<GtkShell::Impl*>(data)->serve_message(view, message);
                   }),
                   &shell_);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  // The page loads nothing from outside the embedded files: a content filter blocks every other
  // address before the page is loaded, and without one the page is not loaded at all.
  struct Load {
    WebKitWebView* view;
    WebKitUserContentManager* content;
    std::string uri;
  };
  auto load = std::make_shared<Load>(
      Load{WEBKIT_WEB_VIEW(g_object_ref(view_)), shell_.content, fmt::format("{}{}", ORIGIN_PREFIX, def.page)});
  // WebKit starts the web process at the first load or script, and its start is the longest part
  // of the way to a shown page. A script with nothing to do starts it now, in the empty document
  // every view begins with, so that it comes up while the filter is found and the setup hook
  // runs; the page itself still waits for its filter.
  webkit_web_view_evaluate_javascript(view_, "0", -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  prepare_content_filter(shell_.filter_folder, [load](WebKitUserContentFilter* filter, const std::string& failure) {
    if (filter) {
      webkit_user_content_manager_add_filter(load->content, filter);
      webkit_web_view_load_uri(load->view, load->uri.c_str());
    } else {
      logging::error(TARGET, "[shell] content filter unavailable, the page is not loaded: {}", logging::quote(failure));
    }
    g_object_unref(load->view);
  });
  gtk_widget_show(GTK_WIDGET(view_));
  if (def.visible) {
    gtk_widget_show(GTK_WIDGET(window_));
    if (def.focus) gtk_window_present(window_);
  }
  // Later maps take the focus only as show() decides.
  gtk_window_set_focus_on_map(window_, FALSE);
  return {};
}

// ---------------------------------------------------------------------------------------------
void GtkShell::Impl::serve(WebKitURISchemeRequest* request) {
  const char* path_c = webkit_uri_scheme_request_get_path(request);
  const std::string path = path_c ? path_c : "";
  const char* method_c = webkit_uri_scheme_request_get_http_method(request);
  const std::string_view method = method_c ? method_c : "GET";
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const bool from_main = main && view == main->view();
  const char* page_uri = view ? webkit_web_view_get_uri(view) : nullptr;
  const bool embedded = page_uri && std::string_view(page_uri).starts_with(ORIGIN_PREFIX);

  if (path.starts_with(IPC_PREFIX)) {
    if (method != "POST") return finish_text(request, 405, "bridge calls are POST requests");
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    if (invoke_key.empty() || !same_key(header(headers, KEY_HEADER), invoke_key))
      return finish_text(request, 403, "invalid invoke key");
    char* decoded = g_uri_unescape_string(path.c_str() + IPC_PREFIX.size(), nullptr);
    std::string command = decoded ? decoded : "";
    g_free(decoded);
    return serve_call(request, std::move(command), from_main ? main->label() : std::string(), embedded);
  }

  auto asset = lookup_asset(files(), path);
  if (!asset) return finish_text(request, 404, "not found");
  auto* bytes = new std::vector<std::uint8_t>(std::move(asset->bytes));
  GBytes* body = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                            +[](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, bytes);
  finish(request, 200, asset->mime_type, body);
}

// Sends the answer of one call back the way the call came; takes the body. Main thread only.
using Reply = std::function<void(int status, std::string_view content_type, GBytes* body)>;

// A bridge call between its arrival and its dispatch.
struct PendingCall {
  GtkShell::Impl* impl;
  Reply reply;
  GInputStream* stream;  // the body still to be read, or null
  bool native;           // through the page's native bridge, else the URI scheme
  bool raw;
  std::string command;
  std::string label;
  bool embedded;
  Bytes body;
  std::string read_error;
};

namespace {

// Runs on GLib's worker threads: WebKit hands the body over as a stream that may block.
void read_body(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* call = static_cast<PendingCall*>(data);
  constexpr std::size_t CHUNK = 1 << 20;
  for (;;) {
    const std::size_t at = call->body.size();
    if (call->body.capacity() < at + CHUNK) call->body.reserve(std::max(call->body.capacity() * 2, at + CHUNK));
    call->body.resize(at + CHUNK);
    GError* error = nullptr;
    const gssize n = g_input_stream_read(call->stream, call->body.data() + at, CHUNK, nullptr, &error);
    if (n <= 0) {
      call->body.resize(at);
      if (error) {
        call->read_error = error->message;
        g_error_free(error);
      }
      break;
    }
    call->body.resize(at + std::size_t(n));
  }
  g_task_return_boolean(task, TRUE);
}

}  // namespace

void GtkShell::Impl::serve_call(WebKitURISchemeRequest* request, std::string command, std::string label, bool embedded) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  g_object_ref(request);
  Reply reply = [request](int status, std::string_view content_type, GBytes* body) {
    finish(request, status, content_type, body);
    g_object_unref(request);
  };
  auto* call = new PendingCall{this,
                               std::move(reply),
                               webkit_uri_scheme_request_get_http_body(request),
                               false,
                               header(headers, "Content-Type").starts_with(BYTES_TYPE),
                               std::move(command),
                               std::move(label),
                               embedded,
                               {},
                               {}};
  if (!call->stream) return dispatch_call(std::unique_ptr<PendingCall>(call));
  // Read off the main thread; the task comes back to the main loop when the body is complete.
  GTask* task = g_task_new(nullptr, nullptr,
                           +[](GObject*, GAsyncResult* result, gpointer data) {
                             auto* pending = static_cast<PendingCall*>(data);
                             g_object_unref(pending->stream);
                             pending->stream = nullptr;
                             (void)result;
                             pending->impl->dispatch_call(std::unique_ptr<PendingCall>(pending));
                           },
                           call);
  g_task_set_task_data(task, call, nullptr);
  g_task_run_in_thread(task, &read_body);
  g_object_unref(task);
}

namespace {

// The body of a native call: a text body as the message's byte string, a byte body in the memory
// file passed with it (see the extension).
std::expected<Bytes, std::string> native_body(WebKitUserMessage* message) {
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE_BYTESTRING)) {
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(params, &size, 1));
    return Bytes(data, data + size);
  }
  GUnixFDList* files = webkit_user_message_get_fd_list(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE_HANDLE) || !files)
    return std::unexpected(std::string("malformed bridge call"));
  GError* error = nullptr;
  const int fd = g_unix_fd_list_get(files, g_variant_get_handle(params), &error);
  if (fd < 0) {
    std::string text = error ? error->message : "no body";
    if (error) g_error_free(error);
    return std::unexpected(std::move(text));
  }
  struct stat st {};
  const std::size_t size = fstat(fd, &st) == 0 && st.st_size > 0 ? std::size_t(st.st_size) : 0;
  // From a mapping the bytes are copied in one pass, with no buffer zeroed first.
  if (auto mapped = memory_files::map_sealed(fd, size)) {
    const auto* from = static_cast<const std::uint8_t*>(*mapped);
    Bytes bytes(from, from + size);
    munmap(const_cast<void*>(*mapped), size);
    close(fd);
    return bytes;
  }
  Bytes bytes(size);
  const bool read = memory_files::read_exactly(fd, bytes.data(), bytes.size());
  close(fd);
  if (!read) return std::unexpected(std::string("cannot read the call's body"));
  return bytes;
}

// A message carrying the bytes: in a memory file when they are binary, else as its byte string.
WebKitUserMessage* native_message(const std::string& name, GBytes* body, bool binary) {
  if (binary) {
    gsize size = 0;
    const void* data = g_bytes_get_data(body, &size);
    const int fd = memory_files::write_memory_file(data, size);
    if (fd >= 0) {
      GUnixFDList* files = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
      WebKitUserMessage* message = webkit_user_message_new_with_fd_list(name.c_str(), g_variant_new_handle(0), files);
      g_object_unref(files);
      return message;
    }
    constexpr std::string_view failure = "cannot pass the answer to the page";
    return webkit_user_message_new(fmt::format("error\n{}", TEXT_TYPE).c_str(),
                                   g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, failure.data(), failure.size(), 1));
  }
  return webkit_user_message_new(name.c_str(), g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, body, TRUE));
}

}  // namespace

// A call through the page's native bridge (the web-process extension): the whole body in one
// message, whose name carries the content type, the key and the command, and the answer in its
// reply, named after the outcome and the answer's content type.
gboolean GtkShell::Impl::serve_message(WebKitWebView* view, WebKitUserMessage* message) {
  const std::string_view name = webkit_user_message_get_name(message);
  if (!name.starts_with(NATIVE_MESSAGE) || name.size() == NATIVE_MESSAGE.size() || name[NATIVE_MESSAGE.size()] != '\n')
    return FALSE;
  timing::mark("program: call arrives");
  g_object_ref(message);
  Reply reply = [message](int status, std::string_view content_type, GBytes* body) {
    timing::mark("program: answers", static_cast<long long>(g_bytes_get_size(body)));
    const std::string reply_name = fmt::format("{}\n{}", status == 200 ? "ok" : "error", content_type);
    webkit_user_message_send_reply(message, native_message(reply_name, body, content_type == BYTES_TYPE));
    timing::mark("program: answer sent");
    g_bytes_unref(body);
    g_object_unref(message);
  };
  // Content type, key, command; the command comes last and may hold anything.
  std::string_view rest = name.substr(NATIVE_MESSAGE.size() + 1);
  std::array<std::string_view, 2> fields;
  for (auto& field : fields) {
    const auto end = rest.find('\n');
    if (end == std::string_view::npos) {
      reply(400, TEXT_TYPE, bytes_of("malformed bridge call"));
      return TRUE;
    }
    field = rest.substr(0, end);
    rest.remove_prefix(end + 1);
  }
  const auto [content_type, key] = fields;
  if (invoke_key.empty() || !same_key(key, invoke_key)) {
    reply(403, TEXT_TYPE, bytes_of("invalid invoke key"));
    return TRUE;
  }
  auto body = native_body(message);
  if (timing::enabled()) timing::mark("program: body read " + std::string(rest), body ? static_cast<long long>(body->size()) : -1);
  if (!body) {
    reply(400, TEXT_TYPE, bytes_of(body.error()));
    return TRUE;
  }
  const bool from_main = main && view == main->view();
  const char* page_uri = webkit_web_view_get_uri(view);
  const bool embedded = page_uri && std::string_view(page_uri).starts_with(ORIGIN_PREFIX);
  dispatch_call(std::unique_ptr<PendingCall>(new PendingCall{
      this, std::move(reply), nullptr, true, content_type.starts_with(BYTES_TYPE), std::string(rest),
      from_main ? main->label() : std::string(), embedded, std::move(*body), {}}));
  return TRUE;
}

void GtkShell::Impl::dispatch_call(std::unique_ptr<PendingCall> pending) {
  if (!page_ready && pending->embedded) {
    page_ready = true;
    logging::info(TARGET, "[shell] page ready");
    if (page_ready_observer) page_ready_observer();
  }
  if (call_observer) call_observer(pending->command, pending->native);
  // One answer per call, finished on the main thread whichever thread gives it.
  auto respond = [reply = std::move(pending->reply)](Answer answer) {
    timing::mark("program: answer ready");
    auto finish_answer = [reply, answer = std::move(answer)]() mutable {
      if (auto* json = std::get_if<nlohmann::ordered_json>(&answer)) {
        reply(200, "application/json", bytes_of(json->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
      } else if (auto* bytes = std::get_if<RawBytes>(&answer)) {
        auto* owned = new Bytes(std::move(bytes->bytes));
        reply(200, BYTES_TYPE,
              g_bytes_new_with_free_func(owned->data(), owned->size(),
                                         +[](gpointer p) { delete static_cast<Bytes*>(p); }, owned));
      } else {
        reply(400, TEXT_TYPE, bytes_of(std::get<Rejection>(answer).text));
      }
    };
    if (GtkShell::on_main_thread()) finish_answer();
    else queue_on_main(std::move(finish_answer));
  };
  if (!pending->read_error.empty()) return respond(Rejection{pending->read_error});

  CallBody call_body;
  json_reply::RepeatedMembers repeated;
  if (pending->raw) {
    call_body = std::move(pending->body);
  } else if (pending->body.empty()) {
    call_body = nlohmann::json::object();
  } else {
    // Read so that the members the page gave twice stay known to the commands' readers.
    auto parsed = json_reply::parse(std::string_view(reinterpret_cast<const char*>(pending->body.data()), pending->body.size()));
    if (!parsed) return respond(Rejection{"the call's body is not JSON"});
    repeated = parsed->repeated_members();
    call_body = std::move(*parsed).take_json();
  }

  const std::string& command = pending->command;
  if (command.starts_with("plugin:")) {
    if (auto admitted = admit_shell_call(command, pending->label, pending->embedded); !admitted)
      return respond(Rejection{admitted.error()});
    return respond(shell_facility(command, call_body));
  }
  if (!handler) return respond(Rejection{fmt::format("Command {} not found", command)});
  // The handler answers through the responder only when it knows the command.
  auto shared = std::make_shared<Responder>(respond);
  Call call{command, std::move(call_body), [shared](Answer a) { (*shared)(std::move(a)); }, std::move(repeated)};
  if (!handler(std::move(call))) (*shared)(Rejection{fmt::format("Command {} not found", command)});
}

Answer GtkShell::Impl::shell_facility(const std::string& key, const CallBody& body) {
  const nlohmann::json* args = std::get_if<nlohmann::json>(&body);
  auto text_arg = [&](const char* name) -> std::optional<std::string> {
    if (!args || !args->is_object()) return std::nullopt;
    auto it = args->find(name);
    if (it == args->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (key == "plugin:event|listen") {
    auto event = text_arg("event");
    if (!event) return Rejection{"invalid args `event` for command `listen`: missing or not a string"};
    ++listeners[*event];
    return nlohmann::json(next_listener++);
  }
  if (key == "plugin:event|unlisten") {
    auto event = text_arg("event");
    if (!event) return Rejection{"invalid args `event` for command `unlisten`: missing or not a string"};
    if (auto it = listeners.find(*event); it != listeners.end() && --it->second <= 0) listeners.erase(it);
    return nlohmann::json(nullptr);
  }
  if (key == "plugin:window|start_dragging") {
    if (!main) return Rejection{"no main window"};
    if (auto r = main->start_dragging(); !r) return Rejection{r.error()};
    return nlohmann::json(nullptr);
  }
  return Rejection{fmt::format("{} is not available on this platform", key)};
}

// ---------------------------------------------------------------------------------------------
GtkShell::GtkShell(ShellOptions options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }

GtkShell::~GtkShell() = default;

bool GtkShell::init_gtk() {
  g_main_thread = std::this_thread::get_id();
  return gtk_init_check(nullptr, nullptr);
}

bool GtkShell::on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

void GtkShell::run_on_main(const std::function<void()>& fn) {
  on_main<int>([&] {
    fn();
    return 0;
  });
}

void GtkShell::post_main(std::function<void()> fn) { queue_on_main(std::move(fn)); }

platform::Result<> GtkShell::exit(int code) {
  impl_->exit_code = code;
  queue_on_main([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
  return {};
}

std::shared_ptr<platform::Window> GtkShell::window(std::string_view label) {
  if (impl_->main && impl_->main->label() == label) return impl_->main;
  return nullptr;
}

platform::Result<> GtkShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  if (on_main_thread()) {
    impl_->deliver(event, payload);
  } else {
    queue_on_main([impl = impl_.get(), event = std::string(event), payload] { impl->deliver(event, payload); });
  }
  return {};
}

platform::Result<std::filesystem::path> GtkShell::config_dir() { return app_config_dir(); }
platform::Result<std::filesystem::path> GtkShell::log_dir() { return app_log_dir(); }

void GtkShell::install_bridge(std::string invoke_key, std::function<bool(Call)> handler) {
  impl_->invoke_key = std::move(invoke_key);
  impl_->handler = std::move(handler);
}

std::expected<void, std::string> GtkShell::create_window(const WindowDefinition& definition) {
  if (!impl_->web_context) {
    auto data_dir = impl_->options.web_data_dir ? platform::Result<std::filesystem::path>(*impl_->options.web_data_dir)
                                                : app_data_dir();
    if (!data_dir) return std::unexpected(data_dir.error());
    const std::string base = data_dir->string();
    const std::string cache = (*data_dir / "cache").string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                                     "base-cache-directory", cache.c_str(), nullptr);
    impl_->web_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(impl_->web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    const auto extensions = impl_->options.web_extensions_dir ? *impl_->options.web_extensions_dir
                                                              : program_dir() / "web-extensions";
    webkit_web_context_set_web_extensions_directory(impl_->web_context, extensions.c_str());
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME.data());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME.data());
    webkit_web_context_register_uri_scheme(
        impl_->web_context, SCHEME.data(),
        +[](WebKitURISchemeRequest* request, gpointer data) { static_cast<Impl*>(data)->serve(request); },
        impl_.get(), nullptr);
    impl_->content = webkit_user_content_manager_new();
    impl_->filter_folder = *data_dir / "content-filters";
    const std::string script = bridge_script(impl_->invoke_key);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(impl_->content, user_script);
    webkit_user_script_unref(user_script);
  }
  if (impl_->main) return std::unexpected(fmt::format("a window labelled {} exists already", definition.label));
  auto window = std::make_shared<GtkMainWindow>(*impl_, definition.label);
  if (auto created = window->create(definition); !created) return created;
  impl_->main = std::move(window);
  return {};
}

int GtkShell::run_loop(std::function<void()> ready) {
  if (gtk_main_level() == 0 && !GDK_IS_DISPLAY(gdk_display_get_default()) && !init_gtk()) {
    logging::error(TARGET, "[shell] cannot open the display");
    return 1;
  }
  queue_on_main(std::move(ready));
  gtk_main();
  return impl_->exit_code;
}

void GtkShell::set_emit_observer(std::function<void(std::string_view, const nlohmann::ordered_json&)> observer) {
  impl_->emit_observer = std::move(observer);
}

void GtkShell::set_page_ready_observer(std::function<void()> observer) { impl_->page_ready_observer = std::move(observer); }

void GtkShell::set_call_observer(std::function<void(std::string_view, bool)> observer) {
  impl_->call_observer = std::move(observer);
}

void* GtkShell::web_view() const { return impl_->main ? impl_->main->view() : nullptr; }

}  // namespace mirelo::linux_shell
