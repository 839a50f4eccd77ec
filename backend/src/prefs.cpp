/*
 * Answers the settings panel's commands: two switches, kept in the config store and the platform's
 * autostart service, and the opening of web pages. A URL is trimmed, checked for its scheme and
 * only then passed to the launcher, whose callback open_settled turns into something a coroutine
 * can await. The setters report failure inside a SimpleResult, while open_url answers with a
 * Rejection.
 */
#include "prefs.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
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

// A malformed sequence arrives as a negative value and counts as text, so trimming stops at it.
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
  // `end` moves just past each code point that is not white space. For " a b " begin is 1 and end
  // becomes 2, then 4, so substr(1, 3) gives "a b"; white space alone leaves end at begin and
  // gives an empty view.
  std::int32_t end = begin;
  for (std::int32_t i = begin; i < static_cast<std::int32_t>(url.size());) {
    if (!is_white_space(next_code_point(url, i))) end = i;
  }
  return url.substr(begin, end - begin);
}

bool is_http_url(std::string_view trimmed) {
  // Only the text is folded, so a prefix passed here must be lower case already.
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
  // A missing value or one of another JSON type reads as true.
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
  // A failed query reads as off, just like a platform without autostart.
  return nlohmann::json(enabled.value_or(false));
}

Answer cmd::set_auto_start(App& app, const Args& args) {
  auto* autostart = app.platform().autostart;
  if (!autostart) return SimpleResult::failure("start at login is not available").to_json();
  return from(args.get<bool>(0) ? autostart->enable() : autostart->disable()).to_json();
}

boost::asio::awaitable<std::expected<std::optional<platform::LaunchOutcome>, std::string>> open_settled(
    platform::Launcher& launcher, const std::string& url, platform::LaunchFinished finished) {
  using Settled = std::expected<std::optional<platform::LaunchOutcome>, std::string>;
  // The initiation owns its copies of url and finished but refers to launcher, which must outlive
  // the wait.
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Settled)>(
      [&launcher, url, finished = std::move(finished)](auto handler) mutable {
        // The launcher reports on the main thread; the task goes on on its own executor.
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        // The handler can be called only once, yet both the launcher's callback and the failed
        // start below need it, so they share it through a pointer. Exactly one of them may fire.
        auto resume = [waiting](Settled settled) {
          auto executor = boost::asio::get_associated_executor(*waiting);
          boost::asio::post(executor, [waiting, settled = std::move(settled)]() mutable {
            (*waiting)(std::move(settled));
          });
        };
        auto started = launcher.open_url(
            url, [resume](std::optional<platform::LaunchOutcome> outcome) { resume(std::move(outcome)); },
            std::move(finished));
        if (!started) resume(std::unexpected(started.error()));
      },
      boost::asio::use_awaitable);
}

boost::asio::awaitable<Answer> cmd::open_url(App& app, Args args) {
  // The trimmed view points into the temporary argument string, so it is copied before that string
  // dies.
  const std::string trimmed(trim_unicode_space(args.get<std::string>(0)));
  if (!is_http_url(trimmed)) co_return Rejection{std::string(NON_HTTP_URL)};
  auto* launcher = app.platform().launcher;
  if (!launcher) co_return Rejection{"no launcher available"};
  // An opener that keeps a browser in the foreground is not waited for beyond the handover; the
  // page has had its answer by the time it fails, so that failure goes to the log.
  auto settled = co_await open_settled(*launcher, trimmed, [](platform::LaunchOutcome late) {
    if (!late.success) logging::warn(LOG_TARGET, "[prefs] open_url: {}", logging::quote(launcher_failure(late)));
  });
  // Three results are told apart: an error means the opener never started, an empty optional means
  // it still runs and counts as success, and an outcome is checked for its status.
  if (!settled) co_return Rejection{settled.error()};
  if (*settled && !(*settled)->success) co_return Rejection{launcher_failure(**settled)};
  co_return nlohmann::json(nullptr);
}

}  // namespace mirelo
