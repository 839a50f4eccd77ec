#pragma once
// Preferences of the settings panel: the idle pill, start at login, opening web pages.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>  // before asio's awaitable.hpp, which uses std::exchange without it

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/system.h"

namespace mirelo {

/// The text of an opener that ended with a failure status.
std::string launcher_failure(const platform::LaunchOutcome& outcome);

/// Starts the opener and waits, without holding the worker, until it has settled: its outcome
/// when it ended within the handover time, none when it still runs; the system's text when it
/// cannot start. `finished` hears of a later end.
boost::asio::awaitable<std::expected<std::optional<platform::LaunchOutcome>, std::string>> open_settled(
    platform::Launcher& launcher, const std::string& url, std::function<void(platform::LaunchOutcome)> finished);

inline constexpr std::string_view NON_HTTP_URL = "refusing to open a non-http(s) URL";

/// Whether the text, trimmed of Unicode white space and compared ignoring ASCII case, starts
/// with "http://" or "https://".
bool is_http_url(std::string_view trimmed);

/// `url` without leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view url);

}  // namespace mirelo
