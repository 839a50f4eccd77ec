#pragma once
// Secrets and the EULA record, by item name under the product's service name.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mirelo {
namespace platform { class CredentialStore; }

inline constexpr std::string_view KEYCHAIN_SERVICE = "Mirelo";

/// The item's text, or none on every failure.
std::optional<std::string> keychain_get(platform::CredentialStore& store, std::string_view name);
std::expected<void, std::string> keychain_set(platform::CredentialStore& store, std::string_view name,
                                              std::string_view text);
/// A missing item counts as removed.
std::expected<void, std::string> keychain_delete(platform::CredentialStore& store, std::string_view name);

}  // namespace mirelo
