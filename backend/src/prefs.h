#pragma once
// Preferences of the settings panel: the idle pill, start at login, opening web pages.
#include <string>
#include <string_view>

namespace mirelo {
namespace platform {
struct LaunchOutcome;
}

/// The text of an opener that ended with a failure status.
std::string launcher_failure(const platform::LaunchOutcome& outcome);

inline constexpr std::string_view NON_HTTP_URL = "refusing to open a non-http(s) URL";

/// Whether the text, trimmed of Unicode white space and compared ignoring ASCII case, starts
/// with "http://" or "https://".
bool is_http_url(std::string_view trimmed);

/// `url` without leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view url);

}  // namespace mirelo
