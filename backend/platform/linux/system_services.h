#pragma once
// Single instance over a Unix socket, start at login through an XDG autostart entry, and
// xdg-open as the opener of pages and folders.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/system.h"

namespace mirelo::linux_shell {

class UnixSingleInstance : public platform::SingleInstance {
 public:
  /// `dir`: where the socket lives; default $XDG_RUNTIME_DIR, else the config directory.
  explicit UnixSingleInstance(std::optional<std::filesystem::path> dir = std::nullopt);
  ~UnixSingleInstance() override;
  std::expected<bool, std::string> acquire(std::string_view id, const std::vector<std::string>& args,
                                           const std::string& cwd, platform::SecondInstanceHandler handler) override;

 private:
  struct PendingLaunch;
  std::optional<std::filesystem::path> dir_;
  std::filesystem::path socket_path_;
  int lock_fd_ = -1;  // the claim, held while this is the running instance
  int listen_fd_ = -1;
  unsigned watch_ = 0;
  platform::SecondInstanceHandler handler_;
  // Launches still being read, each from the main loop as its bytes arrive.
  std::vector<std::unique_ptr<PendingLaunch>> pending_;
  static int on_incoming(int fd, unsigned condition, void* self);
  static int on_readable(int fd, unsigned condition, void* launch);
  static int on_too_slow(void* launch);
  void finish(PendingLaunch* launch, bool complete);
  /// Takes the claim without waiting: true when taken, false when another launch holds it.
  std::expected<bool, std::string> claim(const std::filesystem::path& lock_path);
  void release_claim();
};

/// How long a launch tries to reach the instance that holds the claim but does not listen yet
/// (starting) or any more (ending) before it gives up.
inline constexpr std::chrono::seconds CLAIM_TIMEOUT{10};

/// A second launch's message is read up to this size and for this long at most; a peer that sends
/// more or takes longer is dropped without reaching the running instance.
inline constexpr std::size_t MAX_LAUNCH_MESSAGE = 1 << 20;
inline constexpr unsigned LAUNCH_READ_TIMEOUT_MS = 5000;

class XdgAutoStart : public platform::AutoStart {
 public:
  /// `entry`: the desktop file; default <config home>/autostart/<bundle id>.desktop. `program`:
  /// what the entry starts; default this process's executable.
  explicit XdgAutoStart(std::optional<std::filesystem::path> entry = std::nullopt,
                        std::optional<std::filesystem::path> program = std::nullopt)
      : entry_(std::move(entry)), program_(std::move(program)) {}
  std::expected<bool, std::string> is_enabled() override;
  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;

 private:
  std::expected<std::filesystem::path, std::string> entry_path() const;
  std::optional<std::filesystem::path> entry_;
  std::optional<std::filesystem::path> program_;
};

/// The value of a desktop entry's Exec key that runs `program` without arguments.
std::string desktop_exec_value(const std::string& program);

class XdgLauncher : public platform::Launcher {
 public:
  explicit XdgLauncher(std::string program = "xdg-open") : program_(std::move(program)) {}
  /// Both return once the opener runs; `settled` and `finished` are called from the main loop.
  std::expected<void, std::string> open_url(const std::string& url, platform::LaunchSettled settled,
                                            platform::LaunchFinished finished) override;
  std::expected<void, std::string> reveal(const std::filesystem::path& target, platform::LaunchSettled settled,
                                          platform::LaunchFinished finished) override;

 private:
  std::expected<void, std::string> run(const std::string& argument, std::string command_line,
                                       platform::LaunchSettled settled, platform::LaunchFinished finished);
  std::string program_;
};

}  // namespace mirelo::linux_shell
