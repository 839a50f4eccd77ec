#pragma once
// The settings store: config.json as an ordered map from key to JSON value behind one lock.
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json_reply.h"

namespace mirelo {

/// Deepest nesting of arrays and objects a settings document may reach, the object itself counted:
/// a document that reaches this depth is unreadable, as it is for the JSON reader the file format
/// comes from (its recursion limit of 128 refuses the 128th level).
inline constexpr std::size_t SETTINGS_MAX_DEPTH = 128;

/// The settings a config.json holds, or none when its bytes are not a settings document (not an
/// object after blanks, a syntax error, invalid UTF-8, anything after the object, too deep). A key
/// given twice keeps its last value; `repeated`, when given, receives every member the document
/// gave twice, at any depth.
std::optional<std::map<std::string, nlohmann::json, std::less<>>> parse_settings(
    std::string_view bytes, json_reply::RepeatedMembers* repeated = nullptr);

class ConfigStore {
 public:
  /// Never fails: any problem with the file reads as empty settings and leaves the file alone. A
  /// file that exists but could not be read is moved aside before the first save replaces it.
  static std::shared_ptr<ConfigStore> load(std::filesystem::path path);

  /// A copy of the key's value, or none.
  std::optional<nlohmann::json> get(std::string_view key) const;
  /// get(), with the members that the file gave twice inside the value, for readers of records
  /// that refuse a repeated member. A value stored since the load has none.
  std::optional<json_reply::Document> get_document(std::string_view key) const;
  /// Stores the value (null removes the key) and saves the whole map. On a failed save the
  /// change stays in memory and the error is the operating system's text.
  std::expected<void, std::string> set(std::string_view key, nlohmann::json value);

  const std::filesystem::path& path() const { return path_; }

  explicit ConfigStore(std::filesystem::path path, std::map<std::string, nlohmann::json, std::less<>> values = {})
      : path_(std::move(path)), values_(std::move(values)) {}

 private:
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::map<std::string, nlohmann::json, std::less<>> values_;
  // Members the loaded file gave twice, by pointer from the file's root; a key's share goes when
  // the key is set. Guarded by mutex_.
  json_reply::RepeatedMembers repeated_;
  // The file at path_ held something that could not be read: it is the user's, so the first save
  // moves it to "<path>.corrupt" instead of overwriting it. Guarded by mutex_.
  bool keep_unreadable_ = false;
};

}  // namespace mirelo
