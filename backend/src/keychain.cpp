/*
 * Reads, writes and removes credential store items under one fixed service name, turning the
 * store's typed errors into text for the caller. Reading drops the reason for a failure, while
 * writing and removing report it.
 */
#include "keychain.h"

#include <fmt/format.h>

#include "platform/credentials.h"

namespace mirelo {

namespace {

using platform::CredentialError;
using platform::CredentialErrorKind;

std::string describe(const CredentialError& error) {
  switch (error.kind) {
    case CredentialErrorKind::NoEntry:
      return "No matching credential found";
    case CredentialErrorKind::NoStorageAccess:
      return fmt::format("Couldn't access platform storage: {}", error.message);
    case CredentialErrorKind::BadEncoding:
      return "Password data is not valid UTF-8";
    // Leaves the switch for the return after it, which also gives the function a result for a kind
    // not listed here.
    case CredentialErrorKind::PlatformFailure:
      break;
  }
  return fmt::format("Platform failure: {}", error.message);
}

}  // namespace

std::optional<std::string> keychain_get(platform::CredentialStore& store, std::string_view name) {
  auto secret = store.get(KEYCHAIN_SERVICE, name);
  if (!secret) return std::nullopt;
  return std::move(*secret);
}

std::expected<void, std::string> keychain_set(platform::CredentialStore& store, std::string_view name,
                                              std::string_view text) {
  auto done = store.set(KEYCHAIN_SERVICE, name, text);
  if (!done) return std::unexpected(describe(done.error()));
  return {};
}

std::expected<void, std::string> keychain_delete(platform::CredentialStore& store, std::string_view name) {
  auto done = store.remove(KEYCHAIN_SERVICE, name);
  // The order of the tests matters: error() may be read only once `done` is known to hold no
  // value.
  if (!done && done.error().kind != CredentialErrorKind::NoEntry) return std::unexpected(describe(done.error()));
  return {};
}

}  // namespace mirelo
