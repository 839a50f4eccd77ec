/*
 * Scripts a tray, an autostart setting, a launcher for URLs and files, and a single-instance
 * check. Most of it returns a preset failure or updates a field. The launcher has more states: a
 * start either settles at once or, with keeps_running, waits in running_ until finish or hand_over
 * moves it on. Its callbacks are called with the mutex released, so they can call back into the
 * launcher.
 */
#include "platform/fake/fake_system.h"

#include <fmt/format.h>

namespace mirelo::fake {
namespace {
// Counts itself in live_ from construction to destruction, so the count shows how many trays
// exist. It holds a reference, so the counter must outlive the tray.
class FakeTray : public platform::Tray {
 public:
  explicit FakeTray(int& live) : live_(live) { ++live_; }
  ~FakeTray() override { --live_; }

 private:
  int& live_;
};
}  // namespace

std::expected<std::unique_ptr<platform::Tray>, std::string> FakeTrayFactory::create(platform::TraySpec s) {
  // On failure the previous spec and the live count stay as they were.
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
  // Only a present, nonzero status is a failure: 3 gives false with "exit status: 3", while 0 and
  // no status both give true with "exit status: 0".
  if (status && *status != 0) return {std::move(command), false, fmt::format("exit status: {}", *status)};
  return {std::move(command), true, "exit status: 0"};
}
}  // namespace

std::expected<void, std::string> FakeLauncher::start(std::string command, platform::LaunchSettled settled,
                                                     platform::LaunchFinished finished) {
  // A failed start is reported by the return value alone; neither callback is called.
  if (start_failure) return std::unexpected(*start_failure);
  if (keeps_running) {
    std::lock_guard lock(mutex_);
    running_.push_back({std::move(command), std::move(settled), std::move(finished)});
    return {};
  }
  // Settles before start returns, so the caller must be ready for the callback during its own
  // call. finished is not used on this path.
  if (settled) settled(ended(std::move(command), exit_status));
  return {};
}
std::expected<void, std::string> FakeLauncher::open_url(const std::string& url, platform::LaunchSettled settled,
                                                        platform::LaunchFinished finished) {
  // Recorded before start, so attempts that fail to start are listed in runs as well.
  runs.push_back({"url", url});
  return start(fmt::format("\"xdg-open\" \"{}\"", url), std::move(settled), std::move(finished));
}
std::expected<void, std::string> FakeLauncher::reveal(const std::filesystem::path& target,
                                                      platform::LaunchSettled settled,
                                                      platform::LaunchFinished finished) {
  runs.push_back({"reveal", target.string()});
  return start("xdg-open", std::move(settled), std::move(finished));
}
void FakeLauncher::finish(int status) {
  Running opener;
  {
    std::lock_guard lock(mutex_);
    if (running_.empty()) return;
    // Takes the most recently started opener; with A then B running, the first finish ends B.
    opener = std::move(running_.back());
    running_.pop_back();
  }
  auto outcome = ended(std::move(opener.command), status);
  // An opener that ends before hand_over gives its outcome to settled, and finished is never
  // called. After hand_over, settled has already been told, so the outcome goes to finished.
  if (!opener.handed_over) {
    if (opener.settled) opener.settled(std::move(outcome));
  } else if (opener.finished) {
    opener.finished(std::move(outcome));
  }
}
void FakeLauncher::hand_over() {
  std::vector<platform::LaunchSettled> told;
  {
    std::lock_guard lock(mutex_);
    for (auto& opener : running_) {
      // Marks the opener and skips it if it was marked before, so repeated calls tell settled only
      // once. The opener stays in running_ until finish takes it.
      if (std::exchange(opener.handed_over, true)) continue;
      told.push_back(opener.settled);
    }
  }
  for (auto& settled : told)
    if (settled) settled(std::nullopt);
}
std::size_t FakeLauncher::running() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

std::expected<bool, std::string> FakeSingleInstance::acquire(std::string_view i, const std::vector<std::string>&,
                                                             const std::string&, platform::SecondInstanceHandler h) {
  id = std::string(i);
  // The id is recorded even when another instance holds the place, but the handler is kept only on
  // success.
  if (another_runs) return false;
  handler = std::move(h);
  return true;
}
void FakeSingleInstance::launch_again(std::vector<std::string> args, std::string cwd) {
  if (handler) handler(std::move(args), std::move(cwd));
}

}  // namespace mirelo::fake
