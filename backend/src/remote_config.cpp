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
  auto body = fetch_document(url);
  if (!body) return std::unexpected(body.error());
  auto model = read_remote_config(*body);
  if (!model) return std::unexpected(fmt::format("error decoding response body: {}", model.error()));
  if (!*model) return config.set(REMOTE_DEFAULT_MODEL_KEY, nullptr);
  if (!is_valid_model_slug(**model)) return std::unexpected(fmt::format("rejected invalid model slug: {}", escaped_text(**model)));
  return config.set(REMOTE_DEFAULT_MODEL_KEY, **model);
}

void fetch_remote_config(App& app, std::chrono::steady_clock::duration delay, std::string_view url) {
  app.spawn_after(delay, [&app, url] {
    (void)app.spawn([](App& app, std::string_view url) -> boost::asio::awaitable<void> {
      auto& config = app.state<ConfigStore>();
      // Only an explicit false stops it; a missing or odd value leaves automatic fetches on.
      if (auto stored = config.get(AUTO_UPDATE_KEY); stored && stored->is_boolean() && !stored->get<bool>()) co_return;
      const auto applied = co_await app.network([&] { return apply_remote_config(config, url); });
      if (!applied)
        logging::warn(REMOTE_CONFIG_LOG_TARGET, "[remote-config] fetch failed: {}", logging::quote(applied.error()));
    }(app, url));
  });
}

}  // namespace mirelo
