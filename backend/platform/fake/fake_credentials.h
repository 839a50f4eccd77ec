/*
 * Stands in for a secret store and for an accessibility permission, with public fields that a test
 * sets to choose the answers. The credential calls share one mutex-guarded map, while the
 * permission object holds plain values and its prompt changes no answer.
 */
#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/accessibility.h"
#include "platform/credentials.h"

namespace mirelo::fake {

/// Items in a map; `fail_with` makes every call fail with that error instead.
class FakeCredentialStore : public platform::CredentialStore {
 public:
  std::expected<std::string, platform::CredentialError> get(std::string_view service, std::string_view account) override;
  std::expected<void, platform::CredentialError> set(std::string_view service, std::string_view account,
                                                     std::string_view secret) override;
  std::expected<void, platform::CredentialError> remove(std::string_view service, std::string_view account) override;

  std::optional<std::string> item(std::string_view service, std::string_view account) const;
  void put(std::string_view service, std::string_view account, std::string secret);

  // Stays in force until reset, as each failing call returns a copy. item and put do not consult
  // it.
  std::optional<platform::CredentialError> fail_with;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

// prompt only counts the requests; trusted keeps returning is_trusted until a test changes that
// field.
class FakeAccessibility : public platform::Accessibility {
 public:
  bool trusted() override { return is_trusted; }
  void prompt() override { ++prompts; }
  bool is_trusted = true;
  int prompts = 0;
};

}  // namespace mirelo::fake
