#include "remote_config.h"

#include <fmt/format.h>

#include "app.h"
#include "commands.h"
#include "config.h"
#include "enhancer.h"
#include "json_reply.h"
#include "logging.h"

namespace mirelo {
namespace {

constexpr std::string_view REMOTE_CONFIG_FIELDS[] = {"defaultEnhancerModel"};

/// The value quoted and escaped as the JSON reader shows a string in its messages.
std::string escaped_text(const std::string& value) {
  constexpr std::string_view prefix = "string ";
  return cmd::describe_unexpected(nlohmann::json(value)).substr(prefix.size());
}

constexpr std::string_view INVALID_SLUG = "rejected invalid model slug: ";

// A failure, with the refused model id itself when that was the cause: its text holds the id
// escaped already, and the log escapes the id instead of escaping that text a second time.
struct Failure {
  std::string text;
  std::optional<std::string> refused_model;
};

std::expected<void, Failure> apply(ConfigStore& config, std::string_view url) {
  const auto failed = [](std::string text) { return std::unexpected(Failure{std::move(text), std::nullopt}); };
  auto body = fetch_document(url);
  if (!body) return failed(body.error());
  auto model = read_remote_config(*body);
  if (!model) return failed(fmt::format("error decoding response body: {}", model.error()));
  if (!*model) {
    if (auto saved = config.set(REMOTE_DEFAULT_MODEL_KEY, nullptr); !saved) return failed(saved.error());
    return {};
  }
  if (!is_valid_model_slug(**model))
    return std::unexpected(Failure{fmt::format("{}{}", INVALID_SLUG, escaped_text(**model)), std::move(**model)});
  if (auto saved = config.set(REMOTE_DEFAULT_MODEL_KEY, **model); !saved) return failed(saved.error());
  return {};
}

std::string log_text(const Failure& failure) {
  if (!failure.refused_model) return logging::quote(failure.text);
  constexpr std::size_t frame = INVALID_SLUG.size() + 2;
  return fmt::format("{}\"{}\"", INVALID_SLUG, logging::quote(*failure.refused_model, logging::LOG_QUOTE_MAX - frame));
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read_remote_config(std::string_view body) {
  return json_reply::read_document<std::optional<std::string>>(
      body, [](const json_reply::Place& root) -> std::expected<std::optional<std::string>, std::string> {
        auto members = json_reply::read_record(root, "RemoteConfig", REMOTE_CONFIG_FIELDS, json_reply::Form::Object);
        if (!members) return std::unexpected(members.error());
        return json_reply::read_string((*members)[0]);
      });
}

std::expected<void, std::string> apply_remote_config(ConfigStore& config, std::string_view url) {
  auto applied = apply(config, url);
  if (!applied) return std::unexpected(std::move(applied.error().text));
  return {};
}

void fetch_remote_config(App& app, std::chrono::steady_clock::duration delay, std::string_view url) {
  app.spawn_after(delay, [&app, url] {
    (void)app.spawn([](App& app, std::string_view url) -> boost::asio::awaitable<void> {
      auto& config = app.state<ConfigStore>();
      // Only an explicit false stops it; a missing or odd value leaves automatic fetches on.
      if (auto stored = config.get(AUTO_UPDATE_KEY); stored && stored->is_boolean() && !stored->get<bool>()) co_return;
      const auto applied = co_await app.network([&] { return apply(config, url); });
      if (!applied) logging::warn(REMOTE_CONFIG_LOG_TARGET, "[remote-config] fetch failed: {}", log_text(applied.error()));
    }(app, url));
  });
}

}  // namespace mirelo
