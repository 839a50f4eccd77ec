#pragma once
// Every own log line goes through here: target "mirelo_lib" or "mirelo_lib::<module>", message
// starting with its topic tag ("[audio] ...").
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace mirelo::logging {

enum class Level { Error, Warn, Info, Debug, Trace };

inline constexpr std::size_t LOG_MAX_FILE_SIZE = 1000000;
inline constexpr std::size_t LOG_ROTATION_KEEP = 3;

/// The most of one text from outside the program (a server's answer or a value out of its
/// document, a file's content, another process's message, a page's argument) that a log line
/// quotes; the rest is cut and marked.
inline constexpr std::size_t LOG_QUOTE_MAX = 1024;
/// The most a whole message holds, whoever wrote it: half a file, so that any line fits a fresh
/// file and every file stays within LOG_MAX_FILE_SIZE.
inline constexpr std::size_t LOG_MESSAGE_MAX = LOG_MAX_FILE_SIZE / 2;

/// `text` as a log line may quote it, so that it can neither start a line of its own nor drive a
/// terminal that shows the log. Printable characters stay as they are; a backslash is written
/// "\\"; line feed, carriage return and tab "\n", "\r", "\t"; any other C0 control, DEL and each
/// byte that is not part of valid UTF-8 "\xNN" (the byte in lower-case hex); the C1 controls
/// U+0080 to U+009F and the line and paragraph separators U+2028 and U+2029 "\u{NN}" (the code
/// point). What comes out is unchanged up to `limit` bytes; longer, its first bytes, cut between
/// two characters or escapes, and a marker saying how many bytes of `text` were left out, together
/// never more than `limit` bytes. Every log line that quotes outside text passes it through here.
std::string quote(std::string_view text, std::size_t limit = LOG_QUOTE_MAX);

/// Opens standard output and "<product>.log" in `log_dir` (created when missing, appended to).
std::expected<void, std::string> init(const std::filesystem::path& log_dir, std::string_view product_name);

/// Whether a record of this level and target is written: own targets from Info, others from Warn.
bool enabled(Level level, std::string_view target);

/// Writes one record if the target's level lets it through; a message longer than
/// LOG_MESSAGE_MAX is cut between two UTF-8 characters and marked as quote() marks a cut (the
/// message's own outside parts have been quoted already, so nothing is escaped again).
void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> format, A&&... args) {
  if (enabled(Level::Error, target)) write(Level::Error, target, fmt::format(format, std::forward<A>(args)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> format, A&&... args) {
  if (enabled(Level::Warn, target)) write(Level::Warn, target, fmt::format(format, std::forward<A>(args)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> format, A&&... args) {
  if (enabled(Level::Info, target)) write(Level::Info, target, fmt::format(format, std::forward<A>(args)...));
}

}  // namespace mirelo::logging
