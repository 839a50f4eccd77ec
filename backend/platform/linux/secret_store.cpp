#include "platform/linux/secret_store.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace mirelo::platform::linux_layer {

namespace {

const SecretSchema* schema() {
  // Matching ignores the schema name, so items written by other tools with the same two
  // attributes are found as well.
  static const SecretSchema value = {
      "com.mirelo.app.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &value;
}

/// Cancels the call's GCancellable when the call outlives its time.
class Deadline {
 public:
  Deadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    watcher_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, limit, [this] { return finished_; })) {
        expired_ = true;
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    cv_.notify_all();
    watcher_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* cancellable() const { return cancellable_; }
  /// Only meaningful once the call has returned.
  bool expired() {
    std::lock_guard lock(mutex_);
    return expired_;
  }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool finished_ = false;
  bool expired_ = false;
  std::thread watcher_;
};

struct ErrorGuard {
  GError* error = nullptr;
  ~ErrorGuard() {
    if (error) g_error_free(error);
  }
};

CredentialError describe(const GError* error, Deadline& deadline, std::chrono::milliseconds limit) {
  if (deadline.expired() && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    return {CredentialErrorKind::NoStorageAccess,
            fmt::format("the Secret Service did not answer within {} ms", limit.count())};
  // No bus, no service on it, a refused connection or a locked or missing collection: the
  // storage cannot be reached. Anything else is the service failing.
  bool unreachable = error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
                     g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
                     g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT);
  return {unreachable ? CredentialErrorKind::NoStorageAccess : CredentialErrorKind::PlatformFailure,
          error->message ? error->message : "unknown error"};
}

bool valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    char32_t c;
    if (byte >= 0xC2 && byte <= 0xDF) {
      length = 2;
      c = byte & 0x1F;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      length = 3;
      c = byte & 0x0F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      length = 4;
      c = byte & 0x07;
    } else {
      return false;
    }
    if (i + length > bytes.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      c = (c << 6) | (next & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and values beyond U+10FFFF are not UTF-8.
    if ((length == 3 && c < 0x800) || (length == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
        (c >= 0xD800 && c <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

}  // namespace

SecretServiceStore::SecretServiceStore(std::chrono::milliseconds call_timeout) : call_timeout_(call_timeout) {}

std::expected<std::string, CredentialError> SecretServiceStore::get(std::string_view service,
                                                                    std::string_view account) {
  const std::string s(service), a(account);
  Deadline deadline(call_timeout_);
  ErrorGuard guard;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), deadline.cancellable(), &guard.error,
                                                          "service", s.c_str(), "account", a.c_str(), nullptr);
  if (guard.error) return std::unexpected(describe(guard.error, deadline, call_timeout_));
  if (!value) return std::unexpected(CredentialError{CredentialErrorKind::NoEntry, "No matching item"});
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  std::string secret(data, length);
  secret_value_unref(value);
  if (!valid_utf8(secret))
    return std::unexpected(CredentialError{CredentialErrorKind::BadEncoding, "the secret is not UTF-8"});
  return secret;
}

std::expected<void, CredentialError> SecretServiceStore::set(std::string_view service, std::string_view account,
                                                             std::string_view secret) {
  const std::string s(service), a(account);
  const std::string label = fmt::format("{}: {}", service, account);
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  Deadline deadline(call_timeout_);
  ErrorGuard guard;
  // Storing under the same attributes replaces the earlier item.
  gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                      deadline.cancellable(), &guard.error, "service", s.c_str(),
                                                      "account", a.c_str(), nullptr);
  secret_value_unref(value);
  if (guard.error) return std::unexpected(describe(guard.error, deadline, call_timeout_));
  if (!stored) return std::unexpected(CredentialError{CredentialErrorKind::PlatformFailure, "the item was not stored"});
  return {};
}

std::expected<void, CredentialError> SecretServiceStore::remove(std::string_view service, std::string_view account) {
  const std::string s(service), a(account);
  Deadline deadline(call_timeout_);
  ErrorGuard guard;
  gboolean removed = secret_password_clear_sync(schema(), deadline.cancellable(), &guard.error, "service", s.c_str(),
                                                "account", a.c_str(), nullptr);
  if (guard.error) return std::unexpected(describe(guard.error, deadline, call_timeout_));
  if (!removed) return std::unexpected(CredentialError{CredentialErrorKind::NoEntry, "No matching item"});
  return {};
}

}  // namespace mirelo::platform::linux_layer
