/*
 * Checks where the main window goes in each of its modes and in what order the calls that put it
 * there are made. A fake window records those calls and can be told to fail any of the ones named
 * here, so the tests compare whole call sequences and not just end states. Geometry is worked out
 * first, from the monitor; a saved pill position replaces the computed spot if it is still on a
 * screen. The later tests reach the same code through the commands, the setup step and the hidden
 * placement, which differ in which failures they report.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands.h"
#include "support/shell_fixture.h"
#include "window.h"

namespace mirelo {
namespace {

using ::testing::ElementsAre;
using testing::monitor_at;
using testing::ShellFixture;

// A std::any gives its value back only as the exact type that was put in, so callers must pass,
// for example, a std::int32_t and not some other integer type.
cmd::Args args(std::vector<std::any> values) { return cmd::Args(std::move(values), nullptr); }

// The expected geometry lists width, height, x and y in logical pixels, whereas the monitor's
// rectangles are in physical pixels and have to be divided by its scale.
struct GeometryCase {
  const char* name;
  WindowMode mode;
  platform::Monitor monitor;
  WindowGeometry expected;
};

TEST(ModeGeometry, PlacesEachModeByItsTable) {
  // Scale 2, work area (0,50) 3024×1814 inside a 3024×1964 monitor.
  const platform::Monitor retina{"r", {0, 0, 3024, 1964}, {0, 50, 3024, 1814}, 2.0};
  const platform::Monitor narrow{"n", {100, 0, 300, 900}, {100, 30, 300, 870}, 1.0};
  // Less than 840 logical pixels between the top of the work area and the monitor's bottom.
  const platform::Monitor short_screen{"s", {0, 0, 1280, 800}, {0, 25, 1280, 775}, 1.0};
  const platform::Monitor left_of_main{"l", {-1920, 0, 1920, 1080}, {-1920, 0, 1920, 1040}, 1.0};
  // On the retina monitor the work area ends at 3024 / 2 = 1512 and (50 + 1814) / 2 = 932. The
  // 96-pixel pill keeps 24 pixels from both edges: 1512 - 96 - 24 = 1392 and 932 - 96 - 24 = 812.
  // Settings is placed from the monitor's bottom instead, 982 - 840 = 142. Results are clamped to
  // the left and top of the work area: 400 - 364 = 36 becomes 100 on the narrow monitor, and 800 -
  // 840 = -40 becomes 25 on the short one.
  const GeometryCase cases[] = {
      {"worked example", WindowMode::Pill, retina, {96, 96, 1392, 812}},
      {"settings reach the monitor bottom", WindowMode::Settings, retina, {340, 840, 1512 - 364, 982 - 840}},
      {"error toast", WindowMode::Error, retina, {340, 96, 1512 - 364, 812}},
      {"narrow work area clamps left", WindowMode::Settings, narrow, {340, 840, 100, 60}},
      {"short screen clamps top", WindowMode::Settings, short_screen, {340, 840, 1280 - 364, 25}},
      {"monitor left of the main one", WindowMode::Pill, left_of_main, {96, 96, -120, 1040 - 120}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeWindow window;
    window.monitor = c.monitor;
    auto g = mode_geometry(window, c.mode);
    ASSERT_TRUE(g.has_value()) << g.error();
    EXPECT_EQ(*g, c.expected);
  }
}

// Having no monitor and failing to ask for one are separate errors. The second passes on the
// window's own text, and it wins here although the monitor is still unset.
TEST(ModeGeometry, ReportsMissingOrFailingMonitor) {
  fake::FakeWindow window;
  window.monitor.reset();
  EXPECT_EQ(mode_geometry(window, WindowMode::Pill).error(), "no current monitor");
  window.failures["current_monitor"] = "display gone";
  EXPECT_EQ(mode_geometry(window, WindowMode::Pill).error(), "display gone");
}

TEST(PositionOnScreen, CentreMustLieInSomeWorkArea) {
  fake::FakeWindow window;
  window.monitors = {monitor_at(0, 0, 1000, 800, 1.0, 40), monitor_at(1000, 0, 1000, 800, 2.0)};
  struct Case {
    std::int32_t x, y;
    bool expected;
  };
  // The position is physical but the size is logical, so the centre is the position plus 48 times
  // the scale of the monitor being tested. For x = -48 that gives 0, which is inside, as the left
  // and top edges belong to the area. For x = 1905 on the second monitor it gives 1905 + 96 =
  // 2001, beyond the edge at 2000.
  const Case cases[] = {
      {100, 100, true},
      {-48, 100, true},     // centre exactly on the left edge
      {-49, 100, false},    // one pixel further out
      {100, -8, true},      // centre exactly on the work area's top (40, below a 40-pixel bar)
      {100, -9, false},
      {900, 700, true},
      {1900, 700, true},    // second monitor, its scale 2 doubles the half size: centre 1996
      {1905, 700, false},   // centre 2001 is past its right edge
      {5000, 5000, false},  // an unplugged monitor's spot
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(position_on_screen(window, c.x, c.y, 96, 96), c.expected);
  }
  // If the monitors cannot be listed, the position counts as off screen, even one that was
  // accepted a moment ago.
  window.failures["available_monitors"] = "no list";
  EXPECT_FALSE(position_on_screen(window, 100, 100, 96, 96));
}

// Both members must be integers that fit in signed 64 bits, and they are then cut to their low 32
// bits: 4294967297 is 2^32 + 1 and reads as 1. Extra members are ignored, and anything unsuitable
// reads as no saved position.
TEST(ReadPillPosition, AcceptsOnlyIntegerPairs) {
  struct Case {
    const char* json;
    std::optional<PillPosition> expected;
  } cases[] = {
      {R"({"x": 10, "y": -20})", PillPosition{10, -20}},
      {R"({"x": 10, "y": 3, "extra": true})", PillPosition{10, 3}},
      {R"({"x": 4294967297, "y": 0})", PillPosition{1, 0}},  // low 32 bits
      {R"({"x": 10.5, "y": 3})", std::nullopt},
      {R"({"x": 10})", std::nullopt},
      {R"({"x": "10", "y": 3})", std::nullopt},
      {R"({"x": 18446744073709551615, "y": 3})", std::nullopt},  // beyond signed 64 bits
      {R"([10, 3])", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The result of set is dropped because the test depends only on the value the store hands back
    // afterwards.
    ConfigStore store("/nowhere/config.json");
    (void)store.set("pillPosition", nlohmann::json::parse(c.json));
    EXPECT_EQ(read_pill_position(&store), c.expected);
  }
  // A null store is allowed and means that there is no saved position.
  EXPECT_EQ(read_pill_position(nullptr), std::nullopt);
}

// The monitor is asked first, so a missing one is noticed before the window is touched. A visible
// window is hidden before it is resized and moved, and shown at the end. The fixture's work area
// ends at 1920 by 1080, which puts the pill at 1920 - 120 = 1800 and 1080 - 120 = 960.
TEST(ApplyMode, RunsItsStepsInOrder) {
  ShellFixture f;
  auto& w = f.window();
  ASSERT_TRUE(apply_mode(w, WindowMode::Pill, std::nullopt).has_value());
  EXPECT_THAT(w.calls(), ElementsAre("current_monitor", "focusable false", "is_visible", "hide", "size 96x96",
                                     "pos-logical 1800,960", "show"));

  w.clear_calls();
  w.visible = false;
  ASSERT_TRUE(apply_mode(w, WindowMode::Settings, PillPosition{10, 10}).has_value());
  // Settings ignore the saved spot and never ask for the monitor list; a hidden window is not hidden again.
  EXPECT_THAT(w.calls(), ElementsAre("current_monitor", "focusable true", "is_visible", "size 340x840",
                                     "pos-logical 1556,240", "show"));
}

// A saved spot is applied in physical pixels and the computed one in logical pixels, which is why
// the recorded calls have different names. The spot at x = 5000 lies on no monitor, so the
// computed corner is used instead.
TEST(ApplyMode, UsesTheSavedSpotOnlyWhenOnScreen) {
  ShellFixture f;
  auto& w = f.window();
  ASSERT_TRUE(apply_mode(w, WindowMode::Pill, PillPosition{300, 400}).has_value());
  EXPECT_THAT(w.calls(), ::testing::Contains("pos-physical 300,400"));
  w.clear_calls();
  ASSERT_TRUE(apply_mode(w, WindowMode::Pill, PillPosition{5000, 400}).has_value());
  EXPECT_THAT(w.calls(), ::testing::Contains("pos-logical 1800,960"));
}

// Failures to set focusability, query visibility, hide or show are swallowed. Failures to size or
// position are returned, but the window is still shown first, so it does not stay hidden after an
// error. A failed size skips the positioning, and a failed visibility query counts as visible, so
// hide is still called.
TEST(ApplyMode, IgnoresSomeFailuresAndReportsOthers) {
  struct Case {
    const char* failing;
    std::optional<std::string> error;
    std::vector<std::string> calls;
  } cases[] = {
      {"focusable", std::nullopt,
       {"current_monitor", "focusable false", "is_visible", "hide", "size 96x96", "pos-logical 1800,960", "show"}},
      {"is_visible", std::nullopt,
       {"current_monitor", "focusable false", "is_visible", "hide", "size 96x96", "pos-logical 1800,960", "show"}},
      {"hide", std::nullopt,
       {"current_monitor", "focusable false", "is_visible", "hide", "size 96x96", "pos-logical 1800,960", "show"}},
      {"show", std::nullopt,
       {"current_monitor", "focusable false", "is_visible", "hide", "size 96x96", "pos-logical 1800,960", "show"}},
      {"size", "boom", {"current_monitor", "focusable false", "is_visible", "hide", "size 96x96", "show"}},
      {"position", "boom",
       {"current_monitor", "focusable false", "is_visible", "hide", "size 96x96", "pos-logical 1800,960", "show"}},
      {"current_monitor", "boom", {"current_monitor"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    ShellFixture f;
    auto& w = f.window();
    w.failures[c.failing] = "boom";
    auto r = apply_mode(w, WindowMode::Pill, std::nullopt);
    EXPECT_EQ(r.has_value(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error);
    }
    // A failing call is recorded as well, so the lists show what was attempted and not what
    // succeeded.
    EXPECT_EQ(w.calls(), c.calls);
  }
}

// Without a main window these commands must answer with a rejection before using their arguments
// on anything.
TEST(WindowCommands, NeedTheMainWindow) {
  ShellFixture f;
  f.shell.main.reset();
  const std::vector<std::pair<cmd::Body, std::vector<std::any>>> calls = {
      {&cmd::set_window_mode, {WindowMode::Pill}},
      {&cmd::set_click_through, {true}},
      {&cmd::hide_window, {}},
  };
  for (const auto& [body, values] : calls) {
    EXPECT_EQ(body(*f.app, args(values)), Answer(Rejection{"no main window"}));
  }
}

// The second identical call has to hide and move the window again: asking for the current mode is
// not skipped as a repeat. The saved spot comes from the store, under the key that
// save_pill_position writes.
TEST(WindowCommands, SetWindowModeReadsTheSavedSpotAndReappliesEveryTime) {
  ShellFixture f;
  ASSERT_TRUE(f.config->set("pillPosition", {{"x", 200}, {"y", 300}}).has_value());
  EXPECT_EQ(cmd::set_window_mode(*f.app, args({WindowMode::Pill})), Answer(nlohmann::json(nullptr)));
  EXPECT_EQ(cmd::set_window_mode(*f.app, args({WindowMode::Pill})), Answer(nlohmann::json(nullptr)));
  auto calls = f.window().calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "hide"), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "pos-physical 200,300"), 2);

  f.window().monitor.reset();
  EXPECT_EQ(cmd::set_window_mode(*f.app, args({WindowMode::Error})), Answer(Rejection{"no current monitor"}));
}

// Click-through is a state of its own that a mode change must not reset. Unlike apply_mode, which
// ignores a failed hide, the hide command reports it, since hiding is all it was asked to do.
TEST(WindowCommands, ClickThroughHideAndSaveReportFailures) {
  ShellFixture f;
  auto& w = f.window();
  EXPECT_EQ(cmd::set_click_through(*f.app, args({true})), Answer(nlohmann::json(nullptr)));
  EXPECT_TRUE(w.ignores_cursor);
  // Changing the mode leaves click-through alone.
  ASSERT_EQ(cmd::set_window_mode(*f.app, args({WindowMode::Settings})), Answer(nlohmann::json(nullptr)));
  EXPECT_TRUE(w.ignores_cursor);
  w.failures["ignore"] = "no input shape";
  EXPECT_EQ(cmd::set_click_through(*f.app, args({false})), Answer(Rejection{"no input shape"}));
  w.failures["hide"] = "cannot hide";
  EXPECT_EQ(cmd::hide_window(*f.app, args({})), Answer(Rejection{"cannot hide"}));

  // Negative coordinates must survive saving, because a monitor to the left of or above the main
  // one has them.
  EXPECT_EQ(cmd::save_pill_position(*f.app, args({std::int32_t(-1500), std::int32_t(-20)})),
            Answer(nlohmann::json(nullptr)));
  auto saved = f.config->get("pillPosition");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->dump(), R"({"x":-1500,"y":-20})");
}

// Names are matched with their exact case, so "Pill" is an unknown variant. A mode may also be
// written as a map whose single key is the name, as in {"error": null}; an empty map gets a
// message of its own.
TEST(WindowModeArg, ReadsTheThreeNamesAndExplainsEverythingElse) {
  struct Case {
    const char* json;
    std::optional<WindowMode> mode;
    const char* error;
  } cases[] = {
      {R"("pill")", WindowMode::Pill, ""},
      {R"("settings")", WindowMode::Settings, ""},
      {R"("error")", WindowMode::Error, ""},
      {R"({"error": null})", WindowMode::Error, ""},
      {R"("full")", std::nullopt, "unknown variant `full`, expected one of `pill`, `settings`, `error`"},
      {R"("Pill")", std::nullopt, "unknown variant `Pill`, expected one of `pill`, `settings`, `error`"},
      {R"(7)", std::nullopt, "invalid type: integer `7`, expected string or map"},
      {R"(-7)", std::nullopt, "invalid type: integer `-7`, expected string or map"},
      {R"(1.5)", std::nullopt, "invalid type: floating point `1.5`, expected string or map"},
      {R"(true)", std::nullopt, "invalid type: boolean `true`, expected string or map"},
      {R"(null)", std::nullopt, "invalid type: unit value, expected string or map"},
      {R"(["pill"])", std::nullopt, "invalid type: sequence, expected string or map"},
      {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto value = nlohmann::json::parse(c.json);
    auto read = read_window_mode_arg(&value);
    if (c.mode) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(std::any_cast<WindowMode>(*read), *c.mode);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

// The setup step applies the pill mode, which already ends with a show, and then shows the window
// again. The mode change swallows a failed show, so the error "cannot map" can only come from the
// second one.
TEST(WindowSetupStep, ShowsOnceMoreAndReportsThatShow) {
  ShellFixture f;
  ASSERT_TRUE(init_main_window(*f.app).has_value());
  EXPECT_THAT(f.window().calls(), ElementsAre("current_monitor", "focusable false", "is_visible", "hide",
                                              "size 96x96", "pos-logical 1800,960", "show", "show"));
  ShellFixture failing;
  failing.window().failures["show"] = "cannot map";
  EXPECT_EQ(init_main_window(*failing.app).error(), "cannot map");
  ShellFixture none;
  none.shell.main.reset();
  EXPECT_EQ(init_main_window(*none.app).error(), "no main window");
}

// This path makes no visibility query, no focusability change and no show, so the window is left
// hidden. The saved spot at 9000,9000 is checked against the monitor list, found to be off screen
// and replaced by the computed corner.
TEST(PlaceHiddenForPill, HidesSizesAndMovesWithoutShowing) {
  ShellFixture f;
  ASSERT_TRUE(f.config->set("pillPosition", {{"x", 9000}, {"y", 9000}}).has_value());  // off screen
  place_hidden_for_pill(*f.app);
  EXPECT_THAT(f.window().calls(),
              ElementsAre("current_monitor", "available_monitors", "hide", "size 96x96", "pos-logical 1800,960"));

  // A failed hide is ignored and sizing still goes ahead, but a failed size ends the work before
  // the move. The monitor list is not asked for here because no position is saved.
  ShellFixture size_fails;
  size_fails.window().failures["size"] = "x";
  size_fails.window().failures["hide"] = "x";
  place_hidden_for_pill(*size_fails.app);
  EXPECT_THAT(size_fails.window().calls(), ElementsAre("current_monitor", "hide", "size 96x96"));

  // Without a monitor there is no geometry to apply, so the function returns before it even hides
  // the window.
  ShellFixture no_monitor;
  no_monitor.window().monitor.reset();
  place_hidden_for_pill(*no_monitor.app);
  EXPECT_THAT(no_monitor.window().calls(), ElementsAre("current_monitor"));
}

}  // namespace
}  // namespace mirelo
