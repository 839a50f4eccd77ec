#include "prefs.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "app.h"
#include "commands.h"
#include "config.h"
#include "logging.h"
#include "platform/system.h"

namespace mirelo {

std::string launcher_failure(const platform::LaunchOutcome& outcome) {
  return fmt::format("Launcher {} failed with {}", outcome.command_line, outcome.status);
}

namespace {

constexpr std::string_view ALWAYS_SHOW_OVERLAY = "alwaysShowOverlay";
constexpr std::string_view LOG_TARGET = "mirelo_lib::prefs";

// The code point starting at `i` (advancing `i`), or a negative value on a malformed sequence.
UChar32 next_code_point(std::string_view s, std::int32_t& i) {
  UChar32 c;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, static_cast<std::int32_t>(s.size()), c);
  return c;
}

bool is_white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

SimpleResult from(const std::expected<void, std::string>& r) {
  return r ? SimpleResult::ok() : SimpleResult::failure(r.error());
}

}  // namespace

std::string_view trim_unicode_space(std::string_view url) {
  std::int32_t begin = 0;
  while (begin < static_cast<std::int32_t>(url.size())) {
    std::int32_t next = begin;
    if (!is_white_space(next_code_point(url, next))) break;
    begin = next;
  }
  std::int32_t end = begin;
  for (std::int32_t i = begin; i < static_cast<std::int32_t>(url.size());) {
    if (!is_white_space(next_code_point(url, i))) end = i;
  }
  return url.substr(begin, end - begin);
}

bool is_http_url(std::string_view trimmed) {
  auto starts_with_ascii_ci = [&](std::string_view prefix) {
    if (trimmed.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = trimmed[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return starts_with_ascii_ci("https://") || starts_with_ascii_ci("http://");
}

Answer cmd::get_always_show_overlay(App& app, const Args&) {
  auto value = app.state<ConfigStore>().get(ALWAYS_SHOW_OVERLAY);
  if (value && value->is_boolean()) return *value;
  return nlohmann::json(true);
}

Answer cmd::set_always_show_overlay(App& app, const Args& args) {
  return from(app.state<ConfigStore>().set(ALWAYS_SHOW_OVERLAY, args.get<bool>(0))).to_json();
}

Answer cmd::get_auto_start(App& app, const Args&) {
  auto* autostart = app.platform().autostart;
  if (!autostart) return nlohmann::json(false);
  auto enabled = autostart->is_enabled();
  return nlohmann::json(enabled.value_or(false));
}

Answer cmd::set_auto_start(App& app, const Args& args) {
  auto* autostart = app.platform().autostart;
  if (!autostart) return SimpleResult::failure("start at login is not available").to_json();
  return from(args.get<bool>(0) ? autostart->enable() : autostart->disable()).to_json();
}

Answer cmd::open_url(App& app, const Args& args) {
  const std::string trimmed(trim_unicode_space(args.get<std::string>(0)));
  if (!is_http_url(trimmed)) return Rejection{std::string(NON_HTTP_URL)};
  auto* launcher = app.platform().launcher;
  if (!launcher) return Rejection{"no launcher available"};
  // An opener still running when the address has been handed over (one that keeps a browser in
  // the foreground) is not waited for; the page has had its answer by the time it fails, so the
  // failure goes to the log.
  auto outcome = launcher->open_url(trimmed, [](platform::LaunchOutcome late) {
    if (!late.success) logging::warn(LOG_TARGET, "[prefs] open_url: {}", logging::quote(launcher_failure(late)));
  });
  if (!outcome) return Rejection{outcome.error()};
  if (*outcome && !(*outcome)->success) return Rejection{launcher_failure(**outcome)};
  return nlohmann::json(nullptr);
}

}  // namespace mirelo
