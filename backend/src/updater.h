#pragma once
// The update check: compares the published version with this program's, remembers a newer one
// and tells the page. It never downloads or installs anything.
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <utility>  // before asio's awaitable.hpp, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "product.h"

namespace mirelo {

class App;
class ConfigStore;

inline constexpr std::string_view UPDATER_LOG_TARGET = "mirelo_lib::updater";
inline constexpr std::string_view AUTO_UPDATE_KEY = "auto_update_enabled";
inline constexpr std::string_view LAST_UPDATE_CHECK_KEY = "last_update_check";
inline constexpr std::string_view UPDATE_AVAILABLE_EVENT = "update-available";
/// 30 days: an automatic check is due when more than 2591999 seconds have passed.
inline constexpr std::uint64_t UPDATE_CHECK_INTERVAL = 2592000;
/// Both background fetches wait this long after start-up and allow this long per request.
inline constexpr std::chrono::seconds ONLINE_START_DELAY{5};
inline constexpr std::uint64_t ONLINE_FETCH_TIMEOUT_SECS = 10;
/// The longest version file or remote configuration read; both are a few dozen bytes, and a
/// longer one is refused as a malformed document.
inline constexpr std::size_t ONLINE_DOCUMENT_MAX_BYTES = 65536;

struct UpdateInfo {
  bool available = false;
  std::string current_version;
  std::string latest_version;
  std::string download_url;
  /// {"available", "current_version", "latest_version", "download_url"} in this order.
  nlohmann::ordered_json to_json() const;
  bool operator==(const UpdateInfo&) const = default;
};

/// The newest release found in this run, if any; shared, behind its own lock.
class PendingUpdate {
 public:
  std::optional<UpdateInfo> get() const;
  void set(UpdateInfo info);
  void clear();

 private:
  mutable std::mutex mutex_;
  std::optional<UpdateInfo> info_;
};

/// A Semantic Versioning 2.0.0 version.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build-metadata identifiers
  /// "1.2.3-rc.1+build.5"
  std::string to_string() const;
};

/// MAJOR.MINOR.PATCH with optional "-pre" and "+build"; no leading zeros in numeric parts.
std::expected<SemVer, std::string> parse_semver(std::string_view text);
/// Precedence, then build metadata, so that only identical versions compare equal.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

/// `auto_update_enabled`: a boolean gives its value, anything else true.
bool read_auto_update_enabled(const ConfigStore& config);
/// `last_update_check` when it is a non-negative JSON integer.
std::optional<std::uint64_t> read_last_update_check(const ConfigStore& config);

/// The version document's "version"; the error is the JSON reader's text.
std::expected<std::string, std::string> read_version_payload(std::string_view body);

/// What a check compares against; the defaults are the product's. Tests aim it elsewhere.
struct UpdateSource {
  std::string_view version_url = VERSION_URL;
  std::string_view own_version = PRODUCT_VERSION;
  /// Seconds since 1970 to use as "now"; none reads the wall clock.
  std::optional<std::uint64_t> now;
};

/// Runs the check when it is manual or due; none when an automatic check is not due. A task: it
/// awaits the request without holding its worker.
boost::asio::awaitable<std::expected<std::optional<UpdateInfo>, std::string>> run_update_check(App& app, bool manual,
                                                                                              UpdateSource source = {});

/// After `delay`, the automatic check; an error is logged as a warning.
void startup_update_check(App& app, std::chrono::steady_clock::duration delay = ONLINE_START_DELAY,
                          UpdateSource source = {});

/// GET `url` with a 10-second client; the body when the status is below 400 and the body within
/// ONLINE_DOCUMENT_MAX_BYTES, else the HTTP client's kind of text for the failure. Blocking: a task
/// awaits it on App::network.
std::expected<std::string, std::string> fetch_document(std::string_view url);

}  // namespace mirelo
