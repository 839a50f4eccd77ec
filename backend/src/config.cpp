#include "config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace mirelo {

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::map<std::string, nlohmann::json, std::less<>> read_values(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};

  // The JSON reader would quietly skip a byte-order mark; the settings file must start with the
  // object itself (after white space), so anything else reads as no settings.
  std::size_t first = 0;
  while (first < bytes.size() && is_json_space(bytes[first])) ++first;
  if (first == bytes.size() || bytes[first] != '{') return {};

  // Strict parsing refuses anything but white space after the object; invalid UTF-8 anywhere is a
  // syntax error (outside strings no byte above 0x7f is valid JSON), and a repeated key keeps its
  // last value.
  nlohmann::json parsed = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return {};
  std::map<std::string, nlohmann::json, std::less<>> values;
  for (auto& [key, value] : parsed.items()) values.emplace(key, std::move(value));
  return values;
}

std::string os_error(int error) { return std::system_category().message(error); }

/// Writes `bytes` to `tmp` (created or truncated) and renames it over `path`, so the settings file
/// is only ever replaced whole.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, const std::string& bytes) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  std::filesystem::path tmp = path;
  tmp.replace_extension("json.tmp");

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error(errno));
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return std::unexpected(os_error(error));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(os_error(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace

std::shared_ptr<ConfigStore> ConfigStore::load(std::filesystem::path path) {
  auto values = read_values(path);
  return std::make_shared<ConfigStore>(std::move(path), std::move(values));
}

std::optional<nlohmann::json> ConfigStore::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::expected<void, std::string> ConfigStore::set(std::string_view key, nlohmann::json value) {
  {
    std::lock_guard lock(mutex_);
    if (value.is_null()) {
      if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
    } else {
      values_.insert_or_assign(std::string(key), std::move(value));
    }
  }

  // Held across the write so two saves never interleave and readers see the map as saved.
  std::lock_guard lock(mutex_);
  // nlohmann's objects are byte-ordered maps, so nested objects come out sorted as well.
  nlohmann::json document = nlohmann::json::object();
  for (const auto& [k, v] : values_) document.emplace(k, v);
  // Strings that are not valid UTF-8 can only come from the program itself; writing a
  // replacement character beats throwing in the middle of a save.
  std::string text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  return replace_file(path_, text);
}

}  // namespace mirelo
