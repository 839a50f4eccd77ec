#pragma once
// The tray icon, its menu, and what a second launch of the program does.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray.h"

namespace mirelo {
class App;

inline constexpr std::string_view TRAY_ID = "mirelo";
inline constexpr std::string_view TRAY_TOOLTIP = "Mirelo - Voice Dictation";
inline constexpr std::uint32_t TRAY_GLYPH_SIZE = 16;

/// 16×16 RGBA, every pixel black; the figure lives in the alpha channel.
const std::array<std::uint8_t, TRAY_GLYPH_SIZE * TRAY_GLYPH_SIZE * 4>& tray_glyph();

/// The menu entries in their order.
std::vector<platform::TrayMenuItem> tray_menu_items();

/// Shows the main window (without focusing it) and emits "show-settings".
void show_settings_window(App& app);

void handle_tray_icon_event(App& app, const platform::TrayIconEvent& event);
void handle_tray_menu_event(App& app, std::string_view id);

/// The running instance's answer to a second launch; the launch's arguments are not used.
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);

/// Builds the tray icon with its menu and handlers and keeps it for the life of the app.
std::expected<void, std::string> build_tray(App& app);

}  // namespace mirelo
