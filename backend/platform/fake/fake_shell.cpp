/*
 * Simulates an application shell and its window, keeping requests and events in memory for a test
 * to read back. Window requests go through record, which logs the call and looks up a scripted
 * failure; the state fields change only when it succeeds. The shell queues posted functions until
 * run_posted is called, and owns a temporary folder from construction to destruction.
 */
#include "platform/fake/fake_shell.h"

#include <stdlib.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace mirelo::fake {

// key selects the failure while call is the text logged, so the two can differ: both position
// setters share the key "position" but log "pos-logical 10,20" or "pos-physical 10,20". Logging
// comes first, so failed requests appear in calls too.
platform::Result<> FakeWindow::record(const std::string& key, std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
  if (auto it = failures.find(key); it != failures.end()) return std::unexpected(it->second);
  return {};
}

platform::Result<> FakeWindow::set_focusable(bool value) {
  auto r = record("focusable", fmt::format("focusable {}", value));
  if (r) focusable = value;
  return r;
}

platform::Result<bool> FakeWindow::is_visible() {
  // Queries are logged like changes, so asking for visibility adds an entry to calls.
  auto r = record("is_visible", "is_visible");
  if (!r) return std::unexpected(r.error());
  return visible;
}

platform::Result<> FakeWindow::show() {
  auto r = record("show", "show");
  if (r) visible = true;
  return r;
}

platform::Result<> FakeWindow::hide() {
  auto r = record("hide", "hide");
  if (r) visible = false;
  return r;
}

platform::Result<> FakeWindow::set_size_logical(double width, double height) {
  return record("size", fmt::format("size {}x{}", width, height));
}

platform::Result<> FakeWindow::set_position_logical(double x, double y) {
  return record("position", fmt::format("pos-logical {},{}", x, y));
}

platform::Result<> FakeWindow::set_position_physical(std::int32_t x, std::int32_t y) {
  return record("position", fmt::format("pos-physical {},{}", x, y));
}

platform::Result<> FakeWindow::set_ignore_cursor_events(bool ignore) {
  auto r = record("ignore", fmt::format("ignore-cursor {}", ignore));
  if (r) ignores_cursor = ignore;
  return r;
}

platform::Result<std::optional<platform::Monitor>> FakeWindow::current_monitor() {
  auto r = record("current_monitor", "current_monitor");
  if (!r) return std::unexpected(r.error());
  return monitor;
}

platform::Result<std::vector<platform::Monitor>> FakeWindow::available_monitors() {
  auto r = record("available_monitors", "available_monitors");
  if (!r) return std::unexpected(r.error());
  return monitors;
}

platform::Result<> FakeWindow::start_dragging() { return record("drag", "start_dragging"); }

std::vector<std::string> FakeWindow::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeWindow::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

namespace {

std::filesystem::path make_private_dir() {
  // mkdtemp overwrites the six X characters in place, so the string must be writable; afterwards
  // it holds the name of the folder created.
  std::string pattern = (std::filesystem::temp_directory_path() / "mirelo-fake-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  return pattern;
}

}  // namespace

// root is declared before config_path and log_path, whose default values are built from it, so
// that order must stay. Only root is created here, not the two subfolders.
FakeShell::FakeShell() : root(make_private_dir()) {}

FakeShell::~FakeShell() {
  std::error_code ignored;
  // The error_code overload reports failures through its argument, which keeps a failed removal
  // from throwing out of the destructor.
  std::filesystem::remove_all(root, ignored);
}

void FakeShell::post_main(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(fn));
}

platform::Result<> FakeShell::exit(int code) {
  // Only records the code and returns to the caller; a later call overwrites it.
  exit_code = code;
  return {};
}

std::shared_ptr<platform::Window> FakeShell::window(std::string_view label) {
  // Only the main window can be found; any other label, or a null main, gives nullptr.
  if (main && main->label() == label) return main;
  return nullptr;
}

platform::Result<> FakeShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(event), payload});
  return {};
}

platform::Result<std::filesystem::path> FakeShell::config_dir() { return config_path; }
platform::Result<std::filesystem::path> FakeShell::log_dir() { return log_path; }

// Takes one function at a time from the front, so work runs in posting order. The lock is released
// before the call, since the function may itself use post_main. The loop ends only on an empty
// queue, so a function that always posts itself again would keep it running forever.
void FakeShell::run_posted() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (posted_.empty()) return;
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    fn();
  }
}

std::vector<FakeShell::Event> FakeShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> FakeShell::event_names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& e : events_) names.push_back(e.name);
  return names;
}

void FakeShell::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

}  // namespace mirelo::fake
