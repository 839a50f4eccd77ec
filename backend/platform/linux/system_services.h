#pragma once
// Single instance over a Unix socket, start at login through an XDG autostart entry, and
// xdg-open as the opener of pages and folders.
#include <filesystem>
#include <optional>

#include "platform/system.h"

namespace mirelo::linux_shell {

class UnixSingleInstance : public platform::SingleInstance {
 public:
  /// `dir`: where the socket lives; default $XDG_RUNTIME_DIR, else the config directory.
  explicit UnixSingleInstance(std::optional<std::filesystem::path> dir = std::nullopt) : dir_(std::move(dir)) {}
  ~UnixSingleInstance() override;
  std::expected<bool, std::string> acquire(std::string_view id, const std::vector<std::string>& args,
                                           const std::string& cwd, platform::SecondInstanceHandler handler) override;

 private:
  std::optional<std::filesystem::path> dir_;
  std::filesystem::path socket_path_;
  int listen_fd_ = -1;
  unsigned watch_ = 0;
  platform::SecondInstanceHandler handler_;
  static int on_incoming(int fd, unsigned condition, void* self);
};

class XdgAutoStart : public platform::AutoStart {
 public:
  /// `entry`: the desktop file; default <config home>/autostart/<bundle id>.desktop.
  explicit XdgAutoStart(std::optional<std::filesystem::path> entry = std::nullopt) : entry_(std::move(entry)) {}
  std::expected<bool, std::string> is_enabled() override;
  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;

 private:
  std::expected<std::filesystem::path, std::string> entry_path() const;
  std::optional<std::filesystem::path> entry_;
};

class XdgLauncher : public platform::Launcher {
 public:
  explicit XdgLauncher(std::string program = "xdg-open") : program_(std::move(program)) {}
  std::expected<platform::LaunchOutcome, std::string> open_url(const std::string& url) override;
  std::expected<platform::LaunchOutcome, std::string> reveal(const std::filesystem::path& target) override;

 private:
  std::expected<platform::LaunchOutcome, std::string> run(const std::string& argument);
  std::string program_;
};

}  // namespace mirelo::linux_shell
