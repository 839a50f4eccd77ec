#pragma once
// The main window's modes and placement.
#include <any>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mirelo {
class App;
class ConfigStore;
namespace platform { class Window; }

enum class WindowMode { Pill, Settings, Error };

inline constexpr double PILL_MARGIN = 24;

/// Size and top-left corner of the main window for a mode, logical pixels.
struct WindowGeometry {
  double width = 0;
  double height = 0;
  double x = 0;
  double y = 0;
  bool operator==(const WindowGeometry&) const = default;
};

/// A top-left corner in physical pixels.
struct PillPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PillPosition&) const = default;
};

/// The command argument reader for `mode`: one of "pill", "settings", "error".
std::expected<std::any, std::string> read_window_mode_arg(const nlohmann::json* value);

/// The web-view window labelled "main", or null.
std::shared_ptr<platform::Window> main_window(App& app);

std::expected<WindowGeometry, std::string> mode_geometry(platform::Window& window, WindowMode mode);

/// Whether the centre of a window of the given logical size placed at the physical corner (x, y)
/// lies inside some monitor's work area.
bool position_on_screen(platform::Window& window, std::int32_t x, std::int32_t y, double width, double height);

/// The saved pill corner ("pillPosition"), or none when absent or malformed.
std::optional<PillPosition> read_pill_position(const ConfigStore* store);

/// Sizes and places the window for the mode: focusable, hide, size, position, show.
std::expected<void, std::string> apply_mode(platform::Window& window, WindowMode mode,
                                            std::optional<PillPosition> saved);

/// The main-window step of setup_app: pill mode at the saved or default spot, then shown.
std::expected<void, std::string> init_main_window(App& app);

/// accept_eula's window step: hides the main window and sizes and places it for pill mode,
/// ignoring every failure.
void place_hidden_for_pill(App& app);

}  // namespace mirelo
