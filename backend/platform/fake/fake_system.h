#pragma once
// In-memory tray, start at login, launcher and single instance for tests.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/system.h"
#include "platform/tray.h"

namespace mirelo::fake {

class FakeTrayFactory : public platform::TrayFactory {
 public:
  std::expected<std::unique_ptr<platform::Tray>, std::string> create(platform::TraySpec spec) override;
  /// What the last successful create was given.
  std::optional<platform::TraySpec> spec;
  std::optional<std::string> failure;  // create fails with this text
  int live = 0;                        // trays not yet dropped
};

class FakeAutoStart : public platform::AutoStart {
 public:
  std::expected<bool, std::string> is_enabled() override;
  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;
  bool enabled = false;
  std::optional<std::string> query_failure;
  std::optional<std::string> change_failure;
};

class FakeLauncher : public platform::Launcher {
 public:
  struct Run {
    std::string kind;  // "url" or "reveal"
    std::string target;
  };
  std::expected<void, std::string> open_url(const std::string& url, platform::LaunchSettled settled,
                                            platform::LaunchFinished finished) override;
  std::expected<void, std::string> reveal(const std::filesystem::path& target, platform::LaunchSettled settled,
                                          platform::LaunchFinished finished) override;
  /// Ends the opener started last that is still running (see `keeps_running`) with this status:
  /// within the handover when it has not been handed over, else later.
  void finish(int status);
  /// The handover time passes for every opener still running that has not settled yet.
  void hand_over();
  /// Openers started and not ended yet; the launcher may be called from any thread.
  std::size_t running() const;
  std::vector<Run> runs;
  std::optional<std::string> start_failure;  // the opener cannot start
  std::optional<int> exit_status;            // the opener ends at once with this failing status
  bool keeps_running = false;                // the opener is still running when the launcher returns

 private:
  struct Running {
    std::string command;
    platform::LaunchSettled settled;
    platform::LaunchFinished finished;
    bool handed_over = false;
  };
  std::expected<void, std::string> start(std::string command, platform::LaunchSettled settled,
                                         platform::LaunchFinished finished);
  mutable std::mutex mutex_;
  std::vector<Running> running_;
};

class FakeSingleInstance : public platform::SingleInstance {
 public:
  std::expected<bool, std::string> acquire(std::string_view id, const std::vector<std::string>& args,
                                           const std::string& cwd, platform::SecondInstanceHandler handler) override;
  /// Simulates another launch reaching this instance.
  void launch_again(std::vector<std::string> args, std::string cwd);
  bool another_runs = false;
  std::string id;
  platform::SecondInstanceHandler handler;
};

}  // namespace mirelo::fake
