#pragma once
// What the X11 integration tests share: GTK on the test's main thread with a loop that keeps
// turning while workers wait on it, and other X clients to compete with.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <poll.h>

#include <gtk/gtk.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace mirelo::testing_x11 {

/// GTK on this (the main) thread; false without a display (scripts/ci-services provides one).
inline bool init_gtk() {
  static const bool ready = gtk_init_check(nullptr, nullptr);
  return ready;
}

/// Turns the main loop until `done` holds or the time is up; answers `done()`.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

inline void pump_for(std::chrono::milliseconds duration) {
  pump_until([] { return false; }, duration);
}

/// Runs `work` on another thread while the main loop turns, and hands back its result.
/// Runs `work` on another thread while this one turns the main loop, blocking in poll as gtk_main
/// does so work the worker queues runs without delay. The worker wakes the loop only once its
/// result is ready, so the loop cannot go back to sleep in between.
template <class F>
auto on_worker(F work) {
  using R = std::invoke_result_t<F&>;
  std::promise<R> promise;
  auto future = promise.get_future();
  std::thread worker([&] {
    try {
      if constexpr (std::is_void_v<R>) {
        work();
        promise.set_value();
      } else {
        promise.set_value(work());
      }
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
    g_main_context_wakeup(nullptr);
  });
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) g_main_context_iteration(nullptr, TRUE);
  worker.join();
  return future.get();
}

/// Whether a separate X client could grab the key on the root window right now (it lets go at once).
inline bool other_client_can_grab(KeySym sym, unsigned modifiers) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  static std::atomic<int> last_error{0};
  last_error = 0;
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
    last_error = e->error_code;
    return 0;
  });
  const KeyCode code = XKeysymToKeycode(display, sym);
  XGrabKey(display, code, modifiers, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
  XSync(display, False);
  const bool granted = last_error == 0;
  XUngrabKey(display, code, modifiers, DefaultRootWindow(display));
  XSync(display, False);
  XSetErrorHandler(previous);
  XCloseDisplay(display);
  return granted;
}

/// Another X client holding a key grab for as long as it lives.
class ForeignGrab {
 public:
  ForeignGrab(KeySym sym, unsigned modifiers) : display_(XOpenDisplay(nullptr)), modifiers_(modifiers) {
    code_ = XKeysymToKeycode(display_, sym);
    XGrabKey(display_, code_, modifiers_, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync);
    XSync(display_, False);
  }
  ~ForeignGrab() {
    XUngrabKey(display_, code_, modifiers_, DefaultRootWindow(display_));
    XCloseDisplay(display_);
  }

 private:
  Display* display_;
  unsigned modifiers_;
  KeyCode code_ = 0;
};

/// Another program owning the clipboard, answering requests from its own connection and thread,
/// as a file manager or a browser would. `answers` false makes it an owner that never replies;
/// `delivers` false one that lists its kinds but then never hands any of them over.
class ForeignClipboardOwner {
 public:
  using Targets = std::vector<std::pair<std::string, std::string>>;  // target name → bytes

  explicit ForeignClipboardOwner(Targets targets, bool answers = true, bool delivers = true)
      : targets_(std::move(targets)), answers_(answers), delivers_(delivers) {
    display_ = XOpenDisplay(nullptr);
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
    XSync(display_, False);
    thread_ = std::thread([this] { serve(); });
  }
  ~ForeignClipboardOwner() {
    stop_ = true;
    thread_.join();
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  bool still_owner() const { return !lost_; }

 private:
  void serve() {
    const Atom targets_atom = XInternAtom(display_, "TARGETS", False);
    while (!stop_) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == SelectionClear) lost_ = true;
        if (event.type != SelectionRequest || !answers_) continue;
        const XSelectionRequestEvent& request = event.xselectionrequest;
        if (request.target != targets_atom && !delivers_) continue;
        Atom property = request.property != None ? request.property : request.target;
        if (request.target == targets_atom) {
          std::vector<Atom> atoms{targets_atom};
          for (const auto& [name, bytes] : targets_) atoms.push_back(XInternAtom(display_, name.c_str(), False));
          XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
        } else {
          property = None;
          for (const auto& [name, bytes] : targets_) {
            if (XInternAtom(display_, name.c_str(), False) != request.target) continue;
            property = request.property != None ? request.property : request.target;
            XChangeProperty(display_, request.requestor, property, request.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
            break;
          }
        }
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.property = property;
        reply.xselection.time = request.time;
        XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
        XFlush(display_);
      }
      // Wait for the next request the way a real client's event loop does: on the connection.
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&fd, 1, 5);
    }
  }

  Targets targets_;
  bool answers_;
  bool delivers_;
  Display* display_ = nullptr;
  Window window_ = 0;
  Atom clipboard_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> lost_{false};
  std::thread thread_;
};

/// A clipboard manager as desktops run one (the ICCCM's CLIPBOARD_MANAGER), on its own connection
/// and thread: when the clipboard's owner asks it to save the clipboard (SAVE_TARGETS), it fetches
/// the kinds the owner names (every kind the owner offers when it names none), and once the owner
/// has given the clipboard up (it quit) it takes the clipboard over and serves what it saved.
class ClipboardManager {
 public:
  using Saved = std::map<std::string, std::string>;  // target name → bytes

  ClipboardManager() {
    display_ = XOpenDisplay(nullptr);
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    manager_ = XInternAtom(display_, "CLIPBOARD_MANAGER", False);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    targets_ = XInternAtom(display_, "TARGETS", False);
    save_targets_ = XInternAtom(display_, "SAVE_TARGETS", False);
    transfer_ = XInternAtom(display_, "MIRELO_TEST_MANAGER", False);
    XSetSelectionOwner(display_, manager_, window_, CurrentTime);
    XSync(display_, False);
    thread_ = std::thread([this] { serve(); });
  }
  ~ClipboardManager() {
    stop_ = true;
    thread_.join();
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  /// What the last save request brought in; none before any.
  std::optional<Saved> saved() const {
    std::lock_guard lock(mutex_);
    return saved_;
  }
  /// Whether it has taken the clipboard over from an owner that went away.
  bool owns_clipboard() const { return owning_; }

 private:
  std::string name_of(Atom atom) {
    char* name = XGetAtomName(display_, atom);
    std::string out = name ? name : "";
    if (name) XFree(name);
    return out;
  }

  /// The whole property, deleted once read; none when it is absent or announces an incremental
  /// transfer (the tests keep what they save small).
  std::optional<std::pair<Atom, std::string>> take_property(Window window, Atom property, bool remove) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, property, 0, 0x1FFFFFFF, remove ? True : False, AnyPropertyType, &type,
                           &format, &count, &after, &data) != Success ||
        type == None) {
      if (data) XFree(data);
      return std::nullopt;
    }
    // Xlib hands 32-bit items over as longs.
    const std::size_t item = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
    std::string bytes(reinterpret_cast<const char*>(data), count * item);
    XFree(data);
    if (type == XInternAtom(display_, "INCR", False)) return std::nullopt;
    return std::make_pair(type, std::move(bytes));
  }

  std::vector<Atom> atoms_in(const std::string& bytes) {
    std::vector<Atom> atoms(bytes.size() / sizeof(long));
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      long value = 0;
      std::memcpy(&value, bytes.data() + i * sizeof(long), sizeof(long));
      atoms[i] = static_cast<Atom>(value);
    }
    return atoms;
  }

  /// Asks the clipboard's owner for one kind and waits for its answer.
  std::optional<std::string> fetch(Atom target, Time time) {
    XConvertSelection(display_, clipboard_, target, transfer_, window_, time);
    XFlush(display_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    XEvent event;
    while (!XCheckTypedWindowEvent(display_, window_, SelectionNotify, &event)) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&fd, 1, 5);
    }
    if (event.xselection.property == None) return std::nullopt;
    auto property = take_property(window_, event.xselection.property, true);
    if (!property) return std::nullopt;
    return std::move(property->second);
  }

  void save(const XSelectionRequestEvent& request) {
    std::vector<Atom> wanted;
    if (request.property != None) {
      if (auto listed = take_property(request.requestor, request.property, false)) wanted = atoms_in(listed->second);
    }
    if (wanted.empty()) {
      if (auto offered = fetch(targets_, request.time)) wanted = atoms_in(*offered);
    }
    Saved saved;
    for (Atom target : wanted) {
      const std::string name = name_of(target);
      if (name == "TARGETS" || name == "MULTIPLE" || name == "SAVE_TARGETS" || name == "TIMESTAMP") continue;
      if (auto bytes = fetch(target, request.time)) saved[name] = std::move(*bytes);
    }
    std::lock_guard lock(mutex_);
    saved_ = std::move(saved);
  }

  void answer(const XSelectionRequestEvent& request, Atom property) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.property = property;
    reply.xselection.time = request.time;
    XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
    XFlush(display_);
  }

  void serve_saved(const XSelectionRequestEvent& request) {
    const Atom property = request.property != None ? request.property : request.target;
    auto saved = this->saved();
    if (request.target == targets_) {
      std::vector<Atom> atoms{targets_};
      for (const auto& [name, bytes] : *saved) atoms.push_back(XInternAtom(display_, name.c_str(), False));
      XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
      return answer(request, property);
    }
    auto found = saved->find(name_of(request.target));
    if (found == saved->end()) return answer(request, None);
    XChangeProperty(display_, request.requestor, property, request.target, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(found->second.data()),
                    static_cast<int>(found->second.size()));
    answer(request, property);
  }

  void serve() {
    while (!stop_) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == SelectionClear && event.xselectionclear.selection == clipboard_) owning_ = false;
        if (event.type != SelectionRequest) continue;
        const XSelectionRequestEvent& request = event.xselectionrequest;
        if (request.selection == manager_ && request.target == save_targets_) {
          save(request);
          answer(request, request.property != None ? request.property : request.target);
        } else if (request.selection == clipboard_ && owning_) {
          serve_saved(request);
        } else {
          answer(request, None);
        }
      }
      if (!owning_ && saved() && XGetSelectionOwner(display_, clipboard_) == None) {
        XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
        owning_ = XGetSelectionOwner(display_, clipboard_) == window_;
      }
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&fd, 1, 5);
    }
  }

  Display* display_ = nullptr;
  Window window_ = 0;
  Atom manager_ = 0, clipboard_ = 0, targets_ = 0, save_targets_ = 0, transfer_ = 0;
  mutable std::mutex mutex_;
  std::optional<Saved> saved_;
  std::atomic<bool> owning_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace mirelo::testing_x11
