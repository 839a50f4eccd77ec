/*
 * Sizes, places and shows the main window, and answers the window commands sent by the page. A
 * mode name is parsed into a WindowMode, mode_geometry turns the mode into a logical size and a
 * default corner on the current monitor, and choose_position may swap that corner for the saved
 * pill spot. Default corners are logical while saved ones are physical, so Placement carries the
 * unit along until move_to picks the matching setter. The saved spot lives in the config store
 * under "pillPosition", written by save_pill_position and read back through read_pill_position.
 */
#include "window.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "app.h"
#include "commands.h"
#include "config.h"
#include "platform/shell.h"

namespace mirelo {
namespace {

constexpr std::string_view MAIN_WINDOW_LABEL = "main";
constexpr std::string_view NO_MAIN_WINDOW = "no main window";

struct ModeSize {
  double width;
  double height;
};

// Sizes are logical pixels. The return after the switch covers a value outside the enumerators and
// falls back to the pill size.
ModeSize mode_size(WindowMode mode) {
  switch (mode) {
    case WindowMode::Pill: return {96, 96};
    case WindowMode::Settings: return {340, 840};
    case WindowMode::Error: return {340, 96};
  }
  return {96, 96};
}

// Ends the error text of mode_from_name, so a mode added there has to be added here too.
constexpr std::string_view MODE_VARIANTS = "one of `pill`, `settings`, `error`";

// The match is exact and case-sensitive: "Pill" is reported as an unknown variant.
std::expected<WindowMode, std::string> mode_from_name(const std::string& name) {
  if (name == "pill") return WindowMode::Pill;
  if (name == "settings") return WindowMode::Settings;
  if (name == "error") return WindowMode::Error;
  return std::unexpected(fmt::format("unknown variant `{}`, expected {}", name, MODE_VARIANTS));
}

// 32-bit sums that wrap instead of overflowing, and a float-to-int cast that saturates.
std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
std::int32_t saturate_i32(double value) {
  // Casting a NaN or an out-of-range double to an integer is undefined behaviour in C++, so those
  // inputs are settled before the cast is reached.
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);  // truncates toward zero
}

// A corner together with its unit: physical pixels when the flag is set, logical ones otherwise.
struct Placement {
  bool physical = false;
  double x = 0;
  double y = 0;
};

// The saved corner counts in pill mode alone, and just while the pill's centre would still land on
// a monitor. A spot saved on a display that has since been unplugged therefore gives way to the
// default corner, as does a failure to list the monitors.
Placement choose_position(platform::Window& window, WindowMode mode, const WindowGeometry& geometry,
                          std::optional<PillPosition> saved) {
  if (mode == WindowMode::Pill && saved &&
      position_on_screen(window, saved->x, saved->y, geometry.width, geometry.height)) {
    return {true, double(saved->x), double(saved->y)};
  }
  return {false, geometry.x, geometry.y};
}

// The casts back to 32 bits lose nothing, because a physical placement was filled from 32-bit
// integers and a double holds those exactly.
platform::Result<> move_to(platform::Window& window, const Placement& placement) {
  if (placement.physical)
    return window.set_position_physical(static_cast<std::int32_t>(placement.x), static_cast<std::int32_t>(placement.y));
  return window.set_position_logical(placement.x, placement.y);
}

}  // namespace

// Accepts a plain string or an object with a single key, and wraps the resulting WindowMode in the
// any, which is the type set_window_mode asks for.
std::expected<std::any, std::string> read_window_mode_arg(const nlohmann::json* value) {
  if (value->is_string()) {
    auto mode = mode_from_name(value->get<std::string>());
    if (!mode) return std::unexpected(mode.error());
    return std::any(*mode);
  }
  // An externally tagged form {"pill": null} names the variant too.
  if (value->is_object()) {
    // Tested before begin() is dereferenced, so an empty object ends here as well as one with
    // several keys.
    if (value->size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
    auto it = value->begin();
    auto mode = mode_from_name(it.key());
    if (!mode) return std::unexpected(mode.error());
    if (!it.value().is_null())
      return std::unexpected(fmt::format("invalid type: {}, expected unit variant", cmd::describe_unexpected(it.value())));
    return std::any(*mode);
  }
  return std::unexpected(fmt::format("invalid type: {}, expected string or map", cmd::describe_unexpected(*value)));
}

std::shared_ptr<platform::Window> main_window(App& app) {
  auto* shell = app.platform().shell;
  if (!shell) return nullptr;
  return shell->window(MAIN_WINDOW_LABEL);
}

// Monitor rectangles arrive in physical pixels and are divided by the scale first, so the sums
// below are all logical. With a 1920x1080 work area at the origin and scale 1, the pill lands at x
// = 1920 - 96 - 24 = 1800 and y = 1080 - 96 - 24 = 960.
std::expected<WindowGeometry, std::string> mode_geometry(platform::Window& window, WindowMode mode) {
  auto monitor = window.current_monitor();
  if (!monitor) return std::unexpected(monitor.error());
  if (!*monitor) return std::unexpected(std::string("no current monitor"));
  const auto& m = **monitor;
  const double scale = m.scale;
  const double work_left = m.work_area.x / scale;
  const double work_top = m.work_area.y / scale;
  const double work_width = m.work_area.width / scale;
  const double work_height = m.work_area.height / scale;

  const auto [width, height] = mode_size(mode);
  WindowGeometry g{width, height, 0, 0};
  // Right-aligned with a margin. On a work area narrower than the window the left edge wins, so
  // the window's left side stays visible.
  g.x = std::fmax(work_left + work_width - width - PILL_MARGIN, work_left);
  if (mode == WindowMode::Settings) {
    const double monitor_top = m.rect.y / scale;
    const double monitor_height = m.rect.height / scale;
    // Settings sits on the bottom edge of the whole monitor, not of the work area, and without a
    // margin. On a 1080-high monitor that is y = 1080 - 840 = 240; a shorter monitor pins it to
    // the top of the work area.
    g.y = std::fmax(monitor_top + monitor_height - height, work_top);
  } else {
    g.y = std::fmax(work_top + work_height - height - PILL_MARGIN, work_top);
  }
  return g;
}

bool position_on_screen(platform::Window& window, std::int32_t x, std::int32_t y, double width, double height) {
  auto monitors = window.available_monitors();
  if (!monitors) return false;
  for (const auto& m : *monitors) {
    // The logical size is scaled by the monitor under test, so the centre can differ from one
    // monitor to the next. A 96-wide pill at x = 1800 has its centre at 1848 with scale 1 and at
    // 1872 with scale 1.5.
    const std::int32_t cx = wrapping_add(x, saturate_i32(width * m.scale * 0.5));
    const std::int32_t cy = wrapping_add(y, saturate_i32(height * m.scale * 0.5));
    // Widened to 64 bits so that adding the width or height to the edge cannot overflow. Both
    // edges count as inside.
    const std::int64_t left = m.work_area.x, top = m.work_area.y;
    if (left <= cx && cx <= left + m.work_area.width && top <= cy && cy <= top + m.work_area.height) return true;
  }
  return false;
}

// Both coordinates must be present and be integers, or the position as a whole is dropped.
std::optional<PillPosition> read_pill_position(const ConfigStore* store) {
  if (!store) return std::nullopt;
  auto value = store->get("pillPosition");
  if (!value || !value->is_object()) return std::nullopt;
  auto member = [&](const char* key) -> std::optional<std::int32_t> {
    auto it = value->find(key);
    if (it == value->end()) return std::nullopt;
    // Integers wider than 32 bits keep their low 32 bits, so 4294967295 reads as -1. Unsigned
    // values beyond the signed 64-bit range are refused, and so are fractions such as 10.5.
    if (it->is_number_unsigned()) {
      auto u = it->get<std::uint64_t>();
      if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(u));
    }
    if (it->is_number_integer()) return static_cast<std::int32_t>(static_cast<std::uint32_t>(it->get<std::int64_t>()));
    return std::nullopt;
  };
  auto x = member("x");
  auto y = member("y");
  if (!x || !y) return std::nullopt;
  return PillPosition{*x, *y};
}

std::expected<void, std::string> apply_mode(platform::Window& window, WindowMode mode,
                                            std::optional<PillPosition> saved) {
  // Worked out before the window is touched, so a missing monitor leaves it as it was.
  auto geometry = mode_geometry(window, mode);
  if (!geometry) return std::unexpected(geometry.error());
  const Placement placement = choose_position(window, mode, *geometry, saved);

  (void)window.set_focusable(mode == WindowMode::Settings);
  auto visible = window.is_visible();
  // When the visibility cannot be read the window is hidden anyway, so that resizing and moving
  // happen out of sight.
  if (!visible || *visible) (void)window.hide();

  std::expected<void, std::string> result;
  // A failed resize skips the move, but the window is shown again in both cases and the first
  // error is kept for the caller.
  if (auto sized = window.set_size_logical(geometry->width, geometry->height); !sized) {
    result = std::unexpected(sized.error());
  } else if (auto moved = move_to(window, placement); !moved) {
    result = std::unexpected(moved.error());
  }
  (void)window.show();
  return result;
}

std::expected<void, std::string> init_main_window(App& app) {
  auto window = main_window(app);
  if (!window) return std::unexpected(std::string(NO_MAIN_WINDOW));
  if (auto applied = apply_mode(*window, WindowMode::Pill, read_pill_position(app.try_state<ConfigStore>().get()));
      !applied)
    return applied;
  // apply_mode ignores the outcome of its own show; this second call reports it.
  return window->show();
}

// Unlike apply_mode this ends with the window hidden. If the geometry cannot be computed it
// returns before hiding, and a failed resize leaves the window hidden but not moved.
void place_hidden_for_pill(App& app) {
  auto window = main_window(app);
  if (!window) return;
  auto geometry = mode_geometry(*window, WindowMode::Pill);
  if (!geometry) return;
  const Placement placement =
      choose_position(*window, WindowMode::Pill, *geometry, read_pill_position(app.try_state<ConfigStore>().get()));
  (void)window->hide();
  if (!window->set_size_logical(geometry->width, geometry->height)) return;
  (void)move_to(*window, placement);
}

Answer cmd::set_window_mode(App& app, const Args& args) {
  auto window = main_window(app);
  if (!window) return Rejection{std::string(NO_MAIN_WINDOW)};
  auto saved = read_pill_position(app.try_state<ConfigStore>().get());
  if (auto applied = apply_mode(*window, args.get<WindowMode>(0), saved); !applied) return Rejection{applied.error()};
  return nlohmann::json(nullptr);
}

Answer cmd::set_click_through(App& app, const Args& args) {
  auto window = main_window(app);
  if (!window) return Rejection{std::string(NO_MAIN_WINDOW)};
  if (auto r = window->set_ignore_cursor_events(args.get<bool>(0)); !r) return Rejection{r.error()};
  return nlohmann::json(nullptr);
}

Answer cmd::hide_window(App& app, const Args&) {
  auto window = main_window(app);
  if (!window) return Rejection{std::string(NO_MAIN_WINDOW)};
  if (auto r = window->hide(); !r) return Rejection{r.error()};
  return nlohmann::json(nullptr);
}

Answer cmd::save_pill_position(App& app, const Args& args) {
  // Stores the keys that read_pill_position looks up, as physical pixels, without checking whether
  // the spot is on a screen; that check is made when the position is used.
  nlohmann::json spot = {{"x", args.get<std::int32_t>(0)}, {"y", args.get<std::int32_t>(1)}};
  if (auto saved = app.state<ConfigStore>().set("pillPosition", std::move(spot)); !saved) return Rejection{saved.error()};
  return nlohmann::json(nullptr);
}

}  // namespace mirelo
