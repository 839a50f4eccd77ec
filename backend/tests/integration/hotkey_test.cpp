// The dictation hotkey and the Escape shortcut against a real X server, pressed by xdotool.
#include "hotkey.h"

#include <filesystem>
#include <map>
#include <regex>

#include <unistd.h>

#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "app.h"
#include "config.h"
#include "integration/x11_session.h"
#include "platform/fake/fake_shell.h"
#include "platform/linux/x11_shortcuts.h"

namespace mirelo {
namespace {

using namespace testing_x11;
using namespace std::chrono_literals;

constexpr const char* BAD_ACCESS = "X error code 10 (BadAccess (attempt to access private resource denied))";

/// The key events the server sends this process, counted before the shortcut service takes them.
class RawKeyEvents {
 public:
  RawKeyEvents() { gdk_window_add_filter(nullptr, filter, this); }
  ~RawKeyEvents() { gdk_window_remove_filter(nullptr, filter, this); }
  RawKeyEvents(const RawKeyEvents&) = delete;
  RawKeyEvents& operator=(const RawKeyEvents&) = delete;
  int presses(unsigned keycode) const { return count(presses_, keycode); }
  int releases(unsigned keycode) const { return count(releases_, keycode); }
  void clear() { presses_.clear(), releases_.clear(); }

 private:
  static int count(const std::map<unsigned, int>& counts, unsigned keycode) {
    const auto it = counts.find(keycode);
    return it == counts.end() ? 0 : it->second;
  }
  static GdkFilterReturn filter(GdkXEvent* raw, GdkEvent*, gpointer data) {
    auto* self = static_cast<RawKeyEvents*>(data);
    const auto* event = static_cast<const XEvent*>(raw);
    if (event->type == KeyPress) ++self->presses_[event->xkey.keycode];
    if (event->type == KeyRelease) ++self->releases_[event->xkey.keycode];
    return GDK_FILTER_CONTINUE;
  }
  std::map<unsigned, int> presses_, releases_;
};

/// The server's keymap as xkbcomp prints it.
std::string server_keymap() {
  std::string keymap;
  if (FILE* pipe = popen("xkbcomp -xkb \"$DISPLAY\" - 2>/dev/null", "r")) {
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) keymap.append(buffer, n);
    pclose(pipe);
  }
  return keymap;
}

/// The keycode the server's keymap gives the XKB key name (TLDE, AB01, ...), 0 when none.
KeyCode keycode_named(const std::string& name) {
  std::smatch match;
  const std::string keymap = server_keymap();
  if (!std::regex_search(keymap, match, std::regex("<" + name + R"(>\s*=\s*([0-9]+)\s*;)"))) return 0;
  return static_cast<KeyCode>(std::stoi(match[1]));
}

/// A physical key pressed and let go, as a keyboard would, through XTest.
void tap(Display* keyboard, KeyCode code) {
  XTestFakeKeyEvent(keyboard, code, True, CurrentTime);
  XTestFakeKeyEvent(keyboard, code, False, CurrentTime);
  XFlush(keyboard);
}

/// The events that the physical key gives and the labelled key does not: the physical key, then the
/// labelled one, then the physical one again; the server delivers them in this order, so an event
/// from the labelled key would be counted before the second press of the physical key arrives.
std::vector<std::string> events_of_physical_then_labelled(Display* keyboard, KeyCode physical, KeyCode labelled,
                                                          const fake::FakeShell& shell) {
  tap(keyboard, physical);
  if (!pump_until([&] { return !shell.events().empty(); }, 10s)) return shell.event_names();
  tap(keyboard, labelled);
  tap(keyboard, physical);
  pump_until([&] { return shell.events().size() >= 2; }, 10s);
  pump_for(50ms);
  return shell.event_names();
}

/// The US layout with the usual keycodes again when a test that changed them ends.
struct LayoutReset {
  ~LayoutReset() { (void)std::system("setxkbmap -layout us -keycodes evdev"); }
};

class X11HotkeyTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(init_gtk()) << "no X display: run under scripts/ci-services";
    raw = std::make_unique<RawKeyEvents>();  // first, so it sees what the shortcuts take
    shortcuts = std::make_unique<platform::linux_layer::X11Shortcuts>();
    app = std::make_unique<App>(platform::Platform{.shell = &shell, .shortcuts = shortcuts.get()}, 1, 1);
    app->manage(std::make_shared<ConfigStore>(config_dir / "config.json"));
    app->manage(std::make_shared<HotkeyState>());
  }
  void TearDown() override {
    app.reset();
    shortcuts.reset();
    raw.reset();
    std::filesystem::remove_all(config_dir);
  }

  /// Runs xdotool and turns the loop until the expected number of events arrived.
  void press(const std::string& keys, std::size_t events_expected) {
    ASSERT_EQ(std::system(("xdotool " + keys).c_str()), 0);
    EXPECT_TRUE(pump_until([&] { return shell.events().size() >= events_expected; }, 2000ms))
        << "no event after xdotool " << keys;
    pump_for(20ms);  // nothing further should follow
  }

  std::filesystem::path config_dir =
      std::filesystem::temp_directory_path() / ("mirelo-x11-hotkey-" + std::to_string(::getpid()));
  fake::FakeShell shell;
  std::unique_ptr<RawKeyEvents> raw;
  std::unique_ptr<platform::linux_layer::X11Shortcuts> shortcuts;
  std::unique_ptr<App> app;
};

TEST_F(X11HotkeyTest, PressesOfEachDefaultHotkeyReachTheHandler) {
  struct Case {
    std::string text;
    std::string xdotool_keys;
  };
  for (const auto& [text, keys] : std::vector<Case>{{"`", "grave"}, {"F8", "F8"}, {"Ctrl+Shift+Space", "ctrl+shift+space"}}) {
    SCOPED_TRACE(text);
    shell.clear_events();
    ASSERT_TRUE(register_hotkey(*app, text));
    press("key " + keys, 1);
    ASSERT_EQ(shell.event_names(), std::vector<std::string>{"hotkey-pressed"});
    EXPECT_EQ(shell.events()[0].payload, text);
  }
  // The previous combinations were let go on the way.
  EXPECT_TRUE(other_client_can_grab(XK_grave, 0));
  EXPECT_TRUE(other_client_can_grab(XK_F8, 0));
  EXPECT_FALSE(other_client_can_grab(XK_space, ControlMask | ShiftMask));
}

TEST_F(X11HotkeyTest, ReleasesAreMatchedOnTheKeyAndLocksDoNotHideTheHotkey) {
  ASSERT_TRUE(register_hotkey(*app, "Ctrl+Shift+Space"));
  // Each reading of the clock is 4 s after the previous one: the release measures a long hold.
  auto& state = app->state<HotkeyState>();
  auto tick = std::make_shared<HotkeyState::Clock::time_point>();
  state.now = [tick] { return *tick += 4000ms; };

  // xdotool lets the modifiers go before the key itself.
  press("key ctrl+shift+space", 2);
  ASSERT_EQ(shell.event_names(), (std::vector<std::string>{"hotkey-pressed", "hotkey-long-press"}));
  EXPECT_EQ(shell.events()[1].payload, 4000);

  // With Num Lock on the server adds Mod2 to the event; the hotkey must still fire.
  shell.clear_events();
  ASSERT_EQ(std::system("xdotool key Num_Lock"), 0);
  press("key ctrl+shift+space", 1);
  ASSERT_EQ(std::system("xdotool key Num_Lock"), 0);
  ASSERT_FALSE(shell.events().empty());
  EXPECT_EQ(shell.event_names().front(), "hotkey-pressed");
}

TEST_F(X11HotkeyTest, AKeyHeldByAnotherClientIsRefusedWithTheServersText) {
  {
    ForeignGrab other(XK_F8, 0);
    auto result = update_hotkey(*app, "F8");
    EXPECT_EQ(result.error, std::string("Could not register \"F8\": ") + BAD_ACCESS);
  }
  {
    // Only the Caps Lock variant is taken: the variants granted before the refusal are given back.
    ForeignGrab other(XK_F9, LockMask);
    auto result = register_hotkey(*app, "F9");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), BAD_ACCESS);
    EXPECT_TRUE(other_client_can_grab(XK_F9, 0));
  }
  ASSERT_TRUE(register_hotkey(*app, "F8"));
  EXPECT_FALSE(other_client_can_grab(XK_F8, 0));
}

TEST_F(X11HotkeyTest, StartUpFallsBackWhenTheSavedHotkeyIsTaken) {
  (void)app->state<ConfigStore>().set(DICTATION_KEY_SETTING, "F8");
  ForeignGrab other(XK_F8, 0);
  ASSERT_TRUE(register_startup_hotkey(*app));
  EXPECT_EQ(app->state<HotkeyState>().current()->text, "`");
  EXPECT_EQ(app->state<HotkeyState>().fallback(), (HotkeyFallback{"F8", "`"}));
  EXPECT_EQ(shell.event_names(), std::vector<std::string>{"hotkey-fallback"});
}

TEST_F(X11HotkeyTest, TheBackquoteHotkeyIsTheKeyLeftOfOneInEveryLayout) {
  const KeyCode tilde = keycode_named("TLDE");
  ASSERT_NE(tilde, 0);
  LayoutReset reset;
  Display* keyboard = XOpenDisplay(nullptr);
  for (const std::string layout : {"de", "fr", "ru", "us"}) {
    SCOPED_TRACE(layout);
    ASSERT_EQ(std::system(("setxkbmap -layout " + layout).c_str()), 0);
    pump_for(50ms);
    shell.clear_events();
    ASSERT_TRUE(update_hotkey(*app, "`").success);
    tap(keyboard, tilde);
    EXPECT_TRUE(pump_until([&] { return !shell.events().empty(); }, 2000ms));
    EXPECT_EQ(shell.event_names(), std::vector<std::string>{"hotkey-pressed"});
    ASSERT_TRUE(register_hotkey(*app, "F8"));  // let go, so the next layout grabs afresh
  }
  XCloseDisplay(keyboard);
}

/// Auto-repeat on at the server's usual pace (a repeat 660 ms into the hold, then 25 a second)
/// while a test holds a key.
struct AutoRepeat {
  AutoRepeat() { EXPECT_EQ(std::system("xset r on && xset r rate 660 25"), 0); }
  ~AutoRepeat() { (void)std::system("xset r rate 660 25"); }
};

/// Holds the key down until the server has sent `presses` presses of it (the first and its
/// repeats) and at least `at_least` has passed, then lets it go.
void hold(Display* keyboard, KeyCode code, const RawKeyEvents& raw, int presses, std::chrono::milliseconds at_least) {
  const int before = raw.presses(code);
  const auto start = std::chrono::steady_clock::now();
  XTestFakeKeyEvent(keyboard, code, True, CurrentTime);
  XFlush(keyboard);
  EXPECT_TRUE(pump_until([&] {
    return raw.presses(code) - before >= presses && std::chrono::steady_clock::now() - start >= at_least;
  }, at_least + 10s)) << "the server did not repeat the held key";
  XTestFakeKeyEvent(keyboard, code, False, CurrentTime);
  XFlush(keyboard);
}

TEST_F(X11HotkeyTest, AHeldKeyIsOnePressAndOneReleaseHoweverTheServerRepeatsIt) {
  AutoRepeat repeat;
  Display* keyboard = XOpenDisplay(nullptr);
  const KeyCode f8 = XKeysymToKeycode(keyboard, XK_F8);
  Display* ours = gdk_x11_get_default_xdisplay();
  // With detectable auto-repeat the server repeats presses only; without it (servers that refuse
  // it, or a client that turned it off) each repeat is a release and a press.
  for (const bool detectable : {true, false}) {
    SCOPED_TRACE(detectable ? "detectable auto-repeat" : "auto-repeat as release and press");
    Bool supported = False;
    XkbSetDetectableAutoRepeat(ours, detectable, &supported);
    ASSERT_EQ(XkbGetDetectableAutoRepeat(ours, &supported), detectable);
    std::vector<std::string> heard;
    const platform::Combination f8_alone{platform::MOD_NONE, platform::Key::F8};
    ASSERT_TRUE(shortcuts->register_combination(f8_alone, [&](const auto&, auto state) {
      heard.push_back(state == platform::ShortcutState::Pressed ? "pressed" : "released");
    }));
    raw->clear();

    hold(keyboard, f8, *raw, 10, 1100ms);
    ASSERT_TRUE(pump_until([&] { return raw->releases(f8) >= (detectable ? 1 : 10); }, 10s));
    // The last release is the real one; whatever the server sends after it is no longer ours.
    ASSERT_TRUE(pump_until([&] { return !heard.empty() && heard.back() == "released"; }, 10s));
    EXPECT_EQ(heard, (std::vector<std::string>{"pressed", "released"}));
    EXPECT_FALSE(shortcuts->grab_active());
    ASSERT_TRUE(shortcuts->unregister(f8_alone));
  }
  Bool supported = False;
  XkbSetDetectableAutoRepeat(ours, True, &supported);
  XCloseDisplay(keyboard);
}

TEST_F(X11HotkeyTest, TapsInQuickSuccessionAreEachAPress) {
  std::vector<std::string> heard;
  const platform::Combination f8_alone{platform::MOD_NONE, platform::Key::F8};
  ASSERT_TRUE(shortcuts->register_combination(f8_alone, [&](const auto&, auto state) {
    heard.push_back(state == platform::ShortcutState::Pressed ? "pressed" : "released");
  }));
  Display* keyboard = XOpenDisplay(nullptr);
  const KeyCode f8 = XKeysymToKeycode(keyboard, XK_F8);
  // Sent at once, the server stamps them within the same millisecond, as it does a repeat's
  // release and press; with detectable auto-repeat (granted here) they are two taps.
  tap(keyboard, f8);
  tap(keyboard, f8);
  tap(keyboard, f8);
  ASSERT_TRUE(pump_until([&] { return heard.size() >= 6; }, 10s)) << heard.size();
  EXPECT_EQ(heard, (std::vector<std::string>{"pressed", "released", "pressed", "released", "pressed", "released"}));
  XCloseDisplay(keyboard);
}

TEST_F(X11HotkeyTest, HoldingTheHotkeyIsOnePressThenALongPress) {
  AutoRepeat repeat;
  ASSERT_TRUE(register_hotkey(*app, "F8"));
  Display* keyboard = XOpenDisplay(nullptr);
  const KeyCode f8 = XKeysymToKeycode(keyboard, XK_F8);
  // Longer than the long-press bar, with the server repeating the key all along.
  hold(keyboard, f8, *raw, 60, 3100ms);
  ASSERT_TRUE(pump_until([&] { return shell.events().size() >= 2; }, 10s)) << shell.events().size();
  pump_for(50ms);
  ASSERT_EQ(shell.event_names(), (std::vector<std::string>{"hotkey-pressed", "hotkey-long-press"}));
  EXPECT_GT(shell.events()[1].payload.get<std::uint64_t>(), 3000u);
  XCloseDisplay(keyboard);
}

TEST_F(X11HotkeyTest, EveryKeyOfTheGrammarIsItsPlaceOnAUsKeyboard) {
  LayoutReset reset;
  ASSERT_EQ(std::system("setxkbmap -layout us -keycodes evdev"), 0);
  using platform::Key;
  const std::vector<std::pair<Key, KeySym>> keys = {
      {Key::Backquote, XK_grave}, {Key::KeyA, XK_a}, {Key::KeyB, XK_b}, {Key::KeyC, XK_c}, {Key::KeyD, XK_d},
      {Key::KeyE, XK_e}, {Key::KeyF, XK_f}, {Key::KeyG, XK_g}, {Key::KeyH, XK_h}, {Key::KeyI, XK_i},
      {Key::KeyJ, XK_j}, {Key::KeyK, XK_k}, {Key::KeyL, XK_l}, {Key::KeyM, XK_m}, {Key::KeyN, XK_n},
      {Key::KeyO, XK_o}, {Key::KeyP, XK_p}, {Key::KeyQ, XK_q}, {Key::KeyR, XK_r}, {Key::KeyS, XK_s},
      {Key::KeyT, XK_t}, {Key::KeyU, XK_u}, {Key::KeyV, XK_v}, {Key::KeyW, XK_w}, {Key::KeyX, XK_x},
      {Key::KeyY, XK_y}, {Key::KeyZ, XK_z}, {Key::Digit0, XK_0}, {Key::Digit1, XK_1}, {Key::Digit2, XK_2},
      {Key::Digit3, XK_3}, {Key::Digit4, XK_4}, {Key::Digit5, XK_5}, {Key::Digit6, XK_6}, {Key::Digit7, XK_7},
      {Key::Digit8, XK_8}, {Key::Digit9, XK_9}, {Key::F1, XK_F1}, {Key::F2, XK_F2}, {Key::F3, XK_F3},
      {Key::F4, XK_F4}, {Key::F5, XK_F5}, {Key::F6, XK_F6}, {Key::F7, XK_F7}, {Key::F8, XK_F8},
      {Key::F9, XK_F9}, {Key::F10, XK_F10}, {Key::F11, XK_F11}, {Key::F12, XK_F12}, {Key::Space, XK_space},
      {Key::Enter, XK_Return}, {Key::Tab, XK_Tab}, {Key::Escape, XK_Escape}, {Key::Delete, XK_Delete},
      {Key::Insert, XK_Insert}, {Key::Home, XK_Home}, {Key::End, XK_End}, {Key::PageUp, XK_Prior},
      {Key::PageDown, XK_Next}, {Key::ArrowUp, XK_Up}, {Key::ArrowDown, XK_Down}, {Key::ArrowLeft, XK_Left},
      {Key::ArrowRight, XK_Right}, {Key::Pause, XK_Pause},
  };
  ASSERT_EQ(keys.size(), 64u);
  const auto modifiers = platform::MOD_CONTROL | platform::MOD_ALT | platform::MOD_SHIFT;
  const unsigned x_modifiers = ControlMask | Mod1Mask | ShiftMask;
  for (const auto& [key, sym] : keys) {
    SCOPED_TRACE(platform::code_name(key));
    const platform::Combination combination{static_cast<std::uint8_t>(modifiers), key};
    ASSERT_TRUE(shortcuts->register_combination(combination, [](const auto&, auto) {}));
    EXPECT_FALSE(other_client_can_grab(sym, x_modifiers));
    ASSERT_TRUE(shortcuts->unregister(combination));
    EXPECT_TRUE(other_client_can_grab(sym, x_modifiers));
  }
}

TEST_F(X11HotkeyTest, LetterHotkeysAreThePhysicalKeyWhateverTheLayoutPrintsOnIt) {
  LayoutReset reset;
  struct Case {
    std::string layout, hotkey, key_name;
    KeySym labelled;  // the symbol the hotkey's letter has, found elsewhere in this layout
  };
  Display* keyboard = XOpenDisplay(nullptr);
  for (const auto& [layout, hotkey, key_name, labelled] : std::vector<Case>{
           {"de", "Z", "AB01", XK_z}, {"de", "Y", "AD06", XK_y}, {"fr", "Z", "AB01", XK_z},
           {"fr", "A", "AC01", XK_a}, {"fr", "Q", "AD01", XK_q}, {"fr", "M", "AB07", XK_m}}) {
    SCOPED_TRACE(layout + " " + hotkey);
    ASSERT_EQ(std::system(("setxkbmap -layout " + layout).c_str()), 0);
    XSync(keyboard, False);
    const KeyCode physical = keycode_named(key_name);
    const KeyCode labelled_key = XKeysymToKeycode(keyboard, labelled);
    ASSERT_NE(physical, 0);
    ASSERT_NE(labelled_key, physical) << "the layout prints the letter on its own key";
    ASSERT_TRUE(register_hotkey(*app, hotkey));
    shell.clear_events();
    EXPECT_EQ(events_of_physical_then_labelled(keyboard, physical, labelled_key, shell),
              (std::vector<std::string>{"hotkey-pressed", "hotkey-pressed"}));
    ASSERT_TRUE(register_hotkey(*app, "F8"));
  }
  XCloseDisplay(keyboard);
}

TEST_F(X11HotkeyTest, TheGrabFollowsTheKeyWhenTheKeyboardChangesWhileRunning) {
  LayoutReset reset;
  ASSERT_EQ(std::system("setxkbmap -layout us -keycodes evdev"), 0);
  Display* keyboard = XOpenDisplay(nullptr);
  ASSERT_TRUE(register_hotkey(*app, "Z"));

  // A German layout prints Z on another key; the hotkey stays on the key at the Z place.
  ASSERT_EQ(std::system("setxkbmap -layout de"), 0);
  XSync(keyboard, False);
  shell.clear_events();
  EXPECT_EQ(events_of_physical_then_labelled(keyboard, keycode_named("AB01"), XKeysymToKeycode(keyboard, XK_z), shell),
            (std::vector<std::string>{"hotkey-pressed", "hotkey-pressed"}));

  // Another keyboard numbers its keys differently: the grab moves to the key's new keycode and
  // lets the old one go.
  ASSERT_TRUE(register_hotkey(*app, "Pause"));
  const KeyCode before = keycode_named("PAUS");
  ASSERT_EQ(std::system("setxkbmap -layout us -keycodes xfree86 2>/dev/null"), 0);
  const KeyCode after = keycode_named("PAUS");
  ASSERT_NE(after, 0);
  ASSERT_NE(after, before);
  EXPECT_TRUE(pump_until([&] { return !other_client_can_grab(NoSymbol, 0, after); }, 10s));
  EXPECT_TRUE(other_client_can_grab(NoSymbol, 0, before));
  shell.clear_events();
  tap(keyboard, after);
  ASSERT_TRUE(pump_until([&] { return !shell.events().empty(); }, 10s));
  EXPECT_EQ(shell.event_names(), std::vector<std::string>{"hotkey-pressed"});
  XCloseDisplay(keyboard);
}

TEST_F(X11HotkeyTest, CommandIsTheSuperKey) {
  ASSERT_TRUE(register_hotkey(*app, "Cmd+K"));
  EXPECT_FALSE(other_client_can_grab(XK_k, Mod4Mask));
  press("key super+k", 1);
  EXPECT_EQ(shell.event_names(), std::vector<std::string>{"hotkey-pressed"});
}

TEST_F(X11HotkeyTest, EscapeIsTakenOnlyWhileACaptureRuns) {
  EXPECT_TRUE(other_client_can_grab(XK_Escape, 0));
  // Called from a worker too: the service carries the grab to the main thread.
  on_worker([&] { set_cancel_shortcut(*app, true); });
  EXPECT_FALSE(other_client_can_grab(XK_Escape, 0));
  press("key Escape", 1);
  EXPECT_EQ(shell.event_names(), std::vector<std::string>{"cancel-recording"});

  on_worker([&] { set_cancel_shortcut(*app, false); });
  EXPECT_TRUE(other_client_can_grab(XK_Escape, 0));
  shell.clear_events();
  ASSERT_EQ(std::system("xdotool key Escape"), 0);
  pump_for(100ms);
  EXPECT_TRUE(shell.events().empty());
}

}  // namespace
}  // namespace mirelo
