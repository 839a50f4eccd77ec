#pragma once
// The main window's modes and placement.
#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mirelo {
class App;
namespace platform { class Window; }

enum class WindowMode { Pill, Settings, Error };

/// The command argument reader for `mode`: one of "pill", "settings", "error".
std::expected<std::any, std::string> read_window_mode_arg(const nlohmann::json* value);

/// The web-view window labelled "main", or null.
std::shared_ptr<platform::Window> main_window(App& app);

/// accept_eula's window step: hides the main window and sizes and places it for pill mode,
/// ignoring every failure.
void place_hidden_for_pill(App& app);

}  // namespace mirelo
