#include "oauth.h"

#include <array>
#include <exception>
#include <future>

#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "app.h"
#include "enhancer.h"
#include "eula.h"
#include "http.h"
#include "json_reply.h"
#include "keychain.h"
#include "platform/system.h"
#include "prefs.h"

namespace mirelo {

std::atomic<std::uint64_t> OAUTH_ATTEMPT{0};

std::string base64url_unpadded(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
    out += alphabet[(group >> 6) & 63];
    out += alphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0u);
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
    if (rest == 2) out += alphabet[(group >> 6) & 63];
  }
  return out;
}

std::expected<std::string, std::string> make_code_verifier() {
  std::array<std::uint8_t, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    return std::unexpected(std::string("the system's random source failed"));
  return base64url_unpadded(bytes);
}

std::string code_challenge(std::string_view verifier) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url_unpadded(digest);
}

std::string percent_encode(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved)
      out += c;
    else
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return out;
}

std::string authorization_url(std::string_view challenge) {
  return fmt::format("{}?callback_url={}&code_challenge={}&code_challenge_method=S256", OPENROUTER_AUTH_URL,
                     percent_encode(OAUTH_CALLBACK_URL), challenge);
}

nlohmann::json KeyExchangeRequest::to_json() const {
  // nlohmann::json keeps its members sorted by name, byte by byte: the order the body needs.
  return {{"code", code}, {"code_challenge_method", code_challenge_method}, {"code_verifier", code_verifier}};
}

std::expected<TokenResponse, std::string> read_token_response(std::string_view body) {
  return json_reply::read_document<TokenResponse>(body, [](const json_reply::Place& root) -> std::expected<TokenResponse, std::string> {
    static constexpr std::string_view FIELDS[] = {"key"};
    auto members = json_reply::read_record(root, "TokenResponse", FIELDS);
    if (!members) return std::unexpected(members.error());
    auto key = json_reply::read_string((*members)[0]);
    if (!key) return std::unexpected(key.error());
    return TokenResponse{std::move(*key)};
  });
}

std::expected<std::string, std::string> exchange_code_for_key(const std::string& code, const std::string& verifier,
                                                              const std::string& keys_url) {
  auto client = build_http_client(30);
  if (!client) return std::unexpected(client.error());

  HttpRequest request = HttpRequest::post_json(keys_url, KeyExchangeRequest{code, "S256", verifier}.to_json());
  request.headers.push_back({"Accept", "application/json"});

  // Streamed, so that a failure while reading the body is told apart from one before the answer.
  std::optional<HttpResponseHead> head;
  std::string body;
  auto sent = client->stream(
      request, [&](const HttpResponseHead& h) { head = h; return true; },
      [&](std::string_view piece) { body.append(piece); return true; });
  if (!sent && !head) return std::unexpected(fmt::format("token exchange: {}", sent.error().text));

  if (head->status < 200 || head->status > 299) {
    if (!sent) body.clear();  // an unreadable body reads as empty text
    return std::unexpected(fmt::format("Token exchange failed ({}): {}", http_status_text(head->status), body));
  }
  if (!sent) return std::unexpected(fmt::format("parse token response: {}", sent.error().text));
  auto reply = read_token_response(body);
  if (!reply) return std::unexpected(fmt::format("parse token response: {}", reply.error()));
  if (!reply->key || reply->key->empty())
    return std::unexpected(std::string("No key returned from OpenRouter token exchange"));
  return std::move(*reply->key);
}

std::expected<std::string, std::string> exchange_code_for_key(const std::string& code, const std::string& verifier) {
  return exchange_code_for_key(code, verifier, std::string(OPENROUTER_KEYS_URL));
}

namespace {

/// What a sign-in waits for: the first of the waiter's value and the opener's failure.
struct FirstAnswer {
  std::promise<CallbackResult> promise;
  std::atomic<bool> given{false};
  void offer(CallbackResult result) {
    if (!given.exchange(true)) promise.set_value(std::move(result));
  }
  /// The waiter's value, or a closed channel when it ended without one.
  void relay(std::future<CallbackResult> value) {
    try {
      offer(value.get());
    } catch (const std::future_error&) {
      if (!given.exchange(true)) promise.set_exception(std::current_exception());
    }
  }
};

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> run_openrouter_oauth(App& app, SignInEndpoints endpoints) {
  using Outcome = std::expected<void, std::string>;
  auto& services = app.platform();
  // A refused attempt must not cancel one that is running, so the gate comes before the counter.
  if (auto gate = eula_gate(*services.credentials); !gate) co_return std::unexpected(gate.error());

  const std::uint64_t attempt = OAUTH_ATTEMPT.fetch_add(1, std::memory_order_seq_cst) + 1;

  auto verifier = make_code_verifier();
  if (!verifier) co_return std::unexpected(verifier.error());
  const std::string challenge = code_challenge(*verifier);

  std::expected<std::unique_ptr<LoopbackHttpServer>, std::string> started;
  std::optional<std::string> bind_failure;
  try {
    started = co_await app.blocking([&endpoints] { return start_callback_server(endpoints.callback_port, endpoints.limits); });
  } catch (const std::exception& e) {
    bind_failure = fmt::format("bind callback server: {}", e.what());
  }
  if (bind_failure) co_return Outcome(std::unexpect, std::move(*bind_failure));
  if (!started) co_return std::unexpected(started.error());
  std::unique_ptr<LoopbackHttpServer> server = std::move(*started);

  // The waiter owns the server from here on and is not waited for: it ends by itself (code,
  // deadline, cancellation, server error) and its value arrives only through the channel, which
  // also carries the opener's failure when that comes first. It waits on the browser for up to
  // minutes, so it takes a thread of the network's, not one of the blocking pool's.
  auto answer = std::make_shared<FirstAnswer>();
  auto callback = answer->promise.get_future();
  auto waiter = [server = std::move(server), answer, attempt, limits = endpoints.limits]() mutable {
    CallbackSender sender;
    auto value = sender.get_future();
    wait_for_oauth_callback(std::move(server), std::move(sender), attempt, limits);
    answer->relay(std::move(value));
  };
  (void)app.spawn(app.network(std::move(waiter)));

  auto* launcher = services.launcher;
  if (!launcher) co_return std::unexpected(std::string("open browser: no launcher available"));
  // An opener still running at the handover has handed the address over, and a later end changes
  // nothing; one that ends with a failure status before then fails the sign-in. The waiter goes on
  // either way.
  auto opened = launcher->open_url(
      authorization_url(challenge),
      [answer](std::optional<platform::LaunchOutcome> settled) {
        if (settled && !settled->success)
          answer->offer(std::unexpected(fmt::format("open browser: {}", launcher_failure(*settled))));
      },
      {});
  if (!opened) co_return std::unexpected(fmt::format("open browser: {}", opened.error()));

  // The channel's end is a future; a thread of the network's waits on it for the task.
  auto receive = [callback = std::move(callback)]() mutable -> CallbackResult {
    try {
      return callback.get();
    } catch (const std::future_error&) {
      return std::unexpected(std::string("callback channel closed"));
    }
  };
  const CallbackResult code = co_await app.network(std::move(receive));
  if (!code) co_return std::unexpected(code.error());

  auto key = co_await app.network([&] { return exchange_code_for_key(*code, *verifier, endpoints.keys_url); });
  if (!key) co_return std::unexpected(key.error());
  if (auto stored = keychain_set(*services.credentials, OPENROUTER_KEY_ITEM, *key); !stored)
    co_return std::unexpected(fmt::format("store key: {}", stored.error()));
  co_return Outcome();
}

boost::asio::awaitable<std::expected<void, std::string>> run_openrouter_oauth(App& app) {
  return run_openrouter_oauth(app, SignInEndpoints{});
}

boost::asio::awaitable<Answer> cmd::initiate_openrouter_oauth(App& app, Args) {
  auto signed_in = co_await run_openrouter_oauth(app);
  if (!signed_in) co_return Rejection{signed_in.error()};
  co_return nlohmann::ordered_json(nullptr);
}

Answer cmd::cancel_openrouter_oauth(App&, const Args&) {
  OAUTH_ATTEMPT.fetch_add(1, std::memory_order_seq_cst);
  return nlohmann::ordered_json(nullptr);
}

}  // namespace mirelo
