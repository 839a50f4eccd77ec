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

std::expected<platform::LaunchOutcome, std::string> FakeLauncher::outcome(std::string command) {
  if (start_failure) return std::unexpected(*start_failure);
  if (exit_status) return platform::LaunchOutcome{std::move(command), false, fmt::format("exit status: {}", *exit_status)};
  return platform::LaunchOutcome{std::move(command), true, "exit status: 0"};
}
std::expected<platform::LaunchOutcome, std::string> FakeLauncher::open_url(const std::string& url) {
  runs.push_back({"url", url});
  return outcome(fmt::format("\"xdg-open\" \"{}\"", url));
}
std::expected<platform::LaunchOutcome, std::string> FakeLauncher::reveal(const std::filesystem::path& target) {
  runs.push_back({"reveal", target.string()});
  return outcome("xdg-open");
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
