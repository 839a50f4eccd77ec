/*
 * Puts an icon with a menu into the system tray and turns clicks on either into actions on the
 * app. build_tray hands the platform's tray factory a spec whose two callbacks hold the App by
 * reference, so the App has to outlive the tray. Menu clicks come back as the string ids set in
 * tray_menu_items, and handle_tray_menu_event dispatches on them. A left click, the Settings entry
 * and a second launch all end in show_settings_window.
 */
#include "tray.h"

#include <filesystem>
#include <system_error>

#include "app.h"
#include "clipboard.h"
#include "logging.h"
#include "platform/shell.h"
#include "platform/system.h"
#include "product.h"
#include "window.h"

namespace mirelo {
namespace {

constexpr std::string_view TARGET = "mirelo_lib::tray";

// The glyph: a microphone capsule on a stand, drawn as a 16-row mask ('#' opaque, '+' half).
constexpr std::array<std::string_view, TRAY_GLYPH_SIZE> GLYPH_ROWS = {
    "................",
    "......####......",
    ".....######.....",
    ".....######.....",
    ".....######.....",
    ".....######.....",
    "...+.######.+...",
    "...#.######.#...",
    "...#..####..#...",
    "...+#......#+...",
    "....+##..##+....",
    "......+##+......",
    ".......##.......",
    ".......##.......",
    ".....######.....",
    "................",
};

std::array<std::uint8_t, TRAY_GLYPH_SIZE * TRAY_GLYPH_SIZE * 4> make_glyph() {
  std::array<std::uint8_t, TRAY_GLYPH_SIZE * TRAY_GLYPH_SIZE * 4> pixels{};
  for (std::size_t row = 0; row < TRAY_GLYPH_SIZE; ++row) {
    for (std::size_t col = 0; col < TRAY_GLYPH_SIZE; ++col) {
      const char c = GLYPH_ROWS[row][col];
      // Only byte 3 of each pixel is written; the others keep their zero, which is black. The '#'
      // in row 1, column 6 goes to (1 * 16 + 6) * 4 + 3 = 91.
      pixels[(row * TRAY_GLYPH_SIZE + col) * 4 + 3] = c == '#' ? 0xff : c == '+' ? 0x80 : 0x00;
    }
  }
  return pixels;
}

// Keeps the tray icon alive for the rest of the process.
struct TrayHandle {
  std::unique_ptr<platform::Tray> tray;
};

// A menu click has no caller to return an error to, so each failure ends as a warning in the log.
void reveal_log(App& app) {
  auto dir = app.platform().shell->log_dir();
  if (!dir) {
    logging::warn(TARGET, "[tray] no log dir: {}", logging::quote(dir.error()));
    return;
  }
  std::error_code ignored;
  std::filesystem::create_directories(*dir, ignored);
  const auto file = *dir / fmt::format("{}.log", PRODUCT_NAME);
  std::error_code missing;
  (void)std::filesystem::status(file, missing);
  // An error while asking for the status counts as no file, and the folder is opened instead.
  const bool file_exists = !missing && std::filesystem::exists(file, missing);
  const auto target = file_exists ? file : *dir;

  auto* launcher = app.platform().launcher;
  if (!launcher) {
    logging::warn(TARGET, "[tray] open log dir failed: {}", "no launcher");
    return;
  }
  // The file manager may keep the opener running; its end is reported whenever it comes.
  const auto report = [](const platform::LaunchOutcome& ended) {
    if (!ended.success)
      logging::warn(TARGET, "[tray] open log dir failed: {}", logging::quote(fmt::format("{} exited with {}", ended.command_line, ended.status)));
  };
  auto started = launcher->reveal(
      target, [report](std::optional<platform::LaunchOutcome> ended) { if (ended) report(*ended); }, report);
  if (!started) logging::warn(TARGET, "[tray] open log dir failed: {}", logging::quote(started.error()));
}

}  // namespace

const std::array<std::uint8_t, TRAY_GLYPH_SIZE * TRAY_GLYPH_SIZE * 4>& tray_glyph() {
  // Built on the first call and kept until exit, so the returned reference stays valid.
  static const auto glyph = make_glyph();
  return glyph;
}

std::vector<platform::TrayMenuItem> tray_menu_items() {
  return {
      {"settings", "Settings", false},
      {"copy-last", "Copy Last Transcript", false},
      {"open-logs", "Open Log Folder", false},
      {"", "", true},
      {"quit", "Quit", false},
  };
}

// The event goes out even when there is no main window or showing it fails.
void show_settings_window(App& app) {
  if (auto window = main_window(app)) (void)window->show();
  app.emit("show-settings", nullptr);
}

// Acting on the release alone makes one click open the settings once, not again for the press.
void handle_tray_icon_event(App& app, const platform::TrayIconEvent& event) {
  if (event.kind == platform::TrayIconEvent::Kind::Click && event.button == platform::MouseButton::Left &&
      event.state == platform::MouseButtonState::Up)
    show_settings_window(app);
}

// An id without a branch here is ignored, so a new entry in tray_menu_items does nothing until it
// gets one.
void handle_tray_menu_event(App& app, std::string_view id) {
  if (id == "settings") {
    show_settings_window(app);
  } else if (id == "copy-last") {
    copy_last_transcript(app);
  } else if (id == "open-logs") {
    reveal_log(app);
  } else if (id == "quit") {
    (void)app.platform().shell->exit(0);
  }
}

void on_second_instance(App& app, const std::vector<std::string>&, const std::string&) { show_settings_window(app); }

std::expected<void, std::string> build_tray(App& app) {
  auto* factory = app.platform().tray;
  if (!factory) return std::unexpected(std::string("no tray available"));
  const auto& glyph = tray_glyph();
  platform::TraySpec spec{
      .id = std::string(TRAY_ID),
      .rgba = glyph,
      .width = TRAY_GLYPH_SIZE,
      .height = TRAY_GLYPH_SIZE,
      .icon_as_template = true,
      .tooltip = std::string(TRAY_TOOLTIP),
      .menu = tray_menu_items(),
      .menu_on_left_click = false,
      .on_icon_event = [&app](const platform::TrayIconEvent& e) { handle_tray_icon_event(app, e); },
      .on_menu_event = [&app](std::string_view id) { handle_tray_menu_event(app, id); },
  };
  auto tray = factory->create(std::move(spec));
  if (!tray) return std::unexpected(tray.error());
  // The app's state takes over the tray; left in the local variable, it would be destroyed on
  // return.
  app.manage(std::make_shared<TrayHandle>(TrayHandle{std::move(*tray)}));
  return {};
}

}  // namespace mirelo
