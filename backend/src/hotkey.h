#pragma once
// The dictation hotkey: reading its text, the typing rule, registration with the start-up
// fallback chain, and the Escape shortcut that cancels a capture.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shortcuts.h"

namespace mirelo {

class App;

using ParsedHotkey = platform::Combination;

inline constexpr std::string_view DEFAULT_HOTKEY = "`";
inline constexpr std::array<std::string_view, 4> FALLBACK_HOTKEYS = {DEFAULT_HOTKEY, "F8", "F9",
                                                                     "Ctrl+Shift+Space"};
inline constexpr std::uint64_t LONG_PRESS_MS = 3000;
inline constexpr std::string_view DICTATION_KEY_SETTING = "dictationKey";
inline constexpr std::string_view TYPING_CONFLICT_RULE =
    "That combination types text or moves the cursor in every app. Add Cmd or Ctrl, or use a function key.";
inline constexpr std::string_view NO_FALLBACK_REGISTERED = "no shortcut in fallback chain could register";
/// Escape with no modifiers, held only while a capture runs.
inline constexpr ParsedHotkey CANCEL_SHORTCUT{platform::MOD_NONE, platform::Key::Escape};

/// The key name of a hotkey text (its last "+" token).
std::optional<platform::Key> parse_code(std::string_view name);
/// None when the text is not a hotkey; the text itself is never rewritten.
std::optional<ParsedHotkey> parse_hotkey(std::string_view text);
/// The rule text when the combination would swallow ordinary typing, else none.
std::optional<std::string_view> typing_conflict(std::uint8_t modifiers, platform::Key key);

struct RegisteredHotkey {
  std::string text;  // exactly as received, blanks included
  ParsedHotkey combination;
};

struct HotkeyFallback {
  std::string original;
  std::string fallback;
  bool operator==(const HotkeyFallback&) const = default;
  nlohmann::ordered_json to_json() const;
};

struct HotkeyResult {
  bool success = false;
  std::optional<std::string> hotkey;
  std::optional<std::string> error;
  nlohmann::ordered_json to_json() const;
};

/// Four slots, each behind its own lock; no path holds two of them at once.
class HotkeyState {
 public:
  using Clock = std::chrono::steady_clock;

  std::optional<RegisteredHotkey> current() const;
  void set_current(RegisteredHotkey value);
  std::optional<HotkeyFallback> fallback() const;
  void set_fallback(std::optional<HotkeyFallback> value);

  /// Keeps the earlier time when a press is already recorded.
  void record_press(Clock::time_point at);
  /// The recorded press time, leaving the slot empty.
  std::optional<Clock::time_point> take_press();

  /// Monotonic; replaceable so long holds can be tested without waiting.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

 private:
  friend void set_cancel_shortcut(App& app, bool on);
  mutable std::mutex current_mutex_;
  std::optional<RegisteredHotkey> current_;
  mutable std::mutex fallback_mutex_;
  std::optional<HotkeyFallback> fallback_;
  std::mutex pressed_mutex_;
  std::optional<Clock::time_point> pressed_at_;
  std::mutex cancel_mutex_;
  bool cancel_registered_ = false;
};

/// Registers the text's combination as the dictation hotkey, replacing the current one without a
/// gap when the combination differs. Errors: "unparseable: {}" or the shortcut service's text.
std::expected<void, std::string> register_hotkey(App& app, std::string_view text);

/// The command's logic: refuses typing combinations, registers, then saves `dictationKey`.
HotkeyResult update_hotkey(App& app, std::string_view text);

/// The rule text when the registered hotkey breaks the typing rule, else none.
std::optional<std::string_view> get_hotkey_warning(App& app);

/// Setup's hotkey step: the saved `dictationKey`, else the first of FALLBACK_HOTKEYS that the
/// system grants. Fails with "no shortcut in fallback chain could register".
std::expected<void, std::string> register_startup_hotkey(App& app);

/// The dictation hotkey's handler; `text` is the payload of "hotkey-pressed".
void on_hotkey_event(App& app, const std::string& text, platform::ShortcutState state);

/// Grabs Escape (on) or lets it go (off); a no-op when already in the wanted state. The shortcut
/// service carries the grab to the main thread when called from elsewhere, so a caller off the main
/// thread must not race one on it (the capture commands all run on the main thread).
void set_cancel_shortcut(App& app, bool on);
void on_cancel_shortcut(App& app, platform::ShortcutState state);

}  // namespace mirelo
