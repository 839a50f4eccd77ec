/*
 * Puts a transcript into whichever application has the focus by borrowing the clipboard: save what
 * it holds, write the text, post the paste keystroke, then put the old content back. The same
 * snapshot, copy and restore helpers serve both the clipboard and the primary selection, since
 * each takes the pasteboard to work on as a pointer that may be null. The paste runs as a
 * coroutine whose waits are passed in as a function. The latest transcript is also kept in a
 * mutex-guarded global, from which it can be copied again later.
 */
#include "clipboard.h"

#include <filesystem>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unicode/utf8.h>

#include "app.h"
#include "commands.h"
#include "eula.h"
#include "logging.h"
#include "platform/accessibility.h"
#include "timing_marks.h"

namespace mirelo {

// Written by paste_text once the EULA gate has passed and read by copy_last_transcript, both under
// its own mutex. It holds no text until the first such paste.
LastTranscript LAST_TRANSCRIPT;

namespace {

constexpr std::string_view LOG_TARGET = "mirelo_lib::clipboard";

// U8_NEXT advances `i` by itself and yields a negative code point for an ill-formed sequence. For
// the bytes 61 FF, the first step gives 0x61 and moves `i` to 1, the second gives a negative value
// and the result is false. Empty text is valid.
bool valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

// Logs the error and wraps it in one step, so that each failing exit of paste_text leaves a log
// line.
std::expected<void, std::string> fail(std::string text) {
  logging::error(LOG_TARGET, "[paste] {}", logging::quote(text));
  return std::unexpected(std::move(text));
}

std::expected<void, std::string> restore_files(platform::Pasteboard& pasteboard,
                                               const ClipboardSnapshot::Files& files) {
  std::vector<std::string> present;
  for (const auto& path : files.paths) {
    std::error_code error;
    // canonical() fails for a path that does not exist, so it serves as the existence check as
    // well as resolving symbolic links. With two saved paths of which one was deleted, the other
    // is still written back.
    auto resolved = std::filesystem::canonical(path, error);
    if (error) continue;  // moved or deleted since the snapshot
    auto text = resolved.string();
    if (!valid_utf8(text)) continue;
    present.push_back(std::move(text));
  }
  if (present.empty()) return std::unexpected(std::string("none of the copied files exists any more"));
  return pasteboard.write_files(present, files.action);
}

}  // namespace

std::string wrap_html_document(std::string_view markup) {
  return "<html><head><meta http-equiv=\"content-type\" content=\"text/html; charset=utf-8\"></head><body>" +
         std::string(markup) + "</body></html>";
}

std::expected<void, std::string> copy_to_clipboard(platform::Pasteboard* pasteboard, std::string_view text) {
  if (!pasteboard) return std::unexpected(std::string(platform::CLIPBOARD_UNSUPPORTED));
  if (auto cleared = pasteboard->clear(); !cleared) return cleared;
  return pasteboard->write_text(text);
}

// The first kind found wins, in the order files, image, HTML, text, and only that kind is saved.
// Plain text comes last because richer content often offers a text form too. An empty result means
// there is nothing to put back.
std::optional<ClipboardSnapshot> snapshot_clipboard(platform::Pasteboard* pasteboard) {
  if (!pasteboard) return std::nullopt;
  if (auto files = pasteboard->read_files(); !files.paths.empty())
    return ClipboardSnapshot{ClipboardSnapshot::Files{std::move(files.paths), files.action}};
  if (auto image = pasteboard->read_image()) return ClipboardSnapshot{std::move(*image)};
  if (auto html = pasteboard->read_html()) return ClipboardSnapshot{std::move(*html)};
  if (auto text = pasteboard->read_text()) return ClipboardSnapshot{ClipboardSnapshot::Text{std::move(*text)}};
  return std::nullopt;
}

std::expected<void, std::string> restore_clipboard(platform::Pasteboard* pasteboard,
                                                   const ClipboardSnapshot& snapshot) {
  if (!pasteboard) return std::unexpected(std::string(platform::CLIPBOARD_UNSUPPORTED));
  if (auto cleared = pasteboard->clear(); !cleared) return cleared;
  return std::visit(
      [&](const auto& saved) -> std::expected<void, std::string> {
        using T = std::decay_t<decltype(saved)>;
        if constexpr (std::is_same_v<T, ClipboardSnapshot::Files>) {
          return restore_files(*pasteboard, saved);
        } else if constexpr (std::is_same_v<T, platform::RgbaImage>) {
          return pasteboard->write_image(saved);
        } else if constexpr (std::is_same_v<T, platform::HtmlContent>) {
          // The saved markup goes back inside a document that declares UTF-8, together with its
          // plain-text alternative if the snapshot had one.
          return pasteboard->write_html(wrap_html_document(saved.html),
                                        saved.text ? std::optional<std::string_view>(*saved.text) : std::nullopt);
        } else {
          return pasteboard->write_text(saved.text);
        }
      },
      snapshot.content);
}

void copy_last_transcript(App& app) {
  // The lock is held through the copy, so a paste starting meanwhile cannot replace the text while
  // it is being read.
  std::lock_guard lock(LAST_TRANSCRIPT.mutex);
  if (!LAST_TRANSCRIPT.text) return;
  if (auto copied = copy_to_clipboard(app.platform().pasteboard, *LAST_TRANSCRIPT.text); !copied)
    logging::warn(LOG_TARGET, "[clipboard] copy last transcript failed: {}", logging::quote(copied.error()));
}

// Suspends only the calling coroutine; the executor's thread stays free for other work.
boost::asio::awaitable<void> sleep_async(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// `text` is taken by value so that it lives in the coroutine frame across both waits; it is
// compared with the clipboard after the second. `app` is a reference and must outlive the
// coroutine.
boost::asio::awaitable<std::expected<void, std::string>> paste_text(App& app, std::string text, PasteSleep sleep) {
  auto& services = app.platform();
  if (!services.credentials) co_return fail(std::string(EULA_NOT_ACCEPTED));
  if (auto gate = eula_gate(*services.credentials); !gate) co_return fail(gate.error());

  {
    // The inner block releases the mutex before the first co_await, so it is never held while the
    // coroutine is suspended.
    std::lock_guard lock(LAST_TRANSCRIPT.mutex);
    LAST_TRANSCRIPT.text = std::string(text);
  }

  // Without the right to post keys the transcript is left on the clipboard to paste by hand.
  if (services.accessibility && !services.accessibility->trusted()) {
    (void)copy_to_clipboard(services.pasteboard, text);
    co_return fail(std::string(ACCESSIBILITY_REQUIRED));
  }

  timing::mark("paste: gate passed");
  // xterm-style terminals paste the primary selection, not the clipboard: the transcript goes there
  // as well, and what the selection held comes back afterwards as the clipboard's does. Without a
  // selection to write, such a terminal gets the desktop's chord, as any unknown application does.
  auto command = services.keys ? services.keys->focused_paste_command() : platform::PasteCommand::Standard;
  if (platform::pastes_selection(command) && !services.selection) command = platform::PasteCommand::Standard;
  // Computed after the fallback above, so a true value also guarantees that `services.selection`
  // is not null.
  const bool via_selection = platform::pastes_selection(command);

  // Both snapshots must precede the copies, because copy_to_clipboard clears its target before
  // writing.
  auto snapshot = snapshot_clipboard(services.pasteboard);
  std::optional<ClipboardSnapshot> selection_snapshot;
  if (via_selection) selection_snapshot = snapshot_clipboard(services.selection);
  timing::mark("paste: snapshot taken");
  if (auto copied = copy_to_clipboard(services.pasteboard, text); !copied) co_return fail("copy: " + copied.error());
  if (via_selection) {
    if (auto copied = copy_to_clipboard(services.selection, text); !copied) co_return fail("copy: " + copied.error());
  }
  timing::mark("paste: clipboard set");

  co_await sleep(std::chrono::milliseconds(CLIPBOARD_SETTLE_MS));
  timing::mark("paste: settled");
  std::expected<void, std::string> keystroke =
      services.keys ? services.keys->post_paste(command) : std::unexpected(std::string("CGEventSource::new failed"));
  // Returns before the restore, so the transcript stays on the clipboard when no keystroke could
  // be posted.
  if (!keystroke) co_return fail("paste keystroke: " + keystroke.error());
  timing::mark("paste: keystroke posted");

  // The target application reads the clipboard only after it handles the keystroke; restoring
  // without this wait could make it paste the old content.
  co_await sleep(std::chrono::milliseconds(PASTE_RESTORE_DELAY_MS));
  // Anything else there now was put there by the user or another program: keep it.
  if (snapshot) {
    // A snapshot exists only if the pasteboard was not null, so the dereference needs no further
    // check. A failed restore is ignored, as the paste itself has already been posted.
    if (auto now = services.pasteboard->read_text(); now && *now == text)
      (void)restore_clipboard(services.pasteboard, *snapshot);
  }
  // Judged apart from the clipboard: if the user selects other text during the wait, that
  // selection stays while the clipboard is still restored.
  if (selection_snapshot) {
    if (auto now = services.selection->read_text(); now && *now == text)
      (void)restore_clipboard(services.selection, *selection_snapshot);
  }
  timing::mark("paste: restored");
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<Answer> cmd::paste_text(App& app, Args args) {
  // The qualification is needed because the plain name would find this command handler itself.
  // Success is answered with a JSON null.
  auto pasted = co_await mirelo::paste_text(app, args.get<std::string>(0));
  if (!pasted) co_return Rejection{pasted.error()};
  co_return nlohmann::ordered_json(nullptr);
}

}  // namespace mirelo
