#pragma once
// The desktop shell: event loop, windows, monitors, events to the page, per-user directories.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirelo::platform {

/// A rectangle in physical pixels of the global desktop (y grows downward).
struct PhysicalRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalRect&) const = default;
};

struct Monitor {
  std::string name;
  PhysicalRect rect;       // the whole monitor
  PhysicalRect work_area;  // what panels and docks leave free
  double scale = 1.0;
  bool operator==(const Monitor&) const = default;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

template <class T = void>
using Result = std::expected<T, std::string>;

/// One top-level web-view window. Every call is carried out on the main thread by the shell.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual Result<> set_focusable(bool focusable) = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<> show() = 0;
  virtual Result<> hide() = 0;
  virtual Result<> set_size_logical(double width, double height) = 0;
  virtual Result<> set_position_logical(double x, double y) = 0;
  virtual Result<> set_position_physical(std::int32_t x, std::int32_t y) = 0;
  virtual Result<> set_ignore_cursor_events(bool ignore) = 0;
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  virtual Result<std::vector<Monitor>> available_monitors() = 0;
  virtual Result<> start_dragging() = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;
  /// Runs `fn` on the main thread (at once when already there is not guaranteed: it is queued).
  virtual void post_main(std::function<void()> fn) = 0;
  /// Asks the event loop to end; the process exits with `code`.
  virtual Result<> exit(int code) = 0;
  /// The window with this label, if the shell has one.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  /// Delivers an event to every page; failures are the caller's to ignore.
  virtual Result<> emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  /// Per-user directories of the application.
  virtual Result<std::filesystem::path> config_dir() = 0;
  virtual Result<std::filesystem::path> log_dir() = 0;
};

}  // namespace mirelo::platform
