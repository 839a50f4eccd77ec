/*
 * Decides whether a newer version has been published and keeps the answer for the page.
 * run_update_check does the work for both the delayed start-up check and the check_for_updates
 * command: it tests whether a check is due, fetches the version document on the network pool,
 * parses both versions and compares them. A newer version goes into PendingUpdate, which the other
 * commands read and clear, and is announced by an event. The time of the check is stored only
 * after both versions have parsed, so a failed check does not postpone the next automatic one.
 */
#include "updater.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "app.h"
#include "commands.h"
#include "config.h"
#include "http.h"
#include "json_reply.h"
#include "logging.h"

namespace mirelo {
namespace {

// Fixed ASCII ranges keep the result independent of the locale and turn down the bytes of
// multi-byte characters.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

std::string describe_char(std::string_view rest) {
  return rest.empty() ? "unexpected end of input" : fmt::format("unexpected character '{}'", rest.front());
}

/// One numeric part of MAJOR.MINOR.PATCH; consumes its digits from `rest`.
std::expected<std::uint64_t, std::string> read_number(std::string_view& rest, std::string_view what) {
  std::size_t length = 0;
  while (length < rest.size() && is_digit(rest[length])) ++length;
  if (length == 0) return std::unexpected(fmt::format("{} while parsing {} version number", describe_char(rest), what));
  // A lone "0" is a valid number, "01" is not.
  if (length > 1 && rest[0] == '0') return std::unexpected(fmt::format("invalid leading zero in {} version number", what));
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + length, value);
  // The range is known to hold only digits, so overflow is the one failure left:
  // 18446744073709551616 is one too many.
  if (ec != std::errc()) return std::unexpected(fmt::format("value of {} version number exceeds u64::MAX", what));
  rest.remove_prefix(length);
  return value;
}

/// Dot-separated identifiers up to `stop` (or the end); consumes them from `rest`.
std::expected<std::vector<std::string>, std::string> read_identifiers(std::string_view& rest, bool pre_release) {
  const std::string_view what = pre_release ? "pre-release identifier" : "build metadata";
  std::vector<std::string> identifiers;
  while (true) {
    std::size_t length = 0;
    while (length < rest.size() && is_identifier_char(rest[length])) ++length;
    // Reached at the start and after each dot. "rc..1" and "rc." both report an empty segment,
    // while "rc.!" names the character.
    if (length == 0) {
      if (rest.empty() || rest.front() == '.' || rest.front() == '+')
        return std::unexpected(fmt::format("empty identifier segment in {}", what));
      return std::unexpected(fmt::format("{} while parsing {}", describe_char(rest), what));
    }
    std::string_view identifier = rest.substr(0, length);
    // "rc.01" is refused, but "01a" passes because it is not purely numeric, and build metadata
    // may keep its zeros.
    if (pre_release && all_digits(identifier) && identifier.size() > 1 && identifier[0] == '0')
      return std::unexpected(fmt::format("invalid leading zero in {}", what));
    identifiers.emplace_back(identifier);
    rest.remove_prefix(length);
    // Stops at the first character that is neither part of an identifier nor a dot and leaves it
    // for parse_semver to judge. From "rc.1+build.5" this takes "rc" and "1" and leaves
    // "+build.5".
    if (rest.empty() || rest.front() != '.') return identifiers;
    rest.remove_prefix(1);
  }
}

/// Numeric identifiers numerically and below alphanumeric ones, alphanumeric ones by ASCII.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_number = all_digits(a), b_number = all_digits(b);
  if (a_number && b_number) {
    // Leading zeros appear only in build metadata; the value decides first, the spelling after.
    auto strip = [](std::string_view s) {
      while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
      return s;
    };
    const auto sa = strip(a), sb = strip(b);
    // Without leading zeros the longer string of digits is the larger number, and equal lengths
    // compare digit by digit. Nothing is converted, so identifiers too long for 64 bits still
    // order correctly.
    if (auto c = sa.size() <=> sb.size(); c != 0) return c;
    if (auto c = sa.compare(sb) <=> 0; c != 0) return c;
    // "7" and "007" have the same value; the shorter spelling goes first, so different texts do
    // not compare equal.
    if (auto c = a.size() <=> b.size(); c != 0) return c;
    return std::strong_ordering::equal;
  }
  if (a_number != b_number) return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  // When one list is the beginning of the other, the shorter ranks lower: "rc" comes before
  // "rc.1".
  return a.size() <=> b.size();
}

std::uint64_t wall_clock_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
  // number.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// read_version_payload takes its member by position in this list, so "version" has to stay first.
constexpr std::string_view VERSION_PAYLOAD_FIELDS[] = {"version"};

}  // namespace

nlohmann::ordered_json UpdateInfo::to_json() const {
  nlohmann::ordered_json out;
  // ordered_json keeps the order of insertion, so these assignments fix the order of the members
  // in the output.
  out["available"] = available;
  out["current_version"] = current_version;
  out["latest_version"] = latest_version;
  out["download_url"] = download_url;
  return out;
}

// Returns a copy, so the caller can use it after the lock is released while another thread sets or
// clears the value.
std::optional<UpdateInfo> PendingUpdate::get() const {
  std::lock_guard lock(mutex_);
  return info_;
}
void PendingUpdate::set(UpdateInfo info) {
  std::lock_guard lock(mutex_);
  info_ = std::move(info);
}
void PendingUpdate::clear() {
  std::lock_guard lock(mutex_);
  info_.reset();
}

// An empty list leaves out its separator as well, so a version read by parse_semver prints exactly
// as it was written.
std::string SemVer::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += fmt::format("-{}", fmt::join(pre, "."));
  if (!build.empty()) out += fmt::format("+{}", fmt::join(build, "."));
  return out;
}

// Consumes the text from left to right; each step removes what it has read from `rest`, and
// whatever remains at the end is an error.
std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  if (text.empty()) return std::unexpected("empty string, expected a semver version");
  std::string_view rest = text;
  SemVer version;
  const std::pair<std::uint64_t*, std::string_view> parts[] = {
      {&version.major, "major"}, {&version.minor, "minor"}, {&version.patch, "patch"}};
  for (std::size_t i = 0; i < 3; ++i) {
    auto number = read_number(rest, parts[i].second);
    if (!number) return std::unexpected(number.error());
    *parts[i].first = *number;
    if (i < 2) {
      // The message names the part that should have followed: "1.2" ends with "unexpected end of
      // input while parsing patch version number".
      if (rest.empty() || rest.front() != '.')
        return std::unexpected(fmt::format("{} while parsing {} version number", describe_char(rest), parts[i + 1].second));
      rest.remove_prefix(1);
    }
  }
  if (!rest.empty() && rest.front() == '-') {
    rest.remove_prefix(1);
    auto pre = read_identifiers(rest, true);
    if (!pre) return std::unexpected(pre.error());
    version.pre = std::move(*pre);
  }
  // Tested after the pre-release because a '-' behind the '+' belongs to the metadata: "1.0.0+a-b"
  // has no pre-release and one build identifier, "a-b".
  if (!rest.empty() && rest.front() == '+') {
    rest.remove_prefix(1);
    auto build = read_identifiers(rest, false);
    if (!build) return std::unexpected(build.error());
    version.build = std::move(*build);
  }
  // Also catches what read_identifiers stopped at, so "1.2.3-rc!" fails here on the '!'.
  if (!rest.empty()) return std::unexpected(fmt::format("unexpected character '{}' after patch version number", rest.front()));
  return version;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version without a pre-release ranks above the same version with one.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  // Build metadata breaks the last tie, so 1.2.3-rc.1 < 1.2.3 < 1.2.3+5, and a release that
  // differs only by higher metadata counts as an update.
  return compare_identifiers(a.build, b.build);
}

bool read_auto_update_enabled(const ConfigStore& config) {
  auto value = config.get(AUTO_UPDATE_KEY);
  return !(value && value->is_boolean()) || value->get<bool>();
}

std::optional<std::uint64_t> read_last_update_check(const ConfigStore& config) {
  auto value = config.get(LAST_UPDATE_CHECK_KEY);
  if (!value) return std::nullopt;
  // The JSON parser stores non-negative integers as unsigned; the signed branch below covers a
  // value that was set from a signed C++ integer. Negative numbers, fractions and other types
  // count as no earlier check.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

std::expected<std::string, std::string> read_version_payload(std::string_view body) {
  return json_reply::read_document<std::string>(body, [](const json_reply::Place& root) -> std::expected<std::string, std::string> {
    auto members = json_reply::read_record(root, "VersionPayload", VERSION_PAYLOAD_FIELDS, json_reply::Form::Object);
    if (!members) return std::unexpected(members.error());
    auto version = json_reply::read_string((*members)[0]);
    if (!version) return std::unexpected(version.error());
    // The reader succeeded but found no such member; a member of the wrong type has already
    // returned its own error above.
    if (!*version) return std::unexpected("missing field `version`");
    return std::move(**version);
  });
}

// Both callbacks return false to give up the transfer and note why in the locals declared here,
// which the checks after the call turn into messages.
std::expected<std::string, std::string> fetch_document(std::string_view url) {
  auto client = build_http_client(ONLINE_FETCH_TIMEOUT_SECS);
  if (!client) return std::unexpected(fmt::format("builder error: {}", client.error()));
  int status = 0;
  bool too_long = false;
  std::string body;
  // Read as it arrives and given up past the limit: a host that sends without end would
  // otherwise fill the program's memory before the document could be refused.
  auto head = client->stream(
      HttpRequest::get(std::string(url)),
      [&status](const HttpResponseHead& head) {
        status = head.status;
        return status < 400 || status > 599;
      },
      [&](std::string_view piece) {
        // Tested before appending, so the body never grows past the limit; a document of exactly
        // 65536 bytes is still accepted.
        too_long = body.size() + piece.size() > ONLINE_DOCUMENT_MAX_BYTES;
        if (!too_long) body.append(piece);
        return !too_long;
      });
  // The reasons noted by the callbacks are tested before stream's own result, so an error status
  // or an over-long body is reported as such and not as a failed request.
  if (status >= 400 && status <= 599)
    return std::unexpected(fmt::format("HTTP status {} error ({}) for url ({})", status < 500 ? "client" : "server",
                                       http_status_text(status), url));
  if (too_long)
    return std::unexpected(fmt::format("error decoding response body: the document is longer than {} bytes", ONLINE_DOCUMENT_MAX_BYTES));
  if (!head) return std::unexpected(fmt::format("error sending request for url ({}): {}", url, head.error().text));
  return body;
}

// `source` holds string views that are read again after the await, so the text behind them has to
// outlive the task; the default constants do.
boost::asio::awaitable<std::expected<std::optional<UpdateInfo>, std::string>> run_update_check(App& app, bool manual,
                                                                                              UpdateSource source) {
  auto& config = app.state<ConfigStore>();
  const std::uint64_t now = source.now.value_or(wall_clock_seconds());
  const auto last = read_last_update_check(config);
  const bool automatic = read_auto_update_enabled(config);
  // Without an earlier check the whole time since 1970 counts as elapsed, which makes the check
  // due. A stored time in the future gives 0 instead of wrapping around: now 1000 and last 5000 is
  // 0, not a huge number, so the check waits until the clock has caught up.
  const std::uint64_t elapsed = last ? (now > *last ? now - *last : 0) : now;
  // Not being due is a success without a value, which callers can tell from an error.
  if (!manual && !(automatic && elapsed > UPDATE_CHECK_INTERVAL - 1)) co_return std::optional<UpdateInfo>();

  auto body = co_await app.network([&] { return fetch_document(source.version_url); });
  if (!body) co_return std::unexpected(body.error());
  auto published = read_version_payload(*body);
  if (!published) co_return std::unexpected(fmt::format("error decoding response body: {}", published.error()));

  // A release tag such as "v1.4.0" is accepted from the server; this program's own version gets no
  // such treatment and has to be plain.
  std::string_view latest_text = *published;
  while (latest_text.starts_with('v')) latest_text.remove_prefix(1);
  auto latest = parse_semver(latest_text);
  if (!latest) co_return std::unexpected(fmt::format("invalid version from server: {}", latest.error()));
  auto current = parse_semver(source.own_version);
  if (!current) co_return std::unexpected(fmt::format("invalid local version: {}", current.error()));

  UpdateInfo info{.available = compare_semver(*latest, *current) > 0,
                  .current_version = current->to_string(),
                  .latest_version = latest->to_string(),
                  .download_url = std::string(DOWNLOAD_PAGE_URL)};
  (void)config.set(LAST_UPDATE_CHECK_KEY, now);
  if (info.available) {
    // Stored before the event goes out, so a page that reacts by asking for the pending update
    // finds it. A check that finds nothing newer leaves an earlier entry in place.
    app.state<PendingUpdate>().set(info);
    app.emit(UPDATE_AVAILABLE_EVENT, info.to_json());
  }
  co_return std::optional<UpdateInfo>(std::move(info));
}

void startup_update_check(App& app, std::chrono::steady_clock::duration delay, UpdateSource source) {
  // The coroutine lambda captures nothing and takes the app and source as parameters, because
  // parameters are kept in the coroutine's own frame. Captures would live in the temporary lambda
  // object, which is gone before the task has finished.
  app.spawn_after(delay, [&app, source] {
    (void)app.spawn([](App& app, UpdateSource source) -> boost::asio::awaitable<void> {
      const auto checked = co_await run_update_check(app, false, source);
      if (!checked)
        logging::warn(UPDATER_LOG_TARGET, "[updater] startup check failed: {}", logging::quote(checked.error()));
    }(app, source));
  });
}

// A manual check that finds nothing newer still answers with the full object, its "available"
// false; null means an automatic check that was not due.
boost::asio::awaitable<Answer> cmd::check_for_updates(App& app, Args args) {
  auto checked = co_await run_update_check(app, args.get<bool>(0));
  if (!checked) co_return Rejection{checked.error()};
  if (!*checked) co_return nullptr;
  co_return (*checked)->to_json();
}

Answer cmd::get_pending_update(App& app, const Args&) {
  auto info = app.state<PendingUpdate>().get();
  if (!info) return nullptr;
  return info->to_json();
}

Answer cmd::clear_pending_update(App& app, const Args&) {
  app.state<PendingUpdate>().clear();
  return nullptr;
}

Answer cmd::get_auto_update_enabled(App& app, const Args&) { return read_auto_update_enabled(app.state<ConfigStore>()); }

// Takes effect at the next automatic check, since run_update_check reads the setting each time; an
// update already pending stays.
Answer cmd::set_auto_update_enabled(App& app, const Args& args) {
  if (auto saved = app.state<ConfigStore>().set(AUTO_UPDATE_KEY, args.get<bool>(0)); !saved) return Rejection{saved.error()};
  return nullptr;
}

}  // namespace mirelo
