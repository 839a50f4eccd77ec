#pragma once
// Per-user directories of the application, after the XDG base directory rules.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace mirelo::linux_shell {

/// $<variable> when it is an absolute path, else $HOME/<fallback>; joined with the bundle id.
std::expected<std::filesystem::path, std::string> xdg_app_dir(const char* variable, std::string_view fallback);

std::expected<std::filesystem::path, std::string> config_home();  // $XDG_CONFIG_HOME or ~/.config
std::expected<std::filesystem::path, std::string> app_config_dir();
std::expected<std::filesystem::path, std::string> app_log_dir();
std::expected<std::filesystem::path, std::string> app_data_dir();

}  // namespace mirelo::linux_shell
