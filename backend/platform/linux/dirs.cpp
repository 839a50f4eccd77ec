/*
 * Resolves per-user directories from the environment at each call, without creating them. An XDG
 * variable takes precedence over a folder below HOME, and the application's own directories add
 * the bundle identifier.
 */
#include "platform/linux/dirs.h"

#include <cstdlib>

#include "product.h"

namespace mirelo::linux_shell {
namespace {
// An empty or relative value counts as unset: with XDG_CONFIG_HOME=conf and HOME=/home/u the
// result is /home/u/.config. HOME is checked only when needed, and it too must be absolute.
std::expected<std::filesystem::path, std::string> base(const char* variable, std::string_view fallback) {
  if (const char* value = std::getenv(variable); value && value[0] == '/') return std::filesystem::path(value);
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return std::unexpected(std::string("could not resolve the home directory"));
  return std::filesystem::path(home) / fallback;
}
}  // namespace

std::expected<std::filesystem::path, std::string> xdg_app_dir(const char* variable, std::string_view fallback) {
  auto dir = base(variable, fallback);
  if (!dir) return dir;
  return *dir / BUNDLE_IDENTIFIER;
}

std::expected<std::filesystem::path, std::string> config_home() { return base("XDG_CONFIG_HOME", ".config"); }
std::expected<std::filesystem::path, std::string> app_config_dir() { return xdg_app_dir("XDG_CONFIG_HOME", ".config"); }
std::expected<std::filesystem::path, std::string> app_log_dir() { return xdg_app_dir("XDG_STATE_HOME", ".local/state"); }
std::expected<std::filesystem::path, std::string> app_data_dir() { return xdg_app_dir("XDG_DATA_HOME", ".local/share"); }

}  // namespace mirelo::linux_shell
