#pragma once
// Putting a transcript into the focused application through the clipboard, and putting back what
// the clipboard held before.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <utility>  // before asio's awaitable.hpp, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>

#include "platform/pasteboard.h"

namespace mirelo {

class App;

inline constexpr std::uint64_t CLIPBOARD_SETTLE_MS = 40;
inline constexpr std::uint64_t PASTE_RESTORE_DELAY_MS = 300;
inline constexpr std::string_view ACCESSIBILITY_REQUIRED = "accessibility permission required to paste";

/// The last text handed to paste_text that passed the EULA gate; none at start.
struct LastTranscript {
  std::mutex mutex;
  std::optional<std::string> text;
};
extern LastTranscript LAST_TRANSCRIPT;

/// What the clipboard held before a paste: only the first kind found, in this preference order.
struct ClipboardSnapshot {
  struct Files {
    std::vector<std::string> paths;
    /// Files the user cut go back as cut, so pasting them still moves them.
    platform::FileAction action = platform::FileAction::Copy;
    bool operator==(const Files&) const = default;
  };
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  std::variant<Files, platform::RgbaImage, platform::HtmlContent, Text> content;
  bool operator==(const ClipboardSnapshot&) const = default;
};

/// The markup as restored: a minimal UTF-8 document around it.
std::string wrap_html_document(std::string_view markup);

/// Clears the clipboard and writes the text as one plain-text string. A null pasteboard is a
/// clipboard that cannot be obtained.
std::expected<void, std::string> copy_to_clipboard(platform::Pasteboard* pasteboard, std::string_view text);
std::optional<ClipboardSnapshot> snapshot_clipboard(platform::Pasteboard* pasteboard);
std::expected<void, std::string> restore_clipboard(platform::Pasteboard* pasteboard, const ClipboardSnapshot& snapshot);

/// The tray's "Copy Last Transcript": copies LAST_TRANSCRIPT, holding its lock throughout; does
/// nothing when there is none, logs a warning when the copy fails.
void copy_last_transcript(App& app);

/// How paste_text waits; replaceable so tests can watch the waits instead of sitting through them.
using PasteSleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;
/// A steady timer on the coroutine's own executor: the worker serves other tasks meanwhile.
boost::asio::awaitable<void> sleep_async(std::chrono::milliseconds duration);

/// Runs on the worker pool (App::spawn): the keystroke happens there, never on the main thread,
/// which must stay free to answer the target application's request for the clipboard.
boost::asio::awaitable<std::expected<void, std::string>> paste_text(App& app, std::string text,
                                                                   PasteSleep sleep = sleep_async);

}  // namespace mirelo
