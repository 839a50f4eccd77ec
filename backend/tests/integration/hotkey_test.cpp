// The dictation hotkey and the Escape shortcut against a real X server, pressed by xdotool.
#include "hotkey.h"

#include <filesystem>
#include <regex>

#include <unistd.h>

#include <gtest/gtest.h>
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

class X11HotkeyTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(init_gtk()) << "no X display: run under scripts/ci-services";
    shortcuts = std::make_unique<platform::linux_layer::X11Shortcuts>();
    app = std::make_unique<App>(platform::Platform{.shell = &shell, .shortcuts = shortcuts.get()}, 1, 1);
    app->manage(std::make_shared<ConfigStore>(config_dir / "config.json"));
    app->manage(std::make_shared<HotkeyState>());
  }
  void TearDown() override {
    app.reset();
    shortcuts.reset();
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

/// The keycode the server's keymap names TLDE (the key left of 1), read with xkbcomp.
int tilde_keycode() {
  std::string keymap;
  if (FILE* pipe = popen("xkbcomp -xkb \"$DISPLAY\" - 2>/dev/null", "r")) {
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) keymap.append(buffer, n);
    pclose(pipe);
  }
  std::smatch match;
  if (!std::regex_search(keymap, match, std::regex(R"(<TLDE>\s*=\s*([0-9]+)\s*;)"))) return 0;
  return std::stoi(match[1]);
}

TEST_F(X11HotkeyTest, TheBackquoteHotkeyIsTheKeyLeftOfOneInEveryLayout) {
  const int tilde = tilde_keycode();
  ASSERT_NE(tilde, 0);
  struct LayoutReset {
    ~LayoutReset() { (void)std::system("setxkbmap -layout us"); }
  } reset;
  Display* keyboard = XOpenDisplay(nullptr);
  for (const std::string layout : {"de", "fr", "ru", "us"}) {
    SCOPED_TRACE(layout);
    ASSERT_EQ(std::system(("setxkbmap -layout " + layout).c_str()), 0);
    pump_for(50ms);
    shell.clear_events();
    ASSERT_TRUE(update_hotkey(*app, "`").success);
    XTestFakeKeyEvent(keyboard, tilde, True, CurrentTime);
    XTestFakeKeyEvent(keyboard, tilde, False, CurrentTime);
    XFlush(keyboard);
    EXPECT_TRUE(pump_until([&] { return !shell.events().empty(); }, 2000ms));
    EXPECT_EQ(shell.event_names(), std::vector<std::string>{"hotkey-pressed"});
    ASSERT_TRUE(register_hotkey(*app, "F8"));  // let go, so the next layout grabs afresh
  }
  XCloseDisplay(keyboard);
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
