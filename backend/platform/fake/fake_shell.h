#pragma once
// In-memory shell for tests: records events and window calls, runs posted work on demand.
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace mirelo::fake {

class FakeWindow : public platform::Window {
 public:
  explicit FakeWindow(std::string label = "main") : label_(std::move(label)) {}

  std::string label() const override { return label_; }
  platform::Result<> set_focusable(bool focusable) override;
  platform::Result<bool> is_visible() override;
  platform::Result<> show() override;
  platform::Result<> hide() override;
  platform::Result<> set_size_logical(double width, double height) override;
  platform::Result<> set_position_logical(double x, double y) override;
  platform::Result<> set_position_physical(std::int32_t x, std::int32_t y) override;
  platform::Result<> set_ignore_cursor_events(bool ignore) override;
  platform::Result<std::optional<platform::Monitor>> current_monitor() override;
  platform::Result<std::vector<platform::Monitor>> available_monitors() override;
  platform::Result<> start_dragging() override;

  // What the window did, one entry per request ("show", "hide", "size 96x96", "pos-logical 1392,812", ...).
  std::vector<std::string> calls() const;
  void clear_calls();

  // Scripted state and failures: a request named here fails with the given text.
  std::map<std::string, std::string> failures;  // keys: "focusable", "is_visible", "show", "hide", "size", "position", "ignore", "current_monitor", "available_monitors", "drag"
  bool visible = true;
  bool focusable = true;
  bool ignores_cursor = false;
  std::optional<platform::Monitor> monitor;
  std::vector<platform::Monitor> monitors;

 private:
  platform::Result<> record(const std::string& key, std::string call);
  std::string label_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class FakeShell : public platform::Shell {
 public:
  FakeShell();
  ~FakeShell() override;

  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
  };

  void post_main(std::function<void()> fn) override;
  platform::Result<> exit(int code) override;
  std::shared_ptr<platform::Window> window(std::string_view label) override;
  platform::Result<> emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  platform::Result<std::filesystem::path> config_dir() override;
  platform::Result<std::filesystem::path> log_dir() override;

  /// Runs everything posted to the "main thread" so far (and what that posts in turn).
  void run_posted();
  std::vector<Event> events() const;
  std::vector<std::string> event_names() const;
  void clear_events();

  std::shared_ptr<FakeWindow> main = std::make_shared<FakeWindow>("main");
  /// A folder of this shell's own, removed with it: tests that run side by side never share a
  /// settings or log file.
  const std::filesystem::path root;
  std::filesystem::path config_path = root / "config";
  std::filesystem::path log_path = root / "logs";
  std::optional<int> exit_code;

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
  std::vector<Event> events_;
};

}  // namespace mirelo::fake
