#include "logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

namespace mirelo::logging {

namespace {

namespace fs = std::filesystem;
using spdlog::memory_buf_t;

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::trace;
}

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::err:
    case spdlog::level::critical: return "ERROR";
    case spdlog::level::warn: return "WARN";
    case spdlog::level::info: return "INFO";
    case spdlog::level::debug: return "DEBUG";
    default: return "TRACE";
  }
}

/// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" in UTC; the logger name carries the target.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, memory_buf_t& dest) override {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(msg.time.time_since_epoch()).count();
    if (seconds != cached_second_) {
      std::time_t t = static_cast<std::time_t>(seconds);
      std::tm tm{};
      gmtime_r(&t, &tm);
      char buffer[32];
      std::size_t n = std::strftime(buffer, sizeof buffer, "[%Y-%m-%d][%H:%M:%S][", &tm);
      cached_prefix_.assign(buffer, n);
      cached_second_ = seconds;
    }
    dest.append(cached_prefix_.data(), cached_prefix_.data() + cached_prefix_.size());
    dest.append(msg.logger_name.data(), msg.logger_name.data() + msg.logger_name.size());
    dest.push_back(']');
    dest.push_back('[');
    auto level = level_name(msg.level);
    dest.append(level.data(), level.data() + level.size());
    dest.push_back(']');
    dest.push_back(' ');
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }

 private:
  long long cached_second_ = -1;
  std::string cached_prefix_;
};

std::string rotation_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d_%H-%M-%S", &tm);
  return std::string(buffer, n);
}

/// The dated part of a rotated file's name as (date, counter) so "_10" sorts after "_9".
std::pair<std::string, unsigned long> dated_key(std::string_view dated) {
  constexpr std::size_t stamp_length = 19;  // YYYY-MM-DD_HH-MM-SS
  if (dated.size() > stamp_length + 1 && dated[stamp_length] == '_') {
    unsigned long n = 0;
    auto digits = dated.substr(stamp_length + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc() && end == digits.data() + digits.size())
      return {std::string(dated.substr(0, stamp_length)), n};
  }
  return {std::string(dated), 0};
}

/// The live file "<name>.log", appended to; before a write would take it past LOG_MAX_FILE_SIZE
/// it becomes "<name>_<date>.log" and at most LOG_ROTATION_KEEP dated files stay beside it.
/// Each line goes out with one write, so a crash loses nothing already logged.
class RotatingFile {
 public:
  static std::expected<std::unique_ptr<RotatingFile>, std::string> open(fs::path dir, std::string name) {
    auto file = std::unique_ptr<RotatingFile>(new RotatingFile(std::move(dir), std::move(name)));
    if (auto opened = file->open_live(); !opened) return std::unexpected(opened.error());
    return file;
  }
  ~RotatingFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  void append(std::string_view line) {
    if (size_ > 0 && size_ + line.size() > LOG_MAX_FILE_SIZE) rotate();
    while (fd_ >= 0 && !line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      line.remove_prefix(static_cast<std::size_t>(n));
      size_ += static_cast<std::size_t>(n);
    }
  }

 private:
  RotatingFile(fs::path dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}

  fs::path live_path() const { return dir_ / (name_ + ".log"); }

  std::expected<void, std::string> open_live() {
    fd_ = ::open(live_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) return std::unexpected(std::system_category().message(errno));
    struct stat st {};
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
    return {};
  }

  void rotate() {
    ::close(fd_);
    fd_ = -1;
    prune_dated_files();
    std::string stamp = rotation_stamp();
    fs::path target = dir_ / (name_ + "_" + stamp + ".log");
    std::error_code ec;
    for (unsigned n = 1; fs::exists(target, ec); ++n) target = dir_ / (name_ + "_" + stamp + "_" + std::to_string(n) + ".log");
    // When the move fails the live file keeps growing rather than losing lines.
    fs::rename(live_path(), target, ec);
    (void)open_live();
  }

  void prune_dated_files() {
    const std::string prefix = name_ + "_";
    std::vector<std::pair<std::pair<std::string, unsigned long>, fs::path>> dated;
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      std::string file = it->path().filename().string();
      if (!file.starts_with(prefix)) continue;
      std::string_view rest = std::string_view(file).substr(prefix.size());
      if (rest.ends_with(".log.bak")) {
        rest.remove_suffix(8);
      } else if (rest.ends_with(".log")) {
        rest.remove_suffix(4);
      } else {
        continue;
      }
      dated.emplace_back(dated_key(rest), it->path());
    }
    std::sort(dated.begin(), dated.end());
    const std::size_t keep = LOG_ROTATION_KEEP - 1;
    for (std::size_t i = 0; i + keep < dated.size(); ++i) fs::remove(dated[i].second, ec);
  }

  fs::path dir_;
  std::string name_;
  int fd_ = -1;
  std::size_t size_ = 0;
};

/// Formats each record once and writes it to standard output and, after init, to the log file.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LineSink() { set_formatter_(std::make_unique<LineFormatter>()); }

  std::expected<void, std::string> open_file(const fs::path& dir, std::string_view product) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
    auto file = RotatingFile::open(dir, std::string(product));
    if (!file) return std::unexpected(file.error());
    std::lock_guard lock(mutex_);
    file_ = std::move(*file);
    return {};
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    line_.clear();
    formatter_->format(msg, line_);
    // The file is the record and gets every line at once. Standard output keeps the C library's
    // buffering (line by line on a terminal), pushed out at once for warnings and errors: a write
    // per line to both would halve the rate at which the program can log.
    std::fwrite(line_.data(), 1, line_.size(), stdout);
    if (msg.level >= spdlog::level::warn) std::fflush(stdout);
    if (file_) file_->append(std::string_view(line_.data(), line_.size()));
  }
  void flush_() override { std::fflush(stdout); }

 private:
  memory_buf_t line_;
  std::unique_ptr<RotatingFile> file_;
};

LineSink& outputs() {
  static LineSink sink;
  return sink;
}

bool own_target(std::string_view target) {
  constexpr std::string_view root = "mirelo_lib";
  return target == root || (target.starts_with(root) && target.substr(root.size()).starts_with("::"));
}

}  // namespace

namespace {

constexpr std::string_view MARKER_START = "\u2026[", MARKER_END = " more bytes]";
// The marker's count is at most 20 digits; reserving room for the longest keeps the cut simple.
constexpr std::size_t MARKER_ROOM = MARKER_START.size() + 20 + MARKER_END.size();

void append_marker(std::string& out, std::size_t left_out) {
  out += MARKER_START;
  out += std::to_string(left_out);
  out += MARKER_END;
}

/// The first bytes of `text` that fit `limit` with the marker, cut between two UTF-8 characters.
std::string cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t keep = limit > MARKER_ROOM ? limit - MARKER_ROOM : 0;
  // Back to the start of a character: a continuation byte is 10xxxxxx.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  std::string out(text.substr(0, keep));
  append_marker(out, text.size() - keep);
  return out;
}

constexpr char HEX_DIGITS[] = "0123456789abcdef";

void append_byte_escape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += HEX_DIGITS[byte >> 4];
  out += HEX_DIGITS[byte & 0xF];
}

/// The length of the valid UTF-8 sequence at `i` (shortest form, no surrogates, at most
/// U+10FFFF), or 0 when the byte there does not start one.
std::size_t utf8_length(std::string_view text, std::size_t i) {
  auto at = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
  auto tail = [&](std::size_t k) { return (at(k) & 0xC0) == 0x80; };
  const unsigned char lead = at(0);
  if (lead >= 0xC2 && lead <= 0xDF) return tail(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned char second = at(1);
    const bool ok = lead == 0xE0 ? second >= 0xA0 && second <= 0xBF
                    : lead == 0xED ? second >= 0x80 && second <= 0x9F
                                   : tail(1);
    return ok && tail(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned char second = at(1);
    const bool ok = lead == 0xF0 ? second >= 0x90 && second <= 0xBF
                    : lead == 0xF4 ? second >= 0x80 && second <= 0x8F
                                   : tail(1);
    return ok && tail(2) && tail(3) ? 4 : 0;
  }
  return 0;
}

/// Appends the character at `i` as quote() writes it; returns how many bytes of `text` it took.
std::size_t append_escaped(std::string_view text, std::size_t i, std::string& out) {
  const auto byte = static_cast<unsigned char>(text[i]);
  if (byte < 0x80) {
    switch (byte) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7F)
          append_byte_escape(out, byte);
        else
          out += static_cast<char>(byte);
    }
    return 1;
  }
  const std::size_t length = utf8_length(text, i);
  if (length == 0) {
    append_byte_escape(out, byte);
    return 1;
  }
  const std::string_view character = text.substr(i, length);
  // C1 controls (C2 80 to C2 9F) act on terminals like C0 ones; U+2028 and U+2029 (E2 80 A8 and
  // E2 80 A9) end a line for many viewers.
  if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(character[1]) <= 0x9F) {
    const unsigned char point = static_cast<unsigned char>(character[1]);
    out += "\\u{";
    out += HEX_DIGITS[point >> 4];
    out += HEX_DIGITS[point & 0xF];
    out += '}';
  } else if (character == "\u2028" || character == "\u2029") {
    out += character == "\u2028" ? "\\u{2028}" : "\\u{2029}";
  } else {
    out += character;
  }
  return length;
}

}  // namespace

std::string quote(std::string_view text, std::size_t limit) {
  const std::size_t keep_room = limit > MARKER_ROOM ? limit - MARKER_ROOM : 0;
  std::string out;
  out.reserve(std::min(text.size(), limit) + 16);
  // Where the text is cut if it has to be: the last character boundary (in the text and in what
  // comes out) at which what comes out still leaves room for the marker.
  std::size_t cut_in = std::string_view::npos, cut_out = 0;
  std::size_t i = 0;
  // Escapes make what comes out longer than the text; it is written only until it passes the
  // limit, so a huge text costs no more than a short one.
  while (i < text.size() && out.size() <= limit) {
    const std::size_t before = out.size();
    const std::size_t taken = append_escaped(text, i, out);
    if (cut_in == std::string_view::npos && out.size() > keep_room) {
      cut_in = i;
      cut_out = before;
    }
    i += taken;
  }
  if (out.size() <= limit) return out;
  out.resize(cut_out);
  append_marker(out, text.size() - cut_in);
  return out;
}

std::expected<void, std::string> init(const std::filesystem::path& log_dir, std::string_view product_name) {
  return outputs().open_file(log_dir, product_name);
}

bool enabled(Level level, std::string_view target) { return level <= (own_target(target) ? Level::Info : Level::Warn); }

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  std::string cut_message;
  if (message.size() > LOG_MESSAGE_MAX) message = cut_message = cut(message, LOG_MESSAGE_MAX);
  spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                               spdlog::string_view_t(message.data(), message.size()));
  outputs().log(msg);
}

}  // namespace mirelo::logging
