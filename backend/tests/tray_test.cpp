/*
 * Runs the tray's code on fakes: icon events and menu ids go in, and the tests read the window
 * calls, emitted events, exit code, launcher runs and log lines that come out. Most tests call the
 * handlers directly with the fixture's app. The last one builds the tray and calls the handlers
 * stored in its spec, which shows that they are connected to the same behaviour.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "logging.h"
#include "support/shell_fixture.h"
#include "tray.h"

namespace mirelo {
namespace {

using platform::MouseButton;
using platform::MouseButtonState;
using platform::TrayIconEvent;
using testing::ShellFixture;

TEST(TrayGlyph, IsAllBlackWithAFigureInTheAlpha) {
  const auto& glyph = tray_glyph();
  // 16 x 16 pixels of four bytes each make 1024, matching the size that build_tray gives the
  // shell.
  ASSERT_EQ(glyph.size(), 1024u);
  int opaque = 0, clear = 0;
  for (std::size_t i = 0; i < glyph.size(); i += 4) {
    // The OR of red, green and blue is zero only if all three are zero.
    EXPECT_EQ(glyph[i] | glyph[i + 1] | glyph[i + 2], 0) << "pixel " << i / 4;
    // Each comparison adds 0 or 1. Pixels with a partial alpha count for neither side, so the
    // figure may have soft edges.
    opaque += glyph[i + 3] == 0xff;
    clear += glyph[i + 3] == 0;
  }
  EXPECT_GT(opaque, 0);
  EXPECT_GT(clear, 0);
}

// The rows after the first differ from it in one field, so each shows that this field alone is
// enough to stop the click from working.
TEST(TrayIconEvents, OnlyTheReleaseOfALeftClickShowsTheSettings) {
  struct Case {
    TrayIconEvent event;
    bool shows;
  } cases[] = {
      {{TrayIconEvent::Kind::Click, MouseButton::Left, MouseButtonState::Up}, true},
      {{TrayIconEvent::Kind::Click, MouseButton::Left, MouseButtonState::Down}, false},
      {{TrayIconEvent::Kind::Click, MouseButton::Right, MouseButtonState::Up}, false},
      {{TrayIconEvent::Kind::Click, MouseButton::Middle, MouseButtonState::Up}, false},
      {{TrayIconEvent::Kind::DoubleClick, MouseButton::Left, MouseButtonState::Up}, false},
      {{TrayIconEvent::Kind::Enter, MouseButton::Left, MouseButtonState::Up}, false},
      {{TrayIconEvent::Kind::Move, MouseButton::Left, MouseButtonState::Up}, false},
      {{TrayIconEvent::Kind::Leave, MouseButton::Left, MouseButtonState::Up}, false},
  };
  for (const auto& c : cases) {
    // The label gives kind, button and state as plain numbers, to tell the rows apart when one
    // fails.
    SCOPED_TRACE(::testing::Message() << int(c.event.kind) << "/" << int(c.event.button) << "/" << int(c.event.state));
    // Each row gets a new fixture, since the fakes keep what they recorded and an earlier event
    // would be counted again.
    ShellFixture f;
    handle_tray_icon_event(*f.app, c.event);
    EXPECT_EQ(f.shell.event_names(), c.shows ? std::vector<std::string>{"show-settings"} : std::vector<std::string>{});
    EXPECT_EQ(f.window().calls(), c.shows ? std::vector<std::string>{"show"} : std::vector<std::string>{});
  }
}

TEST(ShowSettingsWindow, EmitsEvenWithoutAWindowOrWhenShowFails) {
  ShellFixture none;
  // With the main window gone, window() must not be called on this fixture.
  none.shell.main.reset();
  show_settings_window(*none.app);
  ASSERT_EQ(none.shell.events().size(), 1u);
  EXPECT_EQ(none.shell.events()[0].name, "show-settings");
  EXPECT_TRUE(none.shell.events()[0].payload.is_null());

  ShellFixture failing;
  // The fake's show now reports an error. The event must go out all the same, as the page may
  // still need to change its view.
  failing.window().failures["show"] = "x";
  // A second start takes the same path; its arguments and folder add nothing to the events.
  on_second_instance(*failing.app, {"--whatever"}, "/somewhere");
  EXPECT_EQ(failing.shell.event_names(), std::vector<std::string>{"show-settings"});
}

TEST(TrayMenu, ItemsActAsTheirIdsSay) {
  ShellFixture f;
  handle_tray_menu_event(*f.app, "settings");
  EXPECT_EQ(f.shell.event_names(), std::vector<std::string>{"show-settings"});
  // An unknown id does nothing, and ids are matched with their case, so "Quit" is unknown as well.
  handle_tray_menu_event(*f.app, "no-such-item");
  handle_tray_menu_event(*f.app, "Quit");
  // nullopt means that no exit was requested, which differs from an exit with code 0.
  EXPECT_EQ(f.shell.exit_code, std::nullopt);
  EXPECT_EQ(f.shell.event_names().size(), 1u);
  handle_tray_menu_event(*f.app, "quit");
  EXPECT_EQ(f.shell.exit_code, 0);
}

TEST(TrayMenu, OpenLogsRevealsTheFileOrElseItsFolder) {
  ShellFixture f;
  // The process id in the name keeps test processes that run at the same time out of each other's
  // folder.
  const auto dir = std::filesystem::temp_directory_path() / ("mirelo-tray-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // Neither dir nor logs exists yet, so the handler has to create both levels.
  f.shell.log_path = dir / "logs";

  handle_tray_menu_event(*f.app, "open-logs");
  EXPECT_TRUE(std::filesystem::is_directory(f.shell.log_path));  // created when missing
  std::ofstream(f.shell.log_path / "Mirelo.log") << "line\n";
  handle_tray_menu_event(*f.app, "open-logs");
  f.launcher.start_failure = "No such file or directory (os error 2)";
  handle_tray_menu_event(*f.app, "open-logs");  // only logs a warning

  // The start that failed is recorded too, so there are three runs. The first found no log file
  // and revealed the folder; the second found the file and revealed that.
  ASSERT_EQ(f.launcher.runs.size(), 3u);
  EXPECT_EQ(f.launcher.runs[0].kind, "reveal");
  EXPECT_EQ(f.launcher.runs[0].target, f.shell.log_path.string());
  EXPECT_EQ(f.launcher.runs[1].target, (f.shell.log_path / "Mirelo.log").string());
  std::filesystem::remove_all(dir);
}

TEST(TrayMenu, OpenLogsReportsEveryFailureOfTheOpenerWhenItComes) {
  ShellFixture f;
  const auto dir = std::filesystem::temp_directory_path() / ("mirelo-tray-late-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  f.shell.log_path = dir / "logs";
  ASSERT_TRUE(logging::init(f.shell.log_path, "Mirelo"));
  const auto lines = [&] {
    std::ifstream in(f.shell.log_path / "Mirelo.log");
    std::vector<std::string> out;
    // Cutting each line at the module name drops the time stamp, so lines can be compared exactly.
    // A line without that mark would make substr throw.
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find("][mirelo_lib")));
    return out;
  };

  f.launcher.exit_status = 1;  // ended before the launcher returned
  handle_tray_menu_event(*f.app, "open-logs");
  f.launcher.exit_status.reset();
  f.launcher.keeps_running = true;  // a file manager in the foreground: nothing known yet
  handle_tray_menu_event(*f.app, "open-logs");
  // The only line so far comes from the first opener; the one still running has reported nothing.
  EXPECT_EQ(lines().size(), 1u);
  // The second opener ends long after its handler returned, and its status must still reach the
  // log.
  f.launcher.finish(2);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "][mirelo_lib::tray][WARN] [tray] open log dir failed: xdg-open exited with exit status: 1",
                         "][mirelo_lib::tray][WARN] [tray] open log dir failed: xdg-open exited with exit status: 2"}));
  std::filesystem::remove_all(dir);
}

TEST(BuildTray, GivesTheShellTheIconMenuAndHandlers) {
  ShellFixture f;
  ASSERT_TRUE(build_tray(*f.app).has_value());
  ASSERT_TRUE(f.tray.spec);
  const auto& spec = *f.tray.spec;
  EXPECT_EQ(spec.id, "mirelo");
  EXPECT_EQ(spec.tooltip, "Mirelo - Voice Dictation");
  EXPECT_EQ(spec.width, 16u);
  EXPECT_EQ(spec.height, 16u);
  EXPECT_EQ(spec.rgba.size(), 1024u);
  EXPECT_TRUE(spec.icon_as_template);
  EXPECT_FALSE(spec.menu_on_left_click);
  // A separator is an item with empty id and text and its last field true. The order counts in the
  // comparison.
  const std::vector<platform::TrayMenuItem> menu = {{"settings", "Settings", false},
                                                    {"copy-last", "Copy Last Transcript", false},
                                                    {"open-logs", "Open Log Folder", false},
                                                    {"", "", true},
                                                    {"quit", "Quit", false}};
  EXPECT_EQ(spec.menu, menu);
  EXPECT_EQ(f.tray.live, 1);  // kept alive by the app

  // These go through the stored handlers, so they fail if build_tray connects the wrong function
  // or app.
  spec.on_icon_event({TrayIconEvent::Kind::Click, MouseButton::Left, MouseButtonState::Up});
  spec.on_menu_event("quit");
  EXPECT_EQ(f.shell.event_names(), std::vector<std::string>{"show-settings"});
  EXPECT_EQ(f.shell.exit_code, 0);

  ShellFixture failing;
  failing.tray.failure = "no system tray";
  // The tray's own error text comes back unchanged.
  EXPECT_EQ(build_tray(*failing.app).error(), "no system tray");
}

}  // namespace
}  // namespace mirelo
