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

namespace mirelo {

class ConfigStore {
 public:
  /// Never fails: any problem with the file reads as empty settings and leaves the file alone.
  static std::shared_ptr<ConfigStore> load(std::filesystem::path path);

  /// A copy of the key's value, or none.
  std::optional<nlohmann::json> get(std::string_view key) const;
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
};

}  // namespace mirelo
