// Hotkey press → "hotkey-pressed", and paste_text end to end, on the real X11 layer (needs DISPLAY,
// for example the Xvfb of scripts/ci-services). Each reports the median of its iterations.
#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
// After benchmark: X11 defines macros with common names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "app.h"
#include "clipboard.h"
#include "config.h"
#include "eula.h"
#include "hotkey.h"
#include "integration/x11_session.h"
#include "keychain.h"
#include "platform/fake/fake_credentials.h"
#include "platform/fake/fake_shell.h"
#include "platform/linux/accessibility.h"
#include "platform/linux/gtk_pasteboard.h"
#include "platform/linux/x11_shortcuts.h"
#include "platform/linux/xtest_keys.h"

namespace {

using namespace mirelo;
using namespace mirelo::testing_x11;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Takes the samples by value because it sorts them. With an even count the upper of the two middle
// values is reported: 200 samples give index 100, while 15 give index 7, the true middle. Without
// samples no counter is set.
void report_median(benchmark::State& state, std::vector<double> samples_ms) {
  if (samples_ms.empty()) return;
  std::sort(samples_ms.begin(), samples_ms.end());
  state.counters["median_ms"] = samples_ms[samples_ms.size() / 2];
  state.counters["max_ms"] = samples_ms.back();
}

void BM_HotkeyPressToEvent(benchmark::State& state) {
  if (!init_gtk()) return state.SkipWithError("no X display");
  fake::FakeShell shell;
  platform::linux_layer::X11Shortcuts shortcuts;
  App app(platform::Platform{.shell = &shell, .shortcuts = &shortcuts}, 1, 1);
  app.manage(std::make_shared<ConfigStore>("/nonexistent/config.json"));
  app.manage(std::make_shared<HotkeyState>());
  // The key must be registered before the first simulated press, or no event would follow it.
  if (!register_hotkey(app, "F8")) return state.SkipWithError("F8 is taken");

  // The presses come from another connection, as they would from the keyboard.
  Display* keyboard = XOpenDisplay(nullptr);
  // XTest sends keycodes, not keysyms, so F8 is looked up in the server's current keyboard
  // mapping.
  const KeyCode f8 = XKeysymToKeycode(keyboard, XK_F8);
  std::vector<double> samples;
  for (auto _ : state) {
    // Taken before the press, so that growth of the event list marks the arrival.
    const auto before = shell.events().size();
    const auto start = Clock::now();
    XTestFakeKeyEvent(keyboard, f8, True, CurrentTime);
    // Xlib buffers requests. Without the flush the press could stay in this process, since the
    // loop below serves a different connection.
    XFlush(keyboard);
    pump_until([&] { return shell.events().size() > before; }, 2000ms);
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    // The library expects seconds while the samples are in milliseconds: 0.0015 s is stored as
    // 1.5.
    state.SetIterationTime(elapsed.count());
    samples.push_back(elapsed.count() * 1000);

    XTestFakeKeyEvent(keyboard, f8, False, CurrentTime);
    XFlush(keyboard);
    // The release is handled outside the measured time, but the grab has to be over before the
    // next press, or that press would meet a key still held.
    pump_until([&] { return !shortcuts.grab_active(); }, 2000ms);
    shell.clear_events();
  }
  XCloseDisplay(keyboard);
  report_median(state, std::move(samples));
}
BENCHMARK(BM_HotkeyPressToEvent)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_PasteTextEndToEnd(benchmark::State& state) {
  if (!init_gtk()) return state.SkipWithError("no X display");
  fake::FakeShell shell;
  fake::FakeCredentialStore credentials;
  // The record carries the hash of the current EULA text, so an acceptance check on the way to the
  // paste finds a matching one.
  credentials.put(KEYCHAIN_SERVICE, EULA_ITEM,
                  nlohmann::json{{"hash", current_eula_hash()}, {"accepted_at_unix", 1}, {"app_version", "2.4.0"}}
                      .dump());
  platform::linux_layer::GtkPasteboard pasteboard;
  platform::linux_layer::XTestKeys keys;
  platform::linux_layer::X11Accessibility accessibility;
  App app(platform::Platform{.shell = &shell,
                             .credentials = &credentials,
                             .pasteboard = &pasteboard,
                             .keys = &keys,
                             .accessibility = &accessibility},
          1, 1);
  // What the user had copied, held by another program, as in real use.
  ForeignClipboardOwner::Targets previous{{"UTF8_STRING", "what the user had copied"}};

  std::vector<double> samples;
  for (auto _ : state) {
    state.PauseTiming();
    // A new owner takes the clipboard in each iteration, because the paste before it has used the
    // clipboard for its own text. It lives until the iteration ends, so it can still answer
    // requests during the paste.
    ForeignClipboardOwner owner(previous);
    pump_for(20ms);  // the copy happened a while before the dictation, not just now
    state.ResumeTiming();
    const auto start = Clock::now();
    // get() blocks until the paste is finished, so it is handed to a worker instead of holding up
    // the thread that serves GTK.
    auto pasted = on_worker([&] { return app.spawn(paste_text(app, "the quick brown fox ")).get(); });
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    if (!pasted) return state.SkipWithError(pasted.error().c_str());
    state.SetIterationTime(elapsed.count());
    samples.push_back(elapsed.count() * 1000);
  }
  report_median(state, std::move(samples));
}
// Manual time counts just the span from the paste's start to its result, without the clipboard
// setup and its 20 ms wait.
BENCHMARK(BM_PasteTextEndToEnd)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
