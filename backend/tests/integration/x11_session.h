#pragma once
// What the X11 integration tests share: GTK on the test's main thread with a loop that keeps
// turning while workers wait on it, and other X clients to compete with.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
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

/// Another program owning the clipboard, answering requests from its own connection and thread,
/// as a file manager or a browser would. `answers` false makes it an owner that never replies.
class ForeignClipboardOwner {
 public:
  using Targets = std::vector<std::pair<std::string, std::string>>;  // target name → bytes

  explicit ForeignClipboardOwner(Targets targets, bool answers = true)
      : targets_(std::move(targets)), answers_(answers) {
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
  Display* display_ = nullptr;
  Window window_ = 0;
  Atom clipboard_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> lost_{false};
  std::thread thread_;
};

}  // namespace mirelo::testing_x11
