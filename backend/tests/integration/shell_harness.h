#pragma once
// What the shell's integration tests and benchmarks share: a display with a system tray, child
// processes, the GTK loop pumped while waiting, and JavaScript run inside the page.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace mirelo::shell_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// A child process with its output in a file; killed when dropped.
class Child {
 public:
  /// `pass_fd`: a descriptor of ours the child gets as its descriptor 3.
  Child(std::vector<std::string> argv, const std::vector<std::string>& extra_env = {},
        std::optional<fs::path> output = std::nullopt, int pass_fd = -1) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto& e : extra_env) {
      const auto name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& v) { return v.starts_with(name); });
      env.push_back(e);
    }
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string out = output ? output->string() : "/dev/null";
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions, pass_fd, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group, killed as one
    if (posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      // Asked first, so servers remove their lock files; forced when they do not end soon.
      ::kill(-pid_, SIGTERM);
      if (!wait_exit(std::chrono::milliseconds(2000))) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  /// The exit status once the child ended within `limit` (a signal reads as 128 + its number).
  std::optional<int> wait_exit(std::chrono::milliseconds limit, const std::function<void()>& while_waiting = {}) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_ && pid_ > 0) {
      int raw = 0;
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      if (while_waiting) while_waiting();
      std::this_thread::sleep_for(2ms);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

/// A whole file's text; empty when it cannot be read.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// Runs a command line and returns what it printed.
inline std::string capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                       const std::function<void()>& while_waiting = {}) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    if (while_waiting) while_waiting();
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

/// Serves pending GTK and WebKit work on the calling (main) thread.
inline void pump() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

/// Runs the GTK loop until the condition holds, waking at once for work and every few
/// milliseconds to look at the condition.
inline bool pump_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const guint tick = g_timeout_add(5, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool met = condition();
  while (!met && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    met = condition();
  }
  g_source_remove(tick);
  return met;
}

inline bool has_tray_manager(const char* display_name) {
  Display* display = XOpenDisplay(display_name);
  if (!display) return false;
  const Atom selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
  const bool owned = XGetSelectionOwner(display, selection) != None;
  XCloseDisplay(display);
  return owned;
}

/// A display with a system tray and a session bus: the ones the environment gives, else private ones.
class Desktop {
 public:
  Desktop() {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) {
      // Xvfb picks a free display itself and tells its number once it accepts clients; a server
      // that lost a race for its number is started again.
      for (int attempt = 0; attempt < 3; ++attempt) {
        int fds[2];
        if (::pipe(fds) != 0) break;
        xvfb_.reset();
        xvfb_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten",
                                               "tcp"},
                      std::vector<std::string>{}, std::nullopt, fds[1]);
        ::close(fds[1]);
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (number.empty()) continue;
        const std::string name = ":" + number;
        const bool usable = eventually([&] {
          Display* display = XOpenDisplay(name.c_str());
          if (display) XCloseDisplay(display);
          return display != nullptr;
        }, 3s);
        if (usable) {
          setenv("DISPLAY", name.c_str(), 1);
          break;
        }
      }
    }
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      std::istringstream printed(capture("dbus-daemon --session --fork --print-address=1 --print-pid=1"));
      std::string address;
      std::getline(printed, address);
      printed >> dbus_pid_;
      if (!address.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    const fs::path trayer_log = fs::temp_directory_path() / ("mirelo-trayer-" + std::to_string(::getpid()) + ".log");
    for (int attempt = 0; attempt < 3 && !has_tray_manager(nullptr); ++attempt) {
      trayer_.reset();
      trayer_.emplace(std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                               "--width", "64", "--heighttype", "pixel", "--height", "24"},
                      std::vector<std::string>{}, trayer_log);
      eventually([] { return has_tray_manager(nullptr); }, 5s);
    }
    if (has_tray_manager(nullptr)) {
      std::error_code ec;
      fs::remove(trayer_log, ec);
    } else {
      std::fprintf(stderr, "no system tray on %s; trayer said: %s\n", std::getenv("DISPLAY"),
                   capture("cat '" + trayer_log.string() + "'").c_str());
    }
  }

  ~Desktop() {
    if (dbus_pid_ > 0) ::kill(dbus_pid_, SIGTERM);
  }

 private:
  pid_t dbus_pid_ = -1;
  std::optional<Child> xvfb_;
  std::optional<Child> trayer_;
};

struct WindowBox {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const WindowBox&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const WindowBox& box) {
    return out << box.width << "x" << box.height << "+" << box.x << "+" << box.y;
  }
};

/// Where the first viewable window with exactly this title is, in root coordinates (searched in
/// the whole window tree, so icons embedded in the tray are found too).
inline std::optional<WindowBox> find_window(const std::string& title) {
  static Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  std::function<std::optional<WindowBox>(Window)> search = [&](Window window) -> std::optional<WindowBox> {
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
      const bool match = title == name;
      XFree(name);
      XWindowAttributes attributes;
      if (match && XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) {
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
        return WindowBox{x, y, attributes.width, attributes.height};
      }
    }
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    std::optional<WindowBox> found;
    if (XQueryTree(display, window, &root, &parent, &children, &count)) {
      for (unsigned i = 0; i < count && !found; ++i) found = search(children[i]);
      if (children) XFree(children);
    }
    return found;
  };
  // Windows come and go during the walk: errors about vanished ones are expected.
  XSync(display, False);
  auto previous = XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  auto found = search(DefaultRootWindow(display));
  XSync(display, False);
  XSetErrorHandler(previous);
  return found;
}

/// Whether a popup menu (a tray's menu, for one) is on screen: a viewable top-level window whose
/// type is the popup-menu type.
inline bool popup_menu_shown() {
  static Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  const Atom type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
  const Atom popup = XInternAtom(display, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
  XSync(display, False);
  auto previous = XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  bool shown = false;
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && !shown; ++i) {
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
      Atom actual = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display, children[i], type, 0, 16, False, XA_ATOM, &actual, &format, &items, &after,
                             &data) == Success && data) {
        const Atom* types = reinterpret_cast<const Atom*>(data);
        shown = format == 32 && std::find(types, types + items, popup) != types + items;
        XFree(data);
      }
    }
    if (children) XFree(children);
  }
  XSync(display, False);
  XSetErrorHandler(previous);
  return shown;
}

/// Follows the top-level windows through their X events from its creation on, so that a state
/// lasting only a moment (the pill before the page asks for another mode, a toast) is seen
/// however late the test looks.
class WindowWatch {
 public:
  WindowWatch() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XSync(display_, False);
  }
  ~WindowWatch() {
    if (display_) XCloseDisplay(display_);
  }
  WindowWatch(const WindowWatch&) = delete;
  WindowWatch& operator=(const WindowWatch&) = delete;

  /// Whether a window titled `title` has been viewable with exactly this box since the watch began.
  bool saw(const std::string& title, const WindowBox& box) {
    read_events();
    for (const auto& [window, seen] : sightings_) {
      if (std::find(seen.begin(), seen.end(), box) == seen.end()) continue;
      if (title_of(window) == title) return true;
    }
    return false;
  }

 private:
  struct State {
    WindowBox box;
    bool mapped = false;
  };

  void read_events() {
    if (!display_) return;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      switch (event.type) {
        case CreateNotify: {
          const auto& e = event.xcreatewindow;
          states_[e.window] = {{e.x, e.y, e.width, e.height}, false};
          break;
        }
        case ConfigureNotify: {
          const auto& e = event.xconfigure;
          note(e.window, [&](State& s) { s.box = {e.x, e.y, e.width, e.height}; });
          break;
        }
        case MapNotify:
          note(event.xmap.window, [](State& s) { s.mapped = true; });
          break;
        case UnmapNotify:
          note(event.xunmap.window, [](State& s) { s.mapped = false; });
          break;
        default:
          break;
      }
    }
  }

  void note(Window window, const std::function<void(State&)>& change) {
    State& state = states_[window];
    change(state);
    if (!state.mapped) return;
    auto& seen = sightings_[window];
    if (std::find(seen.begin(), seen.end(), state.box) == seen.end()) seen.push_back(state.box);
    // The title is read while the window certainly exists; it is set before the window maps.
    if (!titles_.contains(window)) titles_[window] = fetch_title(window);
  }

  std::string title_of(Window window) {
    if (auto it = titles_.find(window); it != titles_.end() && !it->second.empty()) return it->second;
    return titles_[window] = fetch_title(window);
  }

  std::string fetch_title(Window window) {
    // The window may be gone already: its error is expected.
    XSync(display_, False);
    auto previous = XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    char* name = nullptr;
    std::string title;
    if (XFetchName(display_, window, &name) && name) {
      title = name;
      XFree(name);
    }
    XSync(display_, False);
    XSetErrorHandler(previous);
    return title;
  }

  Display* display_;
  std::map<Window, State> states_;
  std::map<Window, std::vector<WindowBox>> sightings_;
  std::map<Window, std::string> titles_;
};

/// The one desktop of a process, made on first use and ended when the process exits.
inline Desktop& desktop() {
  static Desktop instance;
  return instance;
}

/// A fresh set of per-user directories for one run of the program.
struct UserDirs {
  fs::path root;
  UserDirs() {
    char pattern[] = "/tmp/mirelo-shell.XXXXXX";
    root = ::mkdtemp(pattern);
    for (const char* d : {"home", "config", "state", "data", "run"}) fs::create_directories(root / d);
    fs::permissions(root / "run", fs::perms::owner_all);
  }
  ~UserDirs() { remove(); }
  /// Web processes that outlive their program may still write here for a moment.
  void remove() const {
    for (int attempt = 0; attempt < 20; ++attempt) {
      std::error_code ec;
      fs::remove_all(root, ec);
      if (!fs::exists(root, ec)) return;
      std::this_thread::sleep_for(100ms);
    }
  }
  std::vector<std::string> env() const {
    return {"HOME=" + (root / "home").string(), "XDG_CONFIG_HOME=" + (root / "config").string(),
            "XDG_STATE_HOME=" + (root / "state").string(), "XDG_DATA_HOME=" + (root / "data").string(),
            "XDG_RUNTIME_DIR=" + (root / "run").string()};
  }
  void apply() const {
    for (const auto& e : env()) {
      const auto eq = e.find('=');
      setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
  }
};

/// Runs an async function body in the page and hands back its result as JSON text, or the
/// exception's message.
inline std::expected<std::string, std::string> run_js(WebKitWebView* view, const std::string& body,
                                                      std::chrono::milliseconds limit = 10s) {
  struct Outcome {
    bool done = false;
    std::expected<std::string, std::string> value;
  };
  // Shared with the callback: a call given up on may still be answered later.
  auto outcome = std::make_shared<Outcome>();
  // Serialised by the page itself, which keeps the objects' key order.
  const std::string wrapped = "const r = await (async () => {\n" + body + "\n})();\n"
                              "return r === undefined ? 'undefined' : JSON.stringify(r);";
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), gssize(wrapped.size()), nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<std::shared_ptr<Outcome>> holder(static_cast<std::shared_ptr<Outcome>*>(data));
        Outcome& out = **holder;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          out.value = std::unexpected(std::string(error ? error->message : "no result"));
          if (error) g_error_free(error);
        } else {
          char* text = jsc_value_to_string(value);
          out.value = std::string(text ? text : "");
          g_free(text);
          g_object_unref(value);
        }
        out.done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  if (!pump_until([&] { return outcome->done; }, limit)) return std::unexpected(std::string("timed out"));
  return outcome->value;
}

/// True once the embedded page, not the empty document that comes first, has loaded with its bridge.
inline bool embedded_page_loaded(WebKitWebView* view) {
  auto ready = run_js(view,
                      "return location.href.startsWith('mirelo://localhost/') && "
                      "typeof window.__MIRELO__ === 'object' && document.readyState === 'complete';",
                      2s);
  return ready && *ready == "true";
}

/// The PSS of a process and all its descendants, in kilobytes.
inline long pss_kb_with_children(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;  // pid, parent
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    parents.emplace_back(std::stoi(name), parent);
  }
  std::vector<pid_t> pids{root};
  for (std::size_t i = 0; i < pids.size(); ++i)
    for (const auto& [pid, parent] : parents)
      if (parent == pids[i]) pids.push_back(pid);
  long total = 0;
  for (pid_t pid : pids) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
      if (line.starts_with("Pss:")) total += std::strtol(line.c_str() + 4, nullptr, 10);
    }
  }
  return total;
}

}  // namespace mirelo::shell_testing
