#include "config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "logging.h"

namespace mirelo {

namespace {

constexpr std::string_view LOG_TARGET = "mirelo_lib::config";

using Values = std::map<std::string, nlohmann::json, std::less<>>;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/// Builds the document as nlohmann's own DOM reader does, but stops the parse at the first array or
/// object that reaches SETTINGS_MAX_DEPTH: a deeper document would overflow the stack later, when it
/// is copied, written or destroyed, and grows a hundredfold in the pretty layout.
class DepthLimitedReader {
 public:
  using json = nlohmann::json;
  explicit DepthLimitedReader(json& root) : dom_(root, /*allow_exceptions_=*/false) {}

  bool null() { return scalar() && dom_.null(); }
  bool boolean(bool value) { return scalar() && dom_.boolean(value); }
  bool number_integer(json::number_integer_t value) { return scalar() && dom_.number_integer(value); }
  bool number_unsigned(json::number_unsigned_t value) { return scalar() && dom_.number_unsigned(value); }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    return scalar() && dom_.number_float(value, text);
  }
  bool string(json::string_t& value) { return scalar() && dom_.string(value); }
  bool binary(json::binary_t& value) { return scalar() && dom_.binary(value); }
  bool start_object(std::size_t size) {
    repeats_.start_object();
    return enter() && dom_.start_object(size);
  }
  bool key(json::string_t& value) {
    repeats_.key(value);
    return dom_.key(value);
  }
  bool end_object() {
    repeats_.end_container();
    return leave() && dom_.end_object();
  }
  bool start_array(std::size_t size) {
    repeats_.start_array();
    return enter() && dom_.start_array(size);
  }
  bool end_array() {
    repeats_.end_container();
    return leave() && dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    return dom_.parse_error(position, token, error);
  }
  bool failed() const { return too_deep_ || dom_.is_errored(); }
  /// The members the document gave twice: the values keep the last of them, as the file format
  /// wants, but records stored in the settings refuse a repeated member of their own.
  json_reply::RepeatedMembers repeated() && { return std::move(repeats_).take(); }

 private:
  bool enter() {
    if (++depth_ >= SETTINGS_MAX_DEPTH) too_deep_ = true;
    return !too_deep_;
  }
  bool leave() {
    --depth_;
    return true;
  }
  bool scalar() {
    repeats_.scalar();
    return true;
  }
  nlohmann::detail::json_sax_dom_parser<json> dom_;
  json_reply::RepeatTracker repeats_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

/// The whole file, or none when it cannot be read; `missing` tells that there is no file at all.
std::optional<std::string> read_bytes(const std::filesystem::path& path, bool& missing) {
  missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT || errno == ENOTDIR;
    return std::nullopt;
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {  // a folder, an I/O error
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::string os_error(int error) { return std::system_category().message(error); }

/// Moves the unreadable settings file to "<path>.corrupt", replacing an older copy there, and says
/// so in the log. A file that has gone in the meantime needs no move.
std::expected<void, std::string> move_aside(const std::filesystem::path& path) {
  std::filesystem::path aside = path;
  aside += ".corrupt";
  int error = ::rename(path.c_str(), aside.c_str()) == 0 ? 0 : errno;
  if (error == EISDIR || error == ENOTDIR || error == ENOTEMPTY || error == EEXIST) {
    // A folder on either side, which rename cannot replace: the older copy goes first.
    std::error_code ec;
    std::filesystem::remove_all(aside, ec);
    if (ec) error = ec.value();
    else error = ::rename(path.c_str(), aside.c_str()) == 0 ? 0 : errno;
  }
  if (error == ENOENT) return {};
  if (error != 0) return std::unexpected(os_error(error));
  logging::warn(LOG_TARGET, "[config] {} could not be read; moved it to {} before saving the settings",
                logging::quote(path.string()), logging::quote(aside.string()));
  return {};
}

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

std::optional<Values> parse_settings(std::string_view bytes, json_reply::RepeatedMembers* repeated) {
  // The JSON reader would quietly skip a byte-order mark; the settings file must start with the
  // object itself (after white space), so anything else reads as no settings.
  std::size_t first = 0;
  while (first < bytes.size() && is_json_space(bytes[first])) ++first;
  if (first == bytes.size() || bytes[first] != '{') return std::nullopt;

  // Strict parsing refuses anything but white space after the object; invalid UTF-8 anywhere is a
  // syntax error (outside strings no byte above 0x7f is valid JSON), and a repeated key keeps its
  // last value.
  nlohmann::json parsed;
  DepthLimitedReader reader(parsed);
  const bool complete = nlohmann::json::sax_parse(bytes, &reader, nlohmann::json::input_format_t::json, /*strict=*/true);
  if (!complete || reader.failed() || !parsed.is_object()) return std::nullopt;
  if (repeated) *repeated = std::move(reader).repeated();
  Values values;
  for (auto& [key, value] : parsed.items()) values.emplace(key, std::move(value));
  return values;
}

std::shared_ptr<ConfigStore> ConfigStore::load(std::filesystem::path path) {
  bool missing = false;
  const auto bytes = read_bytes(path, missing);
  json_reply::RepeatedMembers repeated;
  auto values = bytes ? parse_settings(*bytes, &repeated) : std::nullopt;
  // Blanks alone hold nothing worth keeping; anything else that did not read is the user's.
  const bool blank = bytes && std::all_of(bytes->begin(), bytes->end(), is_json_space);
  const bool keep = !missing && !values && !blank;
  auto store = std::make_shared<ConfigStore>(std::move(path), std::move(values).value_or(Values{}));
  store->keep_unreadable_ = keep;
  store->repeated_ = std::move(repeated);
  return store;
}

std::optional<nlohmann::json> ConfigStore::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::optional<json_reply::Document> ConfigStore::get_document(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return json_reply::Document(it->second, repeated_.below(nlohmann::json::json_pointer() / std::string(key)));
}

std::expected<void, std::string> ConfigStore::set(std::string_view key, nlohmann::json value) {
  {
    std::lock_guard lock(mutex_);
    repeated_.forget_below(nlohmann::json::json_pointer() / std::string(key));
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
  if (keep_unreadable_) {
    // What could not be read is never overwritten: when it cannot be moved aside, the save fails.
    if (auto moved = move_aside(path_); !moved) return moved;
    keep_unreadable_ = false;
  }
  return replace_file(path_, text);
}

}  // namespace mirelo
