// Placeholders so the tree links while the foundation is being written; each goes when its real
// definition lands.
#include <cstdio>

#include "commands.h"
#include "config.h"
#include "eula.h"
#include "keychain.h"
#include "logging.h"

namespace mirelo {

namespace {
Answer not_yet(const char* name) { return Rejection{std::string("not available yet: ") + name}; }
}  // namespace

bool dispatch_command(App&, Call) { return false; }
nlohmann::json SimpleResult::to_json() const { return {{"success", success}, {"error", error ? nlohmann::json(*error) : nlohmann::json(nullptr)}}; }
const Bytes& cmd::Args::bytes() const {
  static const Bytes empty;
  if (body_ && std::holds_alternative<Bytes>(*body_)) return std::get<Bytes>(*body_);
  return empty;
}

std::shared_ptr<ConfigStore> ConfigStore::load(std::filesystem::path path) { return std::make_shared<ConfigStore>(std::move(path)); }
std::optional<nlohmann::json> ConfigStore::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}
std::expected<void, std::string> ConfigStore::set(std::string_view key, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  if (value.is_null()) {
    if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
  } else {
    values_[std::string(key)] = std::move(value);
  }
  return {};
}

std::optional<std::string> keychain_get(platform::CredentialStore&, std::string_view) { return std::nullopt; }
std::expected<void, std::string> keychain_set(platform::CredentialStore&, std::string_view, std::string_view) { return std::unexpected("not available yet"); }
std::expected<void, std::string> keychain_delete(platform::CredentialStore&, std::string_view) { return {}; }

const std::string_view EULA_TEXT = "";
std::string hex_lower(std::span<const std::uint8_t, 32>) { return {}; }
std::string current_eula_hash() { return {}; }
bool eula_accepted(std::string_view) { return false; }
nlohmann::json EulaStatus::to_json() const { return {}; }
EulaStatus eula_status(platform::CredentialStore&) { return {}; }
std::expected<void, std::string> eula_gate(platform::CredentialStore&) { return std::unexpected(std::string(EULA_NOT_ACCEPTED)); }

namespace logging {
std::expected<void, std::string> init(const std::filesystem::path&, std::string_view) { return {}; }
void write(Level, std::string_view target, std::string_view message) {
  std::fprintf(stdout, "[%.*s] %.*s\n", int(target.size()), target.data(), int(message.size()), message.data());
}
}  // namespace logging

Answer cmd::get_eula_status(App&, const Args&) { return not_yet("get_eula_status"); }
Answer cmd::accept_eula(App&, const Args&) { return not_yet("accept_eula"); }
Answer cmd::quit_app(App&, const Args&) { return not_yet("quit_app"); }
Answer cmd::get_platform(App&, const Args&) { return not_yet("get_platform"); }
Answer cmd::get_version(App&, const Args&) { return not_yet("get_version"); }

}  // namespace mirelo
