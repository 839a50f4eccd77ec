#pragma once
// The system tray icon with its menu.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirelo::platform {

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

/// A mouse event on the tray icon.
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  MouseButtonState state = MouseButtonState::Up;
};

/// One menu entry; an entry with `separator` set has neither id nor text.
struct TrayMenuItem {
  std::string id;
  std::string text;
  bool separator = false;
  bool operator==(const TrayMenuItem&) const = default;
};

struct TraySpec {
  std::string id;
  std::span<const std::uint8_t> rgba;  // width × height × 4 bytes
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool icon_as_template = false;  // drawn from the alpha channel alone
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
  std::function<void(const TrayIconEvent&)> on_icon_event;  // called on the main thread
  std::function<void(std::string_view id)> on_menu_event;   // called on the main thread
};

/// A live tray icon; dropping it removes the icon.
class Tray {
 public:
  virtual ~Tray() = default;
};

class TrayFactory {
 public:
  virtual ~TrayFactory() = default;
  virtual std::expected<std::unique_ptr<Tray>, std::string> create(TraySpec spec) = 0;
};

}  // namespace mirelo::platform
