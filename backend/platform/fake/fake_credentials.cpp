/*
 * Serves credential lookups from a map keyed by service and account, guarded by one mutex. The
 * store calls get, set and remove first return a copy of fail_with when it is set, leaving the map
 * untouched. A test reaches the same map through item and put, which ignore fail_with, so it can
 * seed or inspect secrets while the store is failing.
 */
#include "platform/fake/fake_credentials.h"

namespace mirelo::fake {

using platform::CredentialError;
using platform::CredentialErrorKind;

std::expected<std::string, CredentialError> FakeCredentialStore::get(std::string_view service,
                                                                     std::string_view account) {
  if (fail_with) return std::unexpected(*fail_with);
  std::lock_guard lock(mutex_);
  auto it = items_.find({std::string(service), std::string(account)});
  // A missing pair is reported as NoEntry, while an item stored with an empty secret is still
  // found and returned.
  if (it == items_.end()) return std::unexpected(CredentialError{CredentialErrorKind::NoEntry, "no entry"});
  return it->second;
}

std::expected<void, CredentialError> FakeCredentialStore::set(std::string_view service, std::string_view account,
                                                              std::string_view secret) {
  if (fail_with) return std::unexpected(*fail_with);
  // put takes the mutex itself and std::mutex is not recursive, so set must not hold the lock
  // here.
  put(service, account, std::string(secret));
  return {};
}

std::expected<void, CredentialError> FakeCredentialStore::remove(std::string_view service,
                                                                 std::string_view account) {
  if (fail_with) return std::unexpected(*fail_with);
  std::lock_guard lock(mutex_);
  // erase returns the number of items removed, so removing the same pair twice succeeds once and
  // then gives NoEntry.
  if (items_.erase({std::string(service), std::string(account)}) == 0)
    return std::unexpected(CredentialError{CredentialErrorKind::NoEntry, "no entry"});
  return {};
}

std::optional<std::string> FakeCredentialStore::item(std::string_view service, std::string_view account) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void FakeCredentialStore::put(std::string_view service, std::string_view account, std::string secret) {
  std::lock_guard lock(mutex_);
  items_[{std::string(service), std::string(account)}] = std::move(secret);
}

}  // namespace mirelo::fake
