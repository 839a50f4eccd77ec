#pragma once
// The licence agreement, its acceptance record and the gate in front of the main work.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mirelo {
namespace platform { class CredentialStore; }

extern const std::string_view EULA_TEXT;
inline constexpr std::string_view EULA_ITEM = "eula_acceptance";
inline constexpr std::string_view EULA_NOT_ACCEPTED = "EULA not accepted";

std::string hex_lower(std::span<const std::uint8_t, 32> digest);
std::string current_eula_hash();
/// Whether the stored text is a readable acceptance record for the embedded text.
bool eula_accepted(std::string_view stored);

struct EulaStatus {
  bool accepted = false;
  std::string current_hash;
  std::string text;
  nlohmann::ordered_json to_json() const;
};
EulaStatus eula_status(platform::CredentialStore& store);

/// Reads the keychain anew each time; "EULA not accepted" unless the stored acceptance holds.
std::expected<void, std::string> eula_gate(platform::CredentialStore& store);

}  // namespace mirelo
