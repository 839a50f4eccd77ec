#pragma once
// Secrets in the desktop's Secret Service (gnome-keyring, KeePassXC, ...) through libsecret: one
// item per (service, account) in the default collection, found by those two attributes alone,
// so `secret-tool lookup service Mirelo account eula_acceptance` shows what the program stored.
#include <chrono>
#include <memory>

#include "platform/credentials.h"

namespace mirelo::platform::linux_layer {

class SecretServiceStore : public CredentialStore {
 public:
  /// Every call gives up after `call_timeout`: a Secret Service that hangs would otherwise block
  /// the caller for the bus's own 25-second timeouts, twice over. The connection to the service
  /// is made by `prepare` or at the first call and kept; every call still reads the service's
  /// current items.
  explicit SecretServiceStore(std::chrono::milliseconds call_timeout = std::chrono::seconds(5));
  ~SecretServiceStore() override;

  std::expected<std::string, CredentialError> get(std::string_view service, std::string_view account) override;
  std::expected<void, CredentialError> set(std::string_view service, std::string_view account,
                                           std::string_view secret) override;
  std::expected<void, CredentialError> remove(std::string_view service, std::string_view account) override;
  /// Opens the connection and its encrypted session (a key exchange) now.
  void prepare() override;

 private:
  struct Session;
  std::chrono::milliseconds call_timeout_;
  std::unique_ptr<Session> session_;
};

}  // namespace mirelo::platform::linux_layer
