#pragma once
// System-wide key combinations: register one with a handler, unregister it.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace mirelo::platform {

/// Modifier bits of a combination; any union of them, including none.
enum Modifier : std::uint8_t {
  MOD_NONE = 0,
  MOD_ALT = 1 << 0,      // the Option key
  MOD_CONTROL = 1 << 1,
  MOD_SHIFT = 1 << 2,
  MOD_COMMAND = 1 << 3,  // Super / the Windows key on a PC keyboard
};

/// The keys a combination may end in, named after KeyboardEvent.code.
enum class Key : std::uint8_t {
  Backquote,
  KeyA, KeyB, KeyC, KeyD, KeyE, KeyF, KeyG, KeyH, KeyI, KeyJ, KeyK, KeyL, KeyM,
  KeyN, KeyO, KeyP, KeyQ, KeyR, KeyS, KeyT, KeyU, KeyV, KeyW, KeyX, KeyY, KeyZ,
  Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  Space, Enter, Tab, Escape, Delete, Insert, Home, End, PageUp, PageDown,
  ArrowUp, ArrowDown, ArrowLeft, ArrowRight, Pause,
};

/// The KeyboardEvent.code name of a key ("KeyA", "Digit0", "F8", "ArrowUp", ...).
inline std::string code_name(Key key) {
  const auto index = static_cast<unsigned>(key);
  if (key >= Key::KeyA && key <= Key::KeyZ) return std::string("Key") + char('A' + (index - unsigned(Key::KeyA)));
  if (key >= Key::Digit0 && key <= Key::Digit9)
    return std::string("Digit") + char('0' + (index - unsigned(Key::Digit0)));
  if (key >= Key::F1 && key <= Key::F12) return "F" + std::to_string(index - unsigned(Key::F1) + 1);
  switch (key) {
    case Key::Backquote: return "Backquote";
    case Key::Space: return "Space";
    case Key::Enter: return "Enter";
    case Key::Tab: return "Tab";
    case Key::Escape: return "Escape";
    case Key::Delete: return "Delete";
    case Key::Insert: return "Insert";
    case Key::Home: return "Home";
    case Key::End: return "End";
    case Key::PageUp: return "PageUp";
    case Key::PageDown: return "PageDown";
    case Key::ArrowUp: return "ArrowUp";
    case Key::ArrowDown: return "ArrowDown";
    case Key::ArrowLeft: return "ArrowLeft";
    case Key::ArrowRight: return "ArrowRight";
    case Key::Pause: return "Pause";
    default: return {};
  }
}

/// A modifier set and one key; the order in which modifiers were written plays no part.
struct Combination {
  std::uint8_t modifiers = MOD_NONE;
  Key key = Key::Backquote;
  bool operator==(const Combination&) const = default;
};

enum class ShortcutState { Pressed, Released };

/// Called on the main thread for every press and release of the combination.
using ShortcutHandler = std::function<void(const Combination&, ShortcutState)>;

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  /// Fails with the system's text when it refuses the combination (for example when taken).
  virtual std::expected<void, std::string> register_combination(const Combination& combination,
                                                                ShortcutHandler handler) = 0;
  virtual std::expected<void, std::string> unregister(const Combination& combination) = 0;
};

}  // namespace mirelo::platform
