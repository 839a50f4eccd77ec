#pragma once
// OpenRouter sign-in: the browser approves, the loopback server receives the code, and the code
// with its PKCE verifier is traded for an API key that goes straight into the keychain. The
// sign-in writes no log lines; the key, the code and the verifier never leave the attempt.
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "callback_server.h"
#include "commands.h"
#include "product.h"

namespace mirelo {

class App;

/// Sign-in attempts so far; every attempt and every cancel increases it by one, and a waiter
/// whose attempt id no longer matches ends with CANCELLED_ERROR.
extern std::atomic<std::uint64_t> OAUTH_ATTEMPT;
inline constexpr std::string_view CANCELLED_ERROR = "OAuth flow cancelled";

/// RFC 4648 section 5 alphabet, no "=" padding.
std::string base64url_unpadded(std::span<const std::uint8_t> bytes);
/// 32 bytes of the system's secure random source as 43 base64url characters.
std::expected<std::string, std::string> make_code_verifier();
/// S256: base64url of the SHA-256 digest of the verifier's characters, 43 characters.
std::string code_challenge(std::string_view verifier);
/// Letters, digits and "-._~" kept; every other byte as "%XX" with upper-case digits.
std::string percent_encode(std::string_view text);
/// OpenRouter's sign-in page for this challenge, with our callback address.
std::string authorization_url(std::string_view challenge);

/// The key-exchange body: members in byte order of their names, written compactly.
struct KeyExchangeRequest {
  std::string code;
  std::string code_challenge_method = "S256";
  std::string code_verifier;
  nlohmann::json to_json() const;
};

/// The key-exchange reply: an object with an optional string "key", or a one-element array.
struct TokenResponse {
  std::optional<std::string> key;
};
std::expected<TokenResponse, std::string> read_token_response(std::string_view body);

/// Where a sign-in talks to; the shipped program uses the defaults, tests point them at local
/// stand-ins and shorten the waits.
struct SignInEndpoints {
  std::uint16_t callback_port = CALLBACK_PORT;
  std::string keys_url{OPENROUTER_KEYS_URL};
  CallbackLimits limits;
};

/// Trades the code and its verifier for an API key at OpenRouter. Blocking: a task awaits it on
/// App::network.
std::expected<std::string, std::string> exchange_code_for_key(const std::string& code, const std::string& verifier);
std::expected<std::string, std::string> exchange_code_for_key(const std::string& code, const std::string& verifier,
                                                              const std::string& keys_url);

/// One whole sign-in attempt, from the EULA gate to the stored key: a task that awaits the
/// loopback server, the browser's callback and the key exchange without holding its worker.
boost::asio::awaitable<std::expected<void, std::string>> run_openrouter_oauth(App& app);
boost::asio::awaitable<std::expected<void, std::string>> run_openrouter_oauth(App& app, SignInEndpoints endpoints);

namespace cmd {
boost::asio::awaitable<Answer> initiate_openrouter_oauth(App&, Args);
Answer cancel_openrouter_oauth(App&, const Args&);
}  // namespace cmd

}  // namespace mirelo
