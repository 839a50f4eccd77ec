#pragma once
// Secret storage addressed by (service, account).
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mirelo::platform {

/// Outcomes of the store, named after what callers need to tell apart.
enum class CredentialErrorKind {
  NoEntry,       // no such item
  NoStorageAccess,  // no service, no bus, locked or read-only storage
  BadEncoding,   // the secret is not valid UTF-8
  PlatformFailure,  // anything else
};

struct CredentialError {
  CredentialErrorKind kind;
  std::string message;  // the platform's own description
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual std::expected<std::string, CredentialError> get(std::string_view service, std::string_view account) = 0;
  virtual std::expected<void, CredentialError> set(std::string_view service, std::string_view account,
                                                   std::string_view secret) = 0;
  virtual std::expected<void, CredentialError> remove(std::string_view service, std::string_view account) = 0;
  /// Makes the connection to the storage ahead of the first call, so that call does not pay for
  /// it; may block, so it is called off the main thread. Stores without a connection do nothing.
  virtual void prepare() {}
};

}  // namespace mirelo::platform
