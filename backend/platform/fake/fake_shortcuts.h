#pragma once
// In-memory global shortcuts for tests: records every request, refuses what it is told to, and
// presses or releases registered combinations on demand.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shortcuts.h"

namespace mirelo::fake {

class FakeShortcuts : public platform::GlobalShortcuts {
 public:
  struct Request {
    enum Kind { Register, Unregister } kind;
    platform::Combination combination;
    bool operator==(const Request&) const = default;
  };

  std::expected<void, std::string> register_combination(const platform::Combination& combination,
                                                        platform::ShortcutHandler handler) override;
  std::expected<void, std::string> unregister(const platform::Combination& combination) override;

  /// Calls the registered handler; false when nothing is registered for the combination.
  bool press(const platform::Combination& combination);
  bool release(const platform::Combination& combination);

  bool is_registered(const platform::Combination& combination) const;
  std::vector<platform::Combination> registered() const;
  std::vector<Request> requests() const;
  void clear_requests();

  /// Combinations the "system" refuses to register, with the text it gives.
  void refuse(const platform::Combination& combination, std::string text);
  void allow(const platform::Combination& combination);
  /// Makes every unregister fail with this text (the combination is still released).
  std::optional<std::string> unregister_failure;

 private:
  bool deliver(const platform::Combination& combination, platform::ShortcutState state);
  mutable std::mutex mutex_;
  std::vector<std::pair<platform::Combination, platform::ShortcutHandler>> handlers_;
  std::vector<std::pair<platform::Combination, std::string>> refused_;
  std::vector<Request> requests_;
};

}  // namespace mirelo::fake
