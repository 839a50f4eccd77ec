/*
 * Turns hotkey text into a key combination, registers it with the platform's shortcut service and
 * translates presses and releases into events for the frontend. Text is parsed first, then
 * registered, and only a successful registration updates the shared HotkeyState. At start-up a
 * saved hotkey is tried before the fallback list, and a replacement is both kept in the state and
 * announced. A press stores its time and the release takes it out again to measure the hold. The
 * cancel shortcut is a separate registration with its own flag and lock.
 */
#include "hotkey.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "app.h"
#include "commands.h"
#include "config.h"
#include "logging.h"
#include "platform/shell.h"
#include "window.h"
#include "timing_marks.h"

namespace mirelo {

namespace {

constexpr std::string_view LOG_TARGET = "mirelo_lib::hotkey";
using platform::Key;

// Trims whole Unicode code points, so a no-break space (two bytes in UTF-8) goes as one unit. The
// result is a view into the caller's text and must not outlive it.
std::string_view trim_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    // A negative code point marks malformed UTF-8. Trimming stops there and leaves those bytes in
    // place, so the later parse refuses them.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    // The backward scan is bounded by begin, so text made of blanks alone ends as an empty view
    // and the two ends never cross.
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// Changes A to Z only, independent of the locale; bytes of other characters pass through as they
// are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The token is compared without trimming, so the "Ctrl " in "Ctrl + A" is no modifier and the
// whole hotkey is refused.
std::optional<std::uint8_t> parse_modifier(std::string_view token) {
  const std::string word = ascii_lower(token);
  if (word == "alt" || word == "option") return platform::MOD_ALT;
  if (word == "ctrl" || word == "control") return platform::MOD_CONTROL;
  if (word == "shift") return platform::MOD_SHIFT;
  // "cmdorctrl" means Command here: this layer maps Command to the Super key on every platform.
  if (word == "cmd" || word == "command" || word == "meta" || word == "super" || word == "win" ||
      word == "cmdorctrl" || word == "commandorcontrol")
    return platform::MOD_COMMAND;
  return std::nullopt;
}

// Relies on the letters, the digits and F1 to F12 each being consecutive in Key; reordering that
// enumeration would map names to wrong keys.
Key offset(Key first, int by) { return static_cast<Key>(static_cast<int>(first) + by); }

platform::GlobalShortcuts* shortcuts_of(App& app) { return app.platform().shortcuts; }

// A platform without a shortcut service gives an ordinary error here, so callers need no null
// check of their own.
std::expected<void, std::string> service_register(App& app, const ParsedHotkey& combination,
                                                  platform::ShortcutHandler handler) {
  auto* service = shortcuts_of(app);
  if (!service) return std::unexpected(std::string("global shortcuts are not available"));
  return service->register_combination(combination, std::move(handler));
}

void service_unregister(App& app, const ParsedHotkey& combination) {
  // The result is dropped on purpose: callers carry on in the same way whether or not the release
  // worked.
  if (auto* service = shortcuts_of(app)) (void)service->unregister(combination);
}

}  // namespace

std::optional<Key> parse_code(std::string_view name) {
  // The longest name in the table, ARROWRIGHT, has 10 letters, so longer input can be refused
  // before it is copied.
  if (name.empty() || name.size() > 10) return std::nullopt;
  const std::string upper = ascii_upper(name);
  if (upper.size() == 1) {
    const char c = upper[0];
    if (c >= 'A' && c <= 'Z') return offset(Key::KeyA, c - 'A');
    if (c >= '0' && c <= '9') return offset(Key::Digit0, c - '0');
    if (c == '`') return Key::Backquote;
    return std::nullopt;
  }
  // "F12" gives 1, then 1 * 10 + 2 = 12, and so the key 11 places after F1. "F13" is refused by
  // the range check, and "F0" or "F01" fail on the first digit and match nothing in the table.
  if (upper[0] == 'F' && upper.size() <= 3 && upper[1] >= '1' && upper[1] <= '9') {
    int number = upper[1] - '0';
    if (upper.size() == 3) {
      if (upper[2] < '0' || upper[2] > '9') return std::nullopt;
      number = number * 10 + (upper[2] - '0');
    }
    if (number >= 1 && number <= 12) return offset(Key::F1, number - 1);
    return std::nullopt;
  }
  static constexpr std::pair<std::string_view, Key> names[] = {
      {"BACKQUOTE", Key::Backquote}, {"SPACE", Key::Space},       {"ENTER", Key::Enter},
      {"RETURN", Key::Enter},        {"TAB", Key::Tab},           {"ESC", Key::Escape},
      {"ESCAPE", Key::Escape},       {"DEL", Key::Delete},        {"DELETE", Key::Delete},
      {"INSERT", Key::Insert},       {"HOME", Key::Home},         {"END", Key::End},
      {"PAGEUP", Key::PageUp},       {"PAGEDOWN", Key::PageDown}, {"UP", Key::ArrowUp},
      {"ARROWUP", Key::ArrowUp},     {"DOWN", Key::ArrowDown},    {"ARROWDOWN", Key::ArrowDown},
      {"LEFT", Key::ArrowLeft},      {"ARROWLEFT", Key::ArrowLeft}, {"RIGHT", Key::ArrowRight},
      {"ARROWRIGHT", Key::ArrowRight}, {"PAUSE", Key::Pause},
  };
  for (const auto& [word, key] : names)
    if (upper == word) return key;
  return std::nullopt;
}

// Everything before the last "+" must be modifiers and the rest is the key: "Ctrl+Shift+Space"
// collects two modifiers and leaves "Space". Blanks are allowed only around the whole text.
std::optional<ParsedHotkey> parse_hotkey(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed == "`") return ParsedHotkey{platform::MOD_NONE, Key::Backquote};
  if (trimmed.empty()) return std::nullopt;

  ParsedHotkey result;
  std::string_view rest = trimmed;
  for (auto plus = rest.find('+'); plus != std::string_view::npos; plus = rest.find('+')) {
    auto modifier = parse_modifier(rest.substr(0, plus));
    if (!modifier) return std::nullopt;
    // Combining with OR makes order and repetition irrelevant: "Shift+Ctrl+A" equals
    // "Ctrl+Shift+A", and a doubled modifier changes nothing.
    result.modifiers |= *modifier;
    rest.remove_prefix(plus + 1);
  }
  // "Ctrl+" leaves an empty rest here, which parse_code refuses, so modifiers alone are not a
  // hotkey.
  auto key = parse_code(rest);
  if (!key) return std::nullopt;
  result.key = *key;
  return result;
}

std::optional<std::string_view> typing_conflict(std::uint8_t modifiers, Key key) {
  // Control or Command lifts the rule for any key. Shift and Alt do not, since with them a key can
  // still type a character or extend a selection.
  if (modifiers & (platform::MOD_CONTROL | platform::MOD_COMMAND)) return std::nullopt;
  // The bare backquote is exempt because it is the default hotkey; Shift with backquote still
  // falls under the rule below.
  if (modifiers == platform::MOD_NONE && key == Key::Backquote) return std::nullopt;
  const std::string name = platform::code_name(key);
  if (name.starts_with("Key") || name.starts_with("Digit") || name.starts_with("Arrow")) return TYPING_CONFLICT_RULE;
  switch (key) {
    case Key::Enter: case Key::Space: case Key::Tab: case Key::Delete: case Key::End: case Key::Home:
    case Key::PageDown: case Key::PageUp: case Key::Escape: case Key::Backquote:
      return TYPING_CONFLICT_RULE;
    // Function keys, Insert and Pause end up here and may be used without a modifier.
    default:
      return std::nullopt;
  }
}

nlohmann::ordered_json HotkeyFallback::to_json() const {
  nlohmann::ordered_json out;
  out["original"] = original;
  out["fallback"] = fallback;
  return out;
}

nlohmann::ordered_json HotkeyResult::to_json() const {
  nlohmann::ordered_json out;
  out["success"] = success;
  // Absent values are written as null, so the keys are present in both the success and the failure
  // answer.
  out["hotkey"] = hotkey ? nlohmann::ordered_json(*hotkey) : nlohmann::ordered_json(nullptr);
  out["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
  return out;
}

// Returns a copy made under the lock, so the caller can use it while another thread replaces the
// hotkey.
std::optional<RegisteredHotkey> HotkeyState::current() const {
  std::lock_guard lock(current_mutex_);
  return current_;
}

void HotkeyState::set_current(RegisteredHotkey value) {
  std::lock_guard lock(current_mutex_);
  current_ = std::move(value);
}

std::optional<HotkeyFallback> HotkeyState::fallback() const {
  std::lock_guard lock(fallback_mutex_);
  return fallback_;
}

void HotkeyState::set_fallback(std::optional<HotkeyFallback> value) {
  std::lock_guard lock(fallback_mutex_);
  fallback_ = std::move(value);
}

void HotkeyState::record_press(Clock::time_point at) {
  std::lock_guard lock(pressed_mutex_);
  // A held key may report further presses; keeping the first time measures the hold from its real
  // start.
  if (!pressed_at_) pressed_at_ = at;
}

std::optional<HotkeyState::Clock::time_point> HotkeyState::take_press() {
  std::lock_guard lock(pressed_mutex_);
  // Reading and emptying happen under one lock, so a press time serves a single release.
  return std::exchange(pressed_at_, std::nullopt);
}

std::expected<void, std::string> register_hotkey(App& app, std::string_view text) {
  auto parsed = parse_hotkey(text);
  if (!parsed) return std::unexpected("unparseable: " + std::string(text));

  auto& state = app.state<HotkeyState>();
  const auto previous = state.current();
  // The handler owns a copy of the text because the view may be gone when the key is pressed. It
  // holds app by reference, so app must outlive the registration.
  platform::ShortcutHandler handler = [&app, payload = std::string(text)](const platform::Combination&,
                                                                         platform::ShortcutState pressed) {
    on_hotkey_event(app, payload, pressed);
  };

  // Different texts can mean the same combination, such as "ctrl+a" and "Control+A". It is
  // registered again so that the handler reports the new text.
  if (previous && previous->combination == *parsed) {
    service_unregister(app, *parsed);
    if (auto registered = service_register(app, *parsed, std::move(handler)); !registered) return registered;
  } else {
    // The new combination goes in before the old one goes out, so there is never a moment
    // without a working hotkey.
    if (auto registered = service_register(app, *parsed, std::move(handler)); !registered) return registered;
    if (previous) service_unregister(app, previous->combination);
  }

  // Reached only after the service agreed. A refused new combination returns above and leaves the
  // old hotkey registered and current.
  state.set_current(RegisteredHotkey{std::string(text), *parsed});
  logging::info(LOG_TARGET, "[hotkey] registered: {}", logging::quote(text));
  return {};
}

HotkeyResult update_hotkey(App& app, std::string_view text) {
  // Text that does not parse skips the typing rule and fails in register_hotkey, so the user sees
  // its "unparseable" message inside the "Could not register" text.
  if (auto parsed = parse_hotkey(text)) {
    if (auto rule = typing_conflict(parsed->modifiers, parsed->key))
      return {false, std::nullopt, fmt::format("\"{}\" can't be used. {}", text, *rule)};
  }
  if (auto registered = register_hotkey(app, text); !registered)
    return {false, std::nullopt, fmt::format("Could not register \"{}\": {}", text, registered.error())};
  // A failed save leaves the new hotkey working for this run; nothing to tell the user.
  (void)app.state<ConfigStore>().set(DICTATION_KEY_SETTING, std::string(text));
  return {true, std::string(text), std::nullopt};
}

std::optional<std::string_view> get_hotkey_warning(App& app) {
  auto state = app.try_state<HotkeyState>();
  if (!state) return std::nullopt;
  const auto current = state->current();
  if (!current) return std::nullopt;
  // A warning is possible because the start-up path registers a saved hotkey without applying the
  // typing rule, which update_hotkey does enforce.
  return typing_conflict(current->combination.modifiers, current->combination.key);
}

std::expected<void, std::string> register_startup_hotkey(App& app) {
  auto& config = app.state<ConfigStore>();
  std::optional<std::string> saved;
  if (auto value = config.get(DICTATION_KEY_SETTING); value && value->is_string()) {
    auto text = value->get<std::string>();
    // A blank setting counts as none. Other text is kept untrimmed, because it is compared and
    // reported exactly as saved.
    if (!trim_white_space(text).empty()) saved = std::move(text);
  }

  if (saved) {
    if (register_hotkey(app, *saved)) return {};
    logging::warn(LOG_TARGET, "[hotkey] saved hotkey {} failed to register, falling back", logging::quote(*saved));
  }

  std::optional<std::string_view> granted;
  // The order is the preference: the backquote first, then F8, F9 and Ctrl+Shift+Space, stopping
  // at the first one granted.
  for (auto entry : FALLBACK_HOTKEYS) {
    if (register_hotkey(app, entry)) {
      granted = entry;
      break;
    }
  }
  if (!granted) return std::unexpected(std::string(NO_FALLBACK_REGISTERED));

  if (!saved) {
    (void)config.set(DICTATION_KEY_SETTING, std::string(*granted));
  } else if (*saved != *granted) {
    // The saved setting stays unchanged, so the next start tries the user's own choice again. The
    // notice is stored as well as emitted, so a frontend that was not yet listening can still ask
    // for it.
    HotkeyFallback notice{*saved, std::string(*granted)};
    app.state<HotkeyState>().set_fallback(notice);
    app.emit("hotkey-fallback", notice.to_json());
  }
  return {};
}

void on_hotkey_event(App& app, const std::string& text, platform::ShortcutState pressed) {
  auto state = app.try_state<HotkeyState>();
  if (!state) return;
  if (pressed == platform::ShortcutState::Pressed) {
    timing::mark("program: hotkey pressed");
    // The time is taken before the window and the event are dealt with, so their cost does not
    // shorten the measured hold.
    state->record_press(state->now());
    if (auto window = main_window(app)) {
      // The window is shown only when it is known to be hidden; a failed visibility query leaves
      // it alone.
      if (auto visible = window->is_visible(); visible && !*visible) (void)window->show();
    }
    app.emit("hotkey-pressed", text);
    return;
  }

  const auto pressed_at = state->take_press();
  // A release without a recorded press has no start time and is ignored.
  if (!pressed_at) return;
  const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(state->now() - *pressed_at).count();
  const std::uint64_t held_ms = held < 0 ? 0 : static_cast<std::uint64_t>(held);
  // The hold is judged on release and in whole milliseconds: 3000 emits nothing, 3001 does. A
  // negative span was set to 0 above, since the clock is replaceable.
  if (held_ms > LONG_PRESS_MS) app.emit("hotkey-long-press", held_ms);
}

void set_cancel_shortcut(App& app, bool on) {
  auto state = app.try_state<HotkeyState>();
  if (!state) return;
  // The lock stays held across the service call, so two callers cannot both find the flag unset
  // and register twice.
  std::lock_guard lock(state->cancel_mutex_);
  if (state->cancel_registered_ == on) return;
  if (on) {
    auto registered = service_register(app, CANCEL_SHORTCUT,
                                       [&app](const platform::Combination&, platform::ShortcutState pressed) {
                                         on_cancel_shortcut(app, pressed);
                                       });
    // The flag stays false after a failure, so the next call with on set tries again.
    if (!registered) {
      logging::warn(LOG_TARGET, "[hotkey] cancel shortcut register failed: {}", logging::quote(registered.error()));
      return;
    }
    state->cancel_registered_ = true;
  } else {
    service_unregister(app, CANCEL_SHORTCUT);
    state->cancel_registered_ = false;
  }
}

void on_cancel_shortcut(App& app, platform::ShortcutState pressed) {
  // Only the press counts; reacting to the release too would send the cancel event twice for one
  // keystroke.
  if (pressed == platform::ShortcutState::Pressed) app.emit("cancel-recording", nullptr);
}

Answer cmd::update_hotkey(App& app, const Args& args) {
  // The qualifier selects the free function that holds the logic rather than this command of the
  // same name.
  return mirelo::update_hotkey(app, args.get<std::string>(0)).to_json();
}

Answer cmd::get_current_hotkey(App& app, const Args&) {
  auto current = app.state<HotkeyState>().current();
  return current ? nlohmann::ordered_json(current->text) : nlohmann::ordered_json(nullptr);
}

Answer cmd::get_hotkey_warning(App& app, const Args&) {
  auto warning = mirelo::get_hotkey_warning(app);
  return warning ? nlohmann::ordered_json(*warning) : nlohmann::ordered_json(nullptr);
}

Answer cmd::get_hotkey_fallback(App& app, const Args&) {
  auto notice = app.state<HotkeyState>().fallback();
  return notice ? notice->to_json() : nlohmann::ordered_json(nullptr);
}

Answer cmd::clear_hotkey_fallback(App& app, const Args&) {
  // Forgets the notice alone; the registered hotkey and the saved setting are untouched.
  app.state<HotkeyState>().set_fallback(std::nullopt);
  return nlohmann::ordered_json(nullptr);
}

}  // namespace mirelo
