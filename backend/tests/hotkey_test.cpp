/*
 * Follows a hotkey from text to event: parse_hotkey makes a Combination, typing_conflict judges
 * it, register_hotkey hands it to the shortcut service, and a press or release there comes out as
 * shell events. The fakes record requests and events in order and refuse combinations on demand.
 * HotkeyState holds the current hotkey and the fallback notice, while ConfigStore holds the saved
 * text. Start-up walks a fallback chain and takes a saved text that breaks the typing rule,
 * whereas update_hotkey refuses such a text. Time comes from a clock the tests move by hand, so
 * long holds need no waiting.
 */
#include "hotkey.h"

#include <filesystem>
#include <fstream>
#include <map>

#include <unistd.h>

#include <gtest/gtest.h>

#include "app.h"
#include "commands.h"
#include "config.h"
#include "lib.h"
#include "logging.h"
#include "platform/fake/fake_shell.h"
#include "platform/fake/fake_shortcuts.h"
#include "support/shell_fixture.h"

namespace mirelo {
namespace {

using platform::Combination;
using platform::Key;
using platform::MOD_ALT;
using platform::MOD_COMMAND;
using platform::MOD_CONTROL;
using platform::MOD_NONE;
using platform::MOD_SHIFT;
using Request = fake::FakeShortcuts::Request;
using nlohmann::json;

// For texts a test expects to be valid. It throws on one that does not parse, so a typo in a test
// stops it at once instead of being compared as an empty result.
Combination combo(std::string_view text) {
  auto parsed = parse_hotkey(text);
  if (!parsed) throw std::invalid_argument(std::string(text));
  return *parsed;
}

// ---- reading hotkey texts ----------------------------------------------------------------------

struct ParseCase {
  std::string text;
  // Empty means the text must be refused.
  std::optional<Combination> expected;
};

// The grammar is zero or more modifiers and then exactly one key, joined by plus signs and read
// without regard to case. White space is dropped around the whole text but not around a token, so
// "Ctrl+K " parses and "Ctrl + K" does not. Modifiers combine as bits, which makes their order and
// repetition irrelevant: "Ctrl+Ctrl+K" equals "Ctrl+K". Both CmdOrCtrl and CommandOrControl mean
// the command key here.
TEST(ParseHotkey, ReadsTheGrammar) {
  const std::vector<ParseCase> cases = {
      {"`", Combination{MOD_NONE, Key::Backquote}},
      {" \t`\n", Combination{MOD_NONE, Key::Backquote}},
      {"\u00a0`\u2003", Combination{MOD_NONE, Key::Backquote}},  // Unicode white space, not only ASCII
      {"\u3000F8\u2028", Combination{MOD_NONE, Key::F8}},
      {"BACKQUOTE", Combination{MOD_NONE, Key::Backquote}},
      {"backquote", Combination{MOD_NONE, Key::Backquote}},
      {"ctrl+shift+space", Combination{MOD_CONTROL | MOD_SHIFT, Key::Space}},
      {"CTRL+SHIFT+SPACE", Combination{MOD_CONTROL | MOD_SHIFT, Key::Space}},
      {"Shift+Ctrl+Space", Combination{MOD_CONTROL | MOD_SHIFT, Key::Space}},
      {"Ctrl+Ctrl+K", Combination{MOD_CONTROL, Key::KeyK}},
      {"Ctrl+K ", Combination{MOD_CONTROL, Key::KeyK}},
      {" Ctrl+K", Combination{MOD_CONTROL, Key::KeyK}},
      {"Option+Cmd+k", Combination{MOD_ALT | MOD_COMMAND, Key::KeyK}},
      {"Win+K", Combination{MOD_COMMAND, Key::KeyK}},
      {"Super+K", Combination{MOD_COMMAND, Key::KeyK}},
      {"Meta+Command+K", Combination{MOD_COMMAND, Key::KeyK}},
      {"CmdOrCtrl+K", Combination{MOD_COMMAND, Key::KeyK}},
      {"CommandOrControl+K", Combination{MOD_COMMAND, Key::KeyK}},
      {"Control+Alt+Delete", Combination{MOD_CONTROL | MOD_ALT, Key::Delete}},
      {"Esc", Combination{MOD_NONE, Key::Escape}},
      {"escape", Combination{MOD_NONE, Key::Escape}},
      {"ESCAPE", Combination{MOD_NONE, Key::Escape}},
      {"Return", Combination{MOD_NONE, Key::Enter}},
      {"Up", Combination{MOD_NONE, Key::ArrowUp}},
      {"ArrowUp", Combination{MOD_NONE, Key::ArrowUp}},
      {"arrowright", Combination{MOD_NONE, Key::ArrowRight}},
      {"Del", Combination{MOD_NONE, Key::Delete}},
      {"PageDown", Combination{MOD_NONE, Key::PageDown}},
      {"F1", Combination{MOD_NONE, Key::F1}},
      {"f12", Combination{MOD_NONE, Key::F12}},
      {"Ctrl+0", Combination{MOD_CONTROL, Key::Digit0}},
      {"Shift+`", Combination{MOD_SHIFT, Key::Backquote}},
      {"Ctrl + K", std::nullopt},  // tokens are not trimmed
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"+", std::nullopt},
      {"Ctrl+", std::nullopt},
      {"+K", std::nullopt},
      {"Ctrl++K", std::nullopt},
      {"Shift", std::nullopt},
      {"K+Ctrl", std::nullopt},
      {"F13", std::nullopt},
      {"F0", std::nullopt},
      {"F1A", std::nullopt},
      {"Numpad1", std::nullopt},
      {"PrintScreen", std::nullopt},
      {"\u00e9", std::nullopt},
      {"Ctrl+\u00e9", std::nullopt},
      {"Hyper+K", std::nullopt},
      {"Ctrl+ArrowRightX", std::nullopt},  // longer than any key name
      {"``", std::nullopt},
      {"Ctrl+Backspace", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text: [" + c.text + "]");
    auto parsed = parse_hotkey(c.text);
    // Must stop the test on a mismatch, because the comparison below dereferences both optionals.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (parsed) {
      EXPECT_EQ(*parsed, *c.expected);
    }
  }
}

TEST(ParseHotkey, EveryKeyNameOfTheSettingsPanelReadsBackToItsCode) {
  // The panel writes KeyX as "X", DigitN as "N", Backquote as the character, the rest unchanged.
  for (int i = 0; i <= static_cast<int>(Key::Pause); ++i) {
    // Walks the enumeration by number from 0 up to Pause, so it relies on the values having no
    // gaps and on Pause being the last; a key added after Pause would not be visited.
    const auto key = static_cast<Key>(i);
    std::string name = platform::code_name(key);
    // KeyK becomes "K" and Digit7 becomes "7"; other names, such as ArrowUp or F8, go through
    // unchanged.
    if (name.starts_with("Key")) name = name.substr(3);
    else if (name.starts_with("Digit")) name = name.substr(5);
    else if (name == "Backquote") name = "`";
    SCOPED_TRACE(name);
    auto parsed = parse_hotkey("Ctrl+Option+Shift+Cmd+" + name);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->key, key);
    EXPECT_EQ(parsed->modifiers, MOD_CONTROL | MOD_ALT | MOD_SHIFT | MOD_COMMAND);
  }
}

// Ctrl or Cmd makes any key in the table acceptable. With no modifier, or with only Alt and Shift,
// keys used in typing and navigation are refused while F8, F12, Insert and Pause pass. Backquote
// is the special case: it is allowed alone, as the default hotkey, but refused with Shift.
TEST(TypingConflict, OnlyUnmodifiedOrAltShiftTypingKeysAreRefused) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"`", false},         {"F8", false},        {"Shift+F8", false},       {"Insert", false},
      {"Pause", false},     {"Alt+F12", false},   {"Alt+Shift+Insert", false}, {"Ctrl+A", false},
      {"Cmd+Space", false}, {"Ctrl+Shift+Space", false}, {"Ctrl+`", false}, {"Win+Escape", false},
      {"Shift+`", true},    {"Option+A", true},   {"Shift+1", true},         {"Space", true},
      {"Escape", true},     {"Tab", true},        {"Alt+ArrowLeft", true},   {"PageDown", true},
      {"PageUp", true},     {"Home", true},       {"End", true},             {"Delete", true},
      {"Enter", true},      {"Alt+Shift+Z", true}, {"9", true},
  };
  for (const auto& [text, conflicts] : cases) {
    SCOPED_TRACE(text);
    auto parsed = combo(text);
    auto rule = typing_conflict(parsed.modifiers, parsed.key);
    EXPECT_EQ(rule.has_value(), conflicts);
    if (rule) {
      // The text is the same whichever key or modifier caused the refusal.
      EXPECT_EQ(*rule, TYPING_CONFLICT_RULE);
    }
  }
  // Pins the length in bytes, so an edit to the wording has to be repeated here.
  EXPECT_EQ(TYPING_CONFLICT_RULE.size(), 101u);
}

// ---- registration, commands and events on the fake shortcut service ---------------------------

class HotkeyTest : public ::testing::Test {
 protected:
  // Sets up the config store and the hotkey state that the commands look up in the app. The
  // state's time source is replaced by one that reads the clock member, so a hold lasts exactly as
  // long as a test says.
  HotkeyTest() {
    app.manage(std::make_shared<ConfigStore>(config_dir / "config.json"));
    app.manage(std::make_shared<HotkeyState>());
    app.state<HotkeyState>().now = [this] { return clock; };
    (void)logging::init(config_dir / "logs", "Mirelo");
  }

  /// Logged lines with the tag, from the target on ("[mirelo_lib::hotkey][WARN] [hotkey] ...").
  std::vector<std::string> logged(std::string_view tag) const {
    std::ifstream in(config_dir / "logs" / "Mirelo.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      if (line.find(tag) == std::string::npos) continue;
      // Drops whatever stands before the target on the line, so that tests can compare whole
      // entries as fixed text. A tagged line without that target is skipped.
      if (auto target = line.find("[mirelo_lib"); target != std::string::npos) out.push_back(line.substr(target));
    }
    return out;
  }
  // The directory name is the same for all tests of one process, so removing it keeps saved
  // settings and log lines from reaching the next test.
  ~HotkeyTest() override { std::filesystem::remove_all(config_dir); }

  HotkeyState& state() { return app.state<HotkeyState>(); }
  ConfigStore& config() { return app.state<ConfigStore>(); }
  // Flattens the current hotkey to its text; an empty result means that none is registered.
  std::optional<std::string> current_text() {
    auto current = state().current();
    return current ? std::optional(current->text) : std::nullopt;
  }
  // Runs a command body as the page would and returns its answer. A rejection makes std::get
  // throw, which fails the test. The conversion to plain JSON sorts the keys, so use it to compare
  // contents; tests of key order must read the ordered answer directly.
  json command(Answer (*body)(App&, const cmd::Args&), std::vector<std::any> args = {}) {
    auto answer = body(app, cmd::Args(std::move(args), nullptr));
    return json(std::get<nlohmann::ordered_json>(answer));
  }
  void advance(std::chrono::milliseconds by) { clock += by; }

  // The process id keeps test programs running at the same time out of each other's files.
  std::filesystem::path config_dir = std::filesystem::temp_directory_path() /
                                     ("mirelo-hotkey-test-" + std::to_string(::getpid()));
  fake::FakeShell shell;
  fake::FakeShortcuts shortcuts;
  // Holds pointers to the two fakes above and is declared after them, so it is destroyed first.
  App app{platform::Platform{.shell = &shell, .shortcuts = &shortcuts}, 1, 1};
  // Starts well above zero, which lets a test step the clock back without passing the epoch.
  HotkeyState::Clock::time_point clock{std::chrono::hours(5)};
};

// The new combination is taken before the old one is given up. In the other order, a refusal of
// the new one would leave the user with no hotkey.
TEST_F(HotkeyTest, ChangingTheCombinationRegistersTheNewOneBeforeDroppingTheOld) {
  ASSERT_TRUE(register_hotkey(app, "F8"));
  // Empties the request log so that the comparison below sees only the change, not the first
  // registration.
  shortcuts.clear_requests();
  ASSERT_TRUE(register_hotkey(app, "Ctrl+Shift+Space"));
  EXPECT_EQ(shortcuts.requests(), (std::vector<Request>{{Request::Register, combo("Ctrl+Shift+Space")},
                                                        {Request::Unregister, combo("F8")}}));
  EXPECT_EQ(shortcuts.registered(), std::vector{combo("Ctrl+Shift+Space")});
  EXPECT_EQ(current_text(), "Ctrl+Shift+Space");
}

// Here the order has to be reversed: both texts mean the same combination, which is still held, so
// it is released first and then registered with a handler for the new text.
TEST_F(HotkeyTest, TheSameCombinationIsReleasedAndTakenAgainUnderItsNewText) {
  ASSERT_TRUE(register_hotkey(app, "F8"));
  shortcuts.clear_requests();
  ASSERT_TRUE(register_hotkey(app, "f8"));
  EXPECT_EQ(shortcuts.requests(),
            (std::vector<Request>{{Request::Unregister, combo("F8")}, {Request::Register, combo("F8")}}));
  EXPECT_EQ(current_text(), "f8");
  // The new handler carries the new text.
  shortcuts.press(combo("F8"));
  EXPECT_EQ(shell.events().back().payload, "f8");
}

// Follows from registering first: when F8 is refused, the old backquote has not been touched and
// remains both current and registered.
TEST_F(HotkeyTest, ARefusedCombinationLeavesTheOldHotkeyWorking) {
  ASSERT_TRUE(register_hotkey(app, "`"));
  shortcuts.refuse(combo("F8"), "taken by another program");
  auto result = register_hotkey(app, "F8");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "taken by another program");
  EXPECT_EQ(current_text(), "`");
  EXPECT_EQ(shortcuts.registered(), std::vector{combo("`")});
}

// The price of releasing first: "F8 " trims to the combination already held, so it is released and
// then refused. Nothing is registered afterwards, yet the current text is still "F8" and not the
// one that failed.
TEST_F(HotkeyTest, FailedReRegistrationOfTheSameCombinationKeepsItsNameAsCurrent) {
  ASSERT_TRUE(register_hotkey(app, "F8"));
  shortcuts.refuse(combo("F8"), "gone");
  auto result = register_hotkey(app, "F8 ");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "gone");
  EXPECT_EQ(current_text(), "F8");
  EXPECT_TRUE(shortcuts.registered().empty());
}

TEST_F(HotkeyTest, AFailureToUnregisterTheOldCombinationIsIgnored) {
  ASSERT_TRUE(register_hotkey(app, "F8"));
  shortcuts.unregister_failure = "no such grab";
  ASSERT_TRUE(register_hotkey(app, "F9"));
  EXPECT_EQ(current_text(), "F9");
  // Repeats the same combination, so the failing release now comes before the registration; it
  // must not stop that order either.
  ASSERT_TRUE(register_hotkey(app, "F9"));
  EXPECT_EQ(current_text(), "F9");
}

TEST_F(HotkeyTest, UpdateHotkeyAnswersAndSavesAsTheCommandPromises) {
  using ordered = nlohmann::ordered_json;
  const auto answer_of = [](bool success, ordered hotkey, ordered error) {
    ordered out;  // keys in the order the page receives them
    out["success"] = success;
    out["hotkey"] = std::move(hotkey);
    out["error"] = std::move(error);
    return out;
  };
  struct Case {
    std::string text;
    // The error text the shortcut service gives for this combination; empty when it is granted.
    std::optional<std::string> refused_by_system;
    ordered answer;
    json saved;                     // dictationKey afterwards
    std::string current;            // current hotkey afterwards
  };
  const std::string rule(TYPING_CONFLICT_RULE);
  // The saved and current texts keep the user's spelling, spaces included. A broken typing rule is
  // answered with the rule itself, while a text that does not parse and a refusal by the system
  // share the "Could not register" wording with the reason after it.
  const std::vector<Case> cases = {
      {"F8", std::nullopt, answer_of(true, "F8", nullptr), "F8", "F8"},
      {" F8 ", std::nullopt, answer_of(true, " F8 ", nullptr), " F8 ", " F8 "},
      {"Option+A", std::nullopt, answer_of(false, nullptr, "\"Option+A\" can't be used. " + rule), "`", "`"},
      {"Ctrl + K", std::nullopt,
       answer_of(false, nullptr, "Could not register \"Ctrl + K\": unparseable: Ctrl + K"), "`", "`"},
      {"Ctrl+Shift+Space", "BadAccess",
       answer_of(false, nullptr, "Could not register \"Ctrl+Shift+Space\": BadAccess"), "`", "`"},
  };
  // Each case builds its own store on the same path and counts on it starting without a saved
  // hotkey: the third expects the backquote although the second saved " F8 ".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fake::FakeShell case_shell;
    fake::FakeShortcuts case_shortcuts;
    App case_app{platform::Platform{.shell = &case_shell, .shortcuts = &case_shortcuts}, 1, 1};
    case_app.manage(std::make_shared<ConfigStore>(config_dir / "config.json"));
    case_app.manage(std::make_shared<HotkeyState>());
    // Registers and saves the backquote first, which is why a failed update must leave the
    // backquote both saved and current.
    ASSERT_TRUE(register_startup_hotkey(case_app));
    // Comes after start-up, so the refusal affects the update alone.
    if (c.refused_by_system) case_shortcuts.refuse(combo(c.text), *c.refused_by_system);

    auto answer = std::get<ordered>(cmd::update_hotkey(case_app, cmd::Args({std::string(c.text)}, nullptr)));
    // Text comparison, so a change in the order of the keys fails too.
    EXPECT_EQ(answer.dump(), c.answer.dump());
    EXPECT_EQ(case_app.state<ConfigStore>().get(DICTATION_KEY_SETTING), c.saved);
    EXPECT_EQ(std::get<ordered>(cmd::get_current_hotkey(case_app, cmd::Args({}, nullptr))), ordered(c.current));
    EXPECT_EQ(case_shortcuts.registered(), std::vector{combo(c.current)});
  }
}

// The dumps fix the key order, and an empty hotkey is written as null instead of being left out.
TEST_F(HotkeyTest, HotkeyResultKeepsItsKeyOrder) {
  EXPECT_EQ(HotkeyResult({false, std::nullopt, "x"}).to_json().dump(),
            R"({"success":false,"hotkey":null,"error":"x"})");
  EXPECT_EQ(HotkeyFallback({"F8", "`"}).to_json().dump(), R"({"original":"F8","fallback":"`"})");
}

// One start-up run: what was saved and refused beforehand, and what must be registered, saved and
// reported afterwards.
struct StartupCase {
  std::string name;
  // JSON and not a string, so that a case can save a value of the wrong type; empty leaves the
  // setting unset.
  std::optional<json> saved;
  std::vector<std::string> refused;
  std::optional<std::string> registered;  // none: setup fails
  std::optional<json> saved_after;
  std::optional<HotkeyFallback> notice;
};

// A saved text is tried first and then the chain. If nothing usable was saved, the granted entry
// is stored and no notice is given: with blanks saved and the backquote refused, F8 is registered
// and saved. If a saved text fails, it stays in the settings and a notice names both texts, so
// saved F8 with the backquote granted still reads F8.
TEST_F(HotkeyTest, StartUpChainFallsBackInOrderAndRecordsWhatHappened) {
  const std::vector<StartupCase> cases = {
      {"no saved hotkey stores the default", std::nullopt, {}, "`", json("`"), std::nullopt},
      {"saved hotkey registers", json("Ctrl+Shift+Space"), {}, "Ctrl+Shift+Space", json("Ctrl+Shift+Space"),
       std::nullopt},
      {"saved breaking the rule still registers", json("Option+A"), {}, "Option+A", json("Option+A"),
       std::nullopt},
      {"refused saved falls back with a notice", json("F8"), {"F8"}, "`", json("F8"), HotkeyFallback{"F8", "`"}},
      {"unparseable saved falls back", json("Ctrl + K"), {}, "`", json("Ctrl + K"),
       HotkeyFallback{"Ctrl + K", "`"}},
      {"a number counts as nothing saved", json(42), {}, "`", json("`"), std::nullopt},
      {"blanks count as nothing saved", json("   "), {}, "`", json("`"), std::nullopt},
      {"Unicode blanks count as nothing saved", json("\u2003\u00a0"), {"`"}, "F8", json("F8"), std::nullopt},
      {"chain walks on to the last entry", std::nullopt, {"`", "F8", "F9"}, "Ctrl+Shift+Space",
       json("Ctrl+Shift+Space"), std::nullopt},
      {"nothing registers", json("F7"), {"F7", "`", "F8", "F9", "Ctrl+Shift+Space"}, std::nullopt, json("F7"),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeShell case_shell;
    fake::FakeShortcuts case_shortcuts;
    App case_app{platform::Platform{.shell = &case_shell, .shortcuts = &case_shortcuts}, 1, 1};
    auto store = std::make_shared<ConfigStore>(config_dir / "config.json");
    // Has to happen before start-up, which reads the setting to choose its first attempt.
    if (c.saved) (void)store->set(DICTATION_KEY_SETTING, *c.saved);
    case_app.manage(store);
    case_app.manage(std::make_shared<HotkeyState>());
    for (const auto& text : c.refused) case_shortcuts.refuse(combo(text), "refused");

    auto result = register_startup_hotkey(case_app);
    auto& hotkeys = case_app.state<HotkeyState>();
    // Asked in every case, including failed start-ups, where it must answer null as well.
    auto fallback_answer = std::get<nlohmann::ordered_json>(cmd::get_hotkey_fallback(case_app, cmd::Args({}, nullptr)));
    if (!c.registered) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "no shortcut in fallback chain could register");
      EXPECT_FALSE(hotkeys.current());
    } else {
      ASSERT_TRUE(result) << result.error();
      ASSERT_TRUE(hotkeys.current());
      EXPECT_EQ(hotkeys.current()->text, *c.registered);
      EXPECT_EQ(case_shortcuts.registered(), std::vector{combo(*c.registered)});
    }
    // Also checked when setup failed: with F7 and the whole chain refused, the setting is still
    // F7.
    EXPECT_EQ(store->get(DICTATION_KEY_SETTING), c.saved_after);
    EXPECT_EQ(hotkeys.fallback(), c.notice);
    if (c.notice) {
      EXPECT_EQ(fallback_answer, c.notice->to_json());
      // The notice goes out once as an event and also stays readable through the command, with the
      // same contents in both.
      EXPECT_EQ(case_shell.event_names(), std::vector<std::string>{"hotkey-fallback"});
      EXPECT_EQ(case_shell.events()[0].payload, c.notice->to_json());
    } else {
      EXPECT_EQ(fallback_answer, nullptr);
      EXPECT_TRUE(case_shell.events().empty());
    }
  }
}

TEST_F(HotkeyTest, SavedHotkeyEqualToTheGrantedEntryGivesNoNotice) {
  // The saved text fails on its own try but the same entry of the chain is then granted (a
  // transient refusal); no notice is due because nothing differs.
  (void)config().set(DICTATION_KEY_SETTING, "`");
  int attempts = 0;
  // Fails the first registration and passes later ones to the normal fake. The counter is reached
  // through a pointer because a local class cannot use the enclosing function's variables; it has
  // to be set before the first registration.
  struct FlakyOnce : fake::FakeShortcuts {
    int* attempts;
    std::expected<void, std::string> register_combination(const Combination& c,
                                                          platform::ShortcutHandler h) override {
      // The count goes up on the failing call too. Attempt 0 is the saved backquote and gets
      // "busy"; attempt 1 is the same backquote as first entry of the chain and succeeds.
      if ((*attempts)++ == 0) return std::unexpected(std::string("busy"));
      return fake::FakeShortcuts::register_combination(c, std::move(h));
    }
  } flaky;
  flaky.attempts = &attempts;
  App flaky_app{platform::Platform{.shell = &shell, .shortcuts = &flaky}, 1, 1};
  // Shares the fixture's store, so this app sees the backquote saved above.
  flaky_app.manage(app.try_state<ConfigStore>());
  flaky_app.manage(std::make_shared<HotkeyState>());
  ASSERT_TRUE(register_startup_hotkey(flaky_app));
  EXPECT_EQ(flaky_app.state<HotkeyState>().current()->text, "`");
  EXPECT_FALSE(flaky_app.state<HotkeyState>().fallback());
  EXPECT_TRUE(shell.events().empty());
}

TEST_F(HotkeyTest, ClearingTheFallbackNoticeIsTheOnlyWayItGoes) {
  (void)config().set(DICTATION_KEY_SETTING, "F8");
  shortcuts.refuse(combo("F8"), "taken");
  ASSERT_TRUE(register_startup_hotkey(app));
  // The refusal's own text is not logged; the registration that followed is.
  EXPECT_EQ(logged("[hotkey]"),
            (std::vector<std::string>{"[mirelo_lib::hotkey][WARN] [hotkey] saved hotkey F8 failed to register, falling back",
                                      "[mirelo_lib::hotkey][INFO] [hotkey] registered: `"}));
  // The key order written here is irrelevant, since the helper returns plain JSON with sorted
  // keys.
  const json notice = {{"fallback", "`"}, {"original", "F8"}};
  EXPECT_EQ(command(cmd::get_hotkey_fallback), notice);
  EXPECT_EQ(command(cmd::get_hotkey_fallback), notice);  // reading does not clear it
  // Lifts the refusal so that the update succeeds. Even then the notice stays until it is cleared
  // by its own command.
  shortcuts.allow(combo("F8"));
  EXPECT_EQ(command(cmd::update_hotkey, {std::string("F8")})["success"], true);
  EXPECT_EQ(command(cmd::get_hotkey_fallback), notice);
  EXPECT_EQ(command(cmd::clear_hotkey_fallback), json(nullptr));
  EXPECT_EQ(command(cmd::get_hotkey_fallback), json(nullptr));
}

// Start-up registers a saved "Option+A" although update_hotkey would refuse it, and the warning is
// how the page learns of that. It is null while no hotkey is registered and again once F8 replaces
// the offender.
TEST_F(HotkeyTest, WarningFollowsTheRegisteredHotkey) {
  EXPECT_EQ(command(cmd::get_hotkey_warning), json(nullptr));
  (void)config().set(DICTATION_KEY_SETTING, "Option+A");
  ASSERT_TRUE(register_startup_hotkey(app));
  EXPECT_EQ(command(cmd::get_hotkey_warning), json(TYPING_CONFLICT_RULE));
  ASSERT_EQ(command(cmd::update_hotkey, {std::string("F8")})["success"], true);
  EXPECT_EQ(command(cmd::get_hotkey_warning), json(nullptr));
}

TEST_F(HotkeyTest, PressesEmitTheRegisteredTextAndLongHoldsAreReportedPastTheLimit) {
  ASSERT_TRUE(register_hotkey(app, " F8"));
  struct Hold {
    std::chrono::milliseconds held;
    // The duration expected in the long-press event, in milliseconds; empty when no such event is
    // due.
    std::optional<std::uint64_t> long_press;
  };
  // The limit itself does not count: 3000 ms is silent and 3001 ms is reported, with the full time
  // held and not just the excess.
  for (const auto& [held, long_press] : std::vector<Hold>{{std::chrono::milliseconds(120), std::nullopt},
                                                         {std::chrono::milliseconds(3000), std::nullopt},
                                                         {std::chrono::milliseconds(3001), 3001},
                                                         {std::chrono::milliseconds(45000), 45000}}) {
    SCOPED_TRACE(held.count());
    shell.clear_events();
    ASSERT_TRUE(shortcuts.press(combo("F8")));
    advance(held);
    ASSERT_TRUE(shortcuts.release(combo("F8")));
    auto events = shell.events();
    // Checked before the events are indexed; a short hold yields the press alone.
    ASSERT_EQ(events.size(), long_press ? 2u : 1u);
    EXPECT_EQ(events[0].name, "hotkey-pressed");
    // The leading space survives, because the event carries the text as registered and not a
    // cleaned-up form.
    EXPECT_EQ(events[0].payload, " F8");
    if (long_press) {
      EXPECT_EQ(events[1].name, "hotkey-long-press");
      EXPECT_EQ(events[1].payload, *long_press);
    }
  }
}

// A press asks whether the window is visible and shows it only on a clear no. If the question
// itself fails, show is not tried. The press event is sent in all these cases, so trouble with the
// window cannot cost the user a recording.
TEST_F(HotkeyTest, APressShowsTheHiddenWindowAndWindowFailuresNeverStopTheEvent) {
  ASSERT_TRUE(register_hotkey(app, "F8"));
  struct Case {
    std::string name;
    bool visible;
    // Maps the name of a window call to the error it should return.
    std::map<std::string, std::string> failures;
    std::vector<std::string> window_calls;
  };
  const std::vector<Case> cases = {
      {"hidden window is shown", false, {}, {"is_visible", "show"}},
      {"visible window is left alone", true, {}, {"is_visible"}},
      {"visibility unknown", false, {{"is_visible", "gone"}}, {"is_visible"}},
      {"show fails", false, {{"show", "refused"}}, {"is_visible", "show"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell.clear_events();
    // Calls add up over presses, so each case starts with an empty list.
    shell.main->clear_calls();
    shell.main->visible = c.visible;
    shell.main->failures = c.failures;
    shortcuts.press(combo("F8"));
    // The clock has not moved since the press, so this release adds no long-press event.
    shortcuts.release(combo("F8"));
    EXPECT_EQ(shell.main->calls(), c.window_calls);
    EXPECT_EQ(shell.event_names(), std::vector<std::string>{"hotkey-pressed"});
  }
  shell.main.reset();  // no main window at all
  shell.clear_events();
  shortcuts.press(combo("F8"));
  EXPECT_EQ(shell.event_names(), std::vector<std::string>{"hotkey-pressed"});
}

TEST_F(HotkeyTest, RepeatedPressesKeepTheFirstTimeAndAStrayReleaseIsSilent) {
  ASSERT_TRUE(register_hotkey(app, "F8"));
  // A release without an earlier press has no start time to measure from.
  shortcuts.release(combo("F8"));
  EXPECT_TRUE(shell.events().empty());

  shortcuts.press(combo("F8"));
  advance(std::chrono::milliseconds(2000));
  shortcuts.press(combo("F8"));  // auto-repeat
  advance(std::chrono::milliseconds(1500));
  shortcuts.release(combo("F8"));
  EXPECT_EQ(shell.event_names(),
            (std::vector<std::string>{"hotkey-pressed", "hotkey-pressed", "hotkey-long-press"}));
  // Measured from the first press: 2000 + 1500 = 3500. Had the repeat restarted the count, 1500
  // would be under the limit and no event would follow.
  EXPECT_EQ(shell.events().back().payload, 3500);

  // A clock that went backwards counts as no hold at all.
  shell.clear_events();
  shortcuts.press(combo("F8"));
  clock -= std::chrono::milliseconds(10);
  shortcuts.release(combo("F8"));
  EXPECT_EQ(shell.event_names(), std::vector<std::string>{"hotkey-pressed"});
}

// The cancel shortcut is a switch whose state is remembered, so asking for the state it already
// has sends no request. Switching it off before it was ever on is therefore silent as well.
TEST_F(HotkeyTest, EscapeIsGrabbedOnceWhileCapturingAndCancelsTheRecording) {
  const Combination escape{MOD_NONE, Key::Escape};
  set_cancel_shortcut(app, false);
  EXPECT_TRUE(shortcuts.requests().empty());

  set_cancel_shortcut(app, true);
  set_cancel_shortcut(app, true);
  EXPECT_EQ(shortcuts.requests(), (std::vector<Request>{{Request::Register, escape}}));
  shortcuts.press(escape);
  shortcuts.release(escape);
  // Only the press counts; the release of Escape adds nothing.
  ASSERT_EQ(shell.event_names(), std::vector<std::string>{"cancel-recording"});
  EXPECT_EQ(shell.events()[0].payload, json(nullptr));

  set_cancel_shortcut(app, false);
  set_cancel_shortcut(app, false);
  EXPECT_EQ(shortcuts.requests(),
            (std::vector<Request>{{Request::Register, escape}, {Request::Unregister, escape}}));
  EXPECT_FALSE(shortcuts.is_registered(escape));

  // A refusal leaves it off, so the next capture tries again.
  shortcuts.clear_requests();
  shortcuts.refuse(escape, "taken");
  set_cancel_shortcut(app, true);
  EXPECT_EQ(logged("[hotkey]"),
            std::vector<std::string>{"[mirelo_lib::hotkey][WARN] [hotkey] cancel shortcut register failed: taken"});
  shortcuts.allow(escape);
  set_cancel_shortcut(app, true);
  // Two register requests and no unregister between them show that the refused attempt was not
  // remembered as on; otherwise the second call would have been skipped.
  EXPECT_EQ(shortcuts.requests(),
            (std::vector<Request>{{Request::Register, escape}, {Request::Register, escape}}));
  EXPECT_TRUE(shortcuts.is_registered(escape));
}

// Each half has its own block, so the first fixture is gone before the second is built. A fully
// refused chain ends setup with an error instead of starting the program without a hotkey.
TEST(SetupHotkeyStep, RegistersTheDefaultOrStopsSetupBeforeTheWindow) {
  {
    testing::ShellFixture f(false);
    ASSERT_TRUE(setup_app(*f.app));
    EXPECT_EQ(f.shortcuts.registered(), std::vector{combo("`")});
    // Nothing was saved, so start-up also writes the granted default to the settings.
    EXPECT_EQ(f.app->state<ConfigStore>().get(DICTATION_KEY_SETTING), json("`"));
  }
  {
    testing::ShellFixture f(false);
    // Every entry has to be refused, since a single granted one would let setup continue.
    for (auto text : FALLBACK_HOTKEYS) f.shortcuts.refuse(combo(text), "taken");
    auto setup = setup_app(*f.app);
    ASSERT_FALSE(setup);
    EXPECT_EQ(setup.error(), "no shortcut in fallback chain could register");
    EXPECT_EQ(f.tray.live, 0);  // later steps never ran
  }
}

}  // namespace
}  // namespace mirelo
