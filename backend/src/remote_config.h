#pragma once
// The remote configuration: the product's asset host supplies the default enhancement model.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "product.h"
#include "updater.h"

namespace mirelo {

class App;
class ConfigStore;

inline constexpr std::string_view REMOTE_CONFIG_LOG_TARGET = "mirelo_lib::remote_config";

/// The document's "defaultEnhancerModel" (none when absent or null); the error is the JSON
/// reader's text.
std::expected<std::optional<std::string>, std::string> read_remote_config(std::string_view body);

/// Fetches the document and stores or removes "remoteDefaultEnhancerModel"; the error text of
/// the first failure. `url` is the product's; tests aim it elsewhere. Blocking: the background
/// task awaits it on App::network.
std::expected<void, std::string> apply_remote_config(ConfigStore& config, std::string_view url = REMOTE_CONFIG_URL);

/// After `delay`, unless automatic checks are stored as off, one fetch; failures are logged.
void fetch_remote_config(App& app, std::chrono::steady_clock::duration delay = ONLINE_START_DELAY,
                         std::string_view url = REMOTE_CONFIG_URL);

}  // namespace mirelo
