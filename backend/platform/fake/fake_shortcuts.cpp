/*
 * Keeps a list of registered combinations with their handlers, and lets a test fire them by hand.
 * Registering and unregistering log a request first, then apply the scripted refusals and the
 * rules on duplicates. press and release both go through deliver, which finds the handler under
 * the mutex but calls it after unlocking.
 */
#include "platform/fake/fake_shortcuts.h"

#include <algorithm>

namespace mirelo::fake {

std::expected<void, std::string> FakeShortcuts::register_combination(const platform::Combination& combination,
                                                                     platform::ShortcutHandler handler) {
  std::lock_guard lock(mutex_);
  requests_.push_back({Request::Register, combination});
  // Refusals are checked before duplicates, so a combination that is both refused and registered
  // gets the refusal text. If it was refused twice, the first text is returned.
  for (const auto& [refused, text] : refused_)
    if (refused == combination) return std::unexpected(text);
  // A duplicate is rejected and the first handler stays in place.
  for (const auto& entry : handlers_)
    if (entry.first == combination) return std::unexpected(std::string("already registered"));
  handlers_.emplace_back(combination, std::move(handler));
  return {};
}

std::expected<void, std::string> FakeShortcuts::unregister(const platform::Combination& combination) {
  std::lock_guard lock(mutex_);
  requests_.push_back({Request::Unregister, combination});
  const auto removed = std::erase_if(handlers_, [&](const auto& entry) { return entry.first == combination; });
  // Checked after the erase so the combination is released even when failure is reported. This
  // text also replaces "not registered".
  if (unregister_failure) return std::unexpected(*unregister_failure);
  if (removed == 0) return std::unexpected(std::string("not registered"));
  return {};
}

// Copies the handler out so it can run without the lock, which lets it register or unregister
// combinations, even its own. An empty handler counts as none and gives false.
bool FakeShortcuts::deliver(const platform::Combination& combination, platform::ShortcutState state) {
  platform::ShortcutHandler handler;
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : handlers_)
      if (entry.first == combination) handler = entry.second;
  }
  if (!handler) return false;
  handler(combination, state);
  return true;
}

bool FakeShortcuts::press(const platform::Combination& combination) {
  return deliver(combination, platform::ShortcutState::Pressed);
}

bool FakeShortcuts::release(const platform::Combination& combination) {
  return deliver(combination, platform::ShortcutState::Released);
}

bool FakeShortcuts::is_registered(const platform::Combination& combination) const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(handlers_, [&](const auto& entry) { return entry.first == combination; });
}

std::vector<platform::Combination> FakeShortcuts::registered() const {
  std::lock_guard lock(mutex_);
  std::vector<platform::Combination> out;
  for (const auto& entry : handlers_) out.push_back(entry.first);
  return out;
}

std::vector<FakeShortcuts::Request> FakeShortcuts::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeShortcuts::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// Affects later registrations only; a handler already registered stays and can still be pressed.
void FakeShortcuts::refuse(const platform::Combination& combination, std::string text) {
  std::lock_guard lock(mutex_);
  refused_.emplace_back(combination, std::move(text));
}

void FakeShortcuts::allow(const platform::Combination& combination) {
  std::lock_guard lock(mutex_);
  // Removes every refusal for the combination, so one allow undoes repeated refuse calls.
  std::erase_if(refused_, [&](const auto& entry) { return entry.first == combination; });
}

}  // namespace mirelo::fake
