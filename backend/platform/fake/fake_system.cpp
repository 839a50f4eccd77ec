#include "platform/fake/fake_system.h"

#include <fmt/format.h>

namespace mirelo::fake {
namespace {
class FakeTray : public platform::Tray {
 public:
  explicit FakeTray(int& live) : live_(live) { ++live_; }
  ~FakeTray() override { --live_; }

 private:
  int& live_;
};
}  // namespace

std::expected<std::unique_ptr<platform::Tray>, std::string> FakeTrayFactory::create(platform::TraySpec s) {
  if (failure) return std::unexpected(*failure);
  spec = std::move(s);
  return std::make_unique<FakeTray>(live);
}

std::expected<bool, std::string> FakeAutoStart::is_enabled() {
  if (query_failure) return std::unexpected(*query_failure);
  return enabled;
}
std::expected<void, std::string> FakeAutoStart::enable() {
  if (change_failure) return std::unexpected(*change_failure);
  enabled = true;
  return {};
}
std::expected<void, std::string> FakeAutoStart::disable() {
  if (change_failure) return std::unexpected(*change_failure);
  enabled = false;
  return {};
}

namespace {
platform::LaunchOutcome ended(std::string command, std::optional<int> status) {
  if (status && *status != 0) return {std::move(command), false, fmt::format("exit status: {}", *status)};
  return {std::move(command), true, "exit status: 0"};
}
}  // namespace

std::expected<std::optional<platform::LaunchOutcome>, std::string> FakeLauncher::outcome(
    std::string command, platform::LaunchFinished finished) {
  if (start_failure) return std::unexpected(*start_failure);
  if (keeps_running) {
    running_.emplace_back(std::move(command), std::move(finished));
    return std::nullopt;
  }
  return ended(std::move(command), exit_status);
}
std::expected<std::optional<platform::LaunchOutcome>, std::string> FakeLauncher::open_url(
    const std::string& url, platform::LaunchFinished finished) {
  runs.push_back({"url", url});
  return outcome(fmt::format("\"xdg-open\" \"{}\"", url), std::move(finished));
}
std::expected<std::optional<platform::LaunchOutcome>, std::string> FakeLauncher::reveal(
    const std::filesystem::path& target, platform::LaunchFinished finished) {
  runs.push_back({"reveal", target.string()});
  return outcome("xdg-open", std::move(finished));
}
void FakeLauncher::finish(int status) {
  if (running_.empty()) return;
  auto [command, finished] = std::move(running_.back());
  running_.pop_back();
  if (finished) finished(ended(std::move(command), status));
}

std::expected<bool, std::string> FakeSingleInstance::acquire(std::string_view i, const std::vector<std::string>&,
                                                             const std::string&, platform::SecondInstanceHandler h) {
  id = std::string(i);
  if (another_runs) return false;
  handler = std::move(h);
  return true;
}
void FakeSingleInstance::launch_again(std::vector<std::string> args, std::string cwd) {
  if (handler) handler(std::move(args), std::move(cwd));
}

}  // namespace mirelo::fake
