#pragma once
// What the X11 integration tests share: GTK on the test's main thread with a loop that keeps
// turning while workers wait on it, and other X clients to compete with.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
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
/// `code` picks the key by its keycode, else by the symbol the current layout gives it.
inline bool other_client_can_grab(KeySym sym, unsigned modifiers, KeyCode code = 0) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  static std::atomic<int> last_error{0};
  last_error = 0;
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
    last_error = e->error_code;
    return 0;
  });
  if (code == 0) code = XKeysymToKeycode(display, sym);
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

/// What a selection owner offers: target name → bytes, in the order offered.
using SelectionTargets = std::vector<std::pair<std::string, std::string>>;

/// A window of its own on a connection of its own: another X client of the test.
struct OtherClient {
  Display* display = XOpenDisplay(nullptr);
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  OtherClient() = default;
  OtherClient(const OtherClient&) = delete;
  OtherClient& operator=(const OtherClient&) = delete;
  ~OtherClient() {
    XDestroyWindow(display, window);
    XCloseDisplay(display);
  }
  Atom atom(const char* name) const { return XInternAtom(display, name, False); }
  /// Waits for the next event the way a real client's event loop does: on the connection.
  void wait_a_little() const {
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    ::poll(&fd, 1, 5);
  }
};

/// Tells the requestor that its request is answered in `property` (None: refused).
inline void send_selection_notify(Display* display, const XSelectionRequestEvent& request, Atom property) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.requestor = request.requestor;
  reply.xselection.selection = request.selection;
  reply.xselection.target = request.target;
  reply.xselection.property = property;
  reply.xselection.time = request.time;
  XSendEvent(display, request.requestor, False, NoEventMask, &reply);
  XFlush(display);
}

/// Answers a request from what is offered: the list of targets, or one target's bytes.
inline void serve_selection_request(Display* display, const XSelectionRequestEvent& request,
                                    const SelectionTargets& offered) {
  const Atom targets_atom = XInternAtom(display, "TARGETS", False);
  const Atom property = request.property != None ? request.property : request.target;
  if (request.target == targets_atom) {
    std::vector<Atom> atoms{targets_atom};
    for (const auto& [name, bytes] : offered) atoms.push_back(XInternAtom(display, name.c_str(), False));
    XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
    return send_selection_notify(display, request, property);
  }
  for (const auto& [name, bytes] : offered) {
    if (XInternAtom(display, name.c_str(), False) != request.target) continue;
    XChangeProperty(display, request.requestor, property, request.target, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    return send_selection_notify(display, request, property);
  }
  send_selection_notify(display, request, None);
}

/// Another program owning the clipboard, answering requests from its own connection and thread,
/// as a file manager or a browser would. `answers` false makes it an owner that never replies;
/// `delivers` false one that lists its kinds but then never hands any of them over.
class ForeignClipboardOwner {
 public:
  using Targets = SelectionTargets;

  explicit ForeignClipboardOwner(Targets targets, bool answers = true, bool delivers = true)
      : targets_(std::move(targets)), answers_(answers), delivers_(delivers) {
    XSetSelectionOwner(x_.display, x_.atom("CLIPBOARD"), x_.window, CurrentTime);
    XSync(x_.display, False);
    thread_ = std::thread([this] { serve(); });
  }
  ~ForeignClipboardOwner() {
    stop_ = true;
    thread_.join();
  }
  bool still_owner() const { return !lost_; }

 private:
  void serve() {
    const Atom targets_atom = x_.atom("TARGETS");
    while (!stop_) {
      while (XPending(x_.display) > 0) {
        XEvent event;
        XNextEvent(x_.display, &event);
        if (event.type == SelectionClear) lost_ = true;
        if (event.type != SelectionRequest || !answers_) continue;
        if (event.xselectionrequest.target != targets_atom && !delivers_) continue;
        serve_selection_request(x_.display, event.xselectionrequest, targets_);
      }
      x_.wait_a_little();
    }
  }

  Targets targets_;
  bool answers_;
  bool delivers_;
  OtherClient x_;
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
  ClipboardManager() {
    XSetSelectionOwner(x_.display, manager_, x_.window, CurrentTime);
    XSync(x_.display, False);
    thread_ = std::thread([this] { serve(); });
  }
  ~ClipboardManager() {
    stop_ = true;
    thread_.join();
  }
  /// What the last save request brought in; none before any.
  std::optional<SelectionTargets> saved() const {
    std::lock_guard lock(mutex_);
    return saved_;
  }
  /// Whether it has taken the clipboard over from an owner that went away.
  bool owns_clipboard() const { return owning_; }

 private:
  std::string name_of(Atom atom) {
    char* name = XGetAtomName(x_.display, atom);
    std::string out = name ? name : "";
    if (name) XFree(name);
    return out;
  }

  /// The whole property, deleted once read when `remove`; none when it is absent or announces an
  /// incremental transfer (the tests keep what they save small).
  std::optional<std::string> read_property(Window window, Atom property, bool remove) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x_.display, window, property, 0, 0x1FFFFFFF, remove ? True : False, AnyPropertyType,
                           &type, &format, &count, &after, &data) != Success ||
        type == None) {
      if (data) XFree(data);
      return std::nullopt;
    }
    // Xlib hands 32-bit items over as longs.
    const std::size_t item = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
    std::string bytes(reinterpret_cast<const char*>(data), count * item);
    XFree(data);
    if (type == x_.atom("INCR")) return std::nullopt;
    return bytes;
  }

  static std::vector<Atom> atoms_in(const std::string& longs) {
    std::vector<Atom> atoms(longs.size() / sizeof(long));
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      long value = 0;
      std::memcpy(&value, longs.data() + i * sizeof(long), sizeof(long));
      atoms[i] = static_cast<Atom>(value);
    }
    return atoms;
  }

  /// Asks the clipboard's owner for one kind and waits for its answer.
  std::optional<std::string> fetch(Atom target, Time time) {
    XConvertSelection(x_.display, clipboard_, target, transfer_, x_.window, time);
    XFlush(x_.display);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    XEvent event;
    while (!XCheckTypedWindowEvent(x_.display, x_.window, SelectionNotify, &event)) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      x_.wait_a_little();
    }
    if (event.xselection.property == None) return std::nullopt;
    return read_property(x_.window, event.xselection.property, true);
  }

  void save(const XSelectionRequestEvent& request) {
    std::vector<Atom> wanted;
    if (request.property != None) {
      if (auto listed = read_property(request.requestor, request.property, false)) wanted = atoms_in(*listed);
    }
    if (wanted.empty()) {
      if (auto offered = fetch(x_.atom("TARGETS"), request.time)) wanted = atoms_in(*offered);
    }
    SelectionTargets saved;
    for (Atom target : wanted) {
      const std::string name = name_of(target);
      if (name == "TARGETS" || name == "MULTIPLE" || name == "SAVE_TARGETS" || name == "TIMESTAMP") continue;
      if (auto bytes = fetch(target, request.time)) saved.emplace_back(name, std::move(*bytes));
    }
    std::lock_guard lock(mutex_);
    saved_ = std::move(saved);
    have_saved_ = true;
  }

  void serve() {
    const Atom save_targets = x_.atom("SAVE_TARGETS");
    while (!stop_) {
      while (XPending(x_.display) > 0) {
        XEvent event;
        XNextEvent(x_.display, &event);
        if (event.type == SelectionClear && event.xselectionclear.selection == clipboard_) owning_ = false;
        if (event.type != SelectionRequest) continue;
        const XSelectionRequestEvent& request = event.xselectionrequest;
        if (request.selection == manager_ && request.target == save_targets) {
          save(request);
          send_selection_notify(x_.display, request, request.property != None ? request.property : request.target);
        } else if (request.selection == clipboard_ && owning_) {
          serve_selection_request(x_.display, request, *saved());
        } else {
          send_selection_notify(x_.display, request, None);
        }
      }
      if (!owning_ && have_saved_ && XGetSelectionOwner(x_.display, clipboard_) == None) {
        XSetSelectionOwner(x_.display, clipboard_, x_.window, CurrentTime);
        owning_ = XGetSelectionOwner(x_.display, clipboard_) == x_.window;
      }
      x_.wait_a_little();
    }
  }

  OtherClient x_;
  const Atom manager_ = x_.atom("CLIPBOARD_MANAGER");
  const Atom clipboard_ = x_.atom("CLIPBOARD");
  const Atom transfer_ = x_.atom("MIRELO_TEST_MANAGER");
  mutable std::mutex mutex_;
  std::optional<SelectionTargets> saved_;
  std::atomic<bool> have_saved_{false};
  std::atomic<bool> owning_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace mirelo::testing_x11
