#include "clipboard.h"

#include <filesystem>
#include <thread>

#include <unicode/utf8.h>

#include "app.h"
#include "commands.h"
#include "eula.h"
#include "logging.h"
#include "platform/accessibility.h"

namespace mirelo {

LastTranscript LAST_TRANSCRIPT;

namespace {

constexpr std::string_view LOG_TARGET = "mirelo_lib::clipboard";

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

std::expected<void, std::string> fail(std::string text) {
  logging::error(LOG_TARGET, "[paste] {}", text);
  return std::unexpected(std::move(text));
}

std::expected<void, std::string> restore_files(platform::Pasteboard& pasteboard,
                                               const ClipboardSnapshot::Files& files) {
  std::vector<std::string> present;
  for (const auto& path : files.paths) {
    std::error_code error;
    auto resolved = std::filesystem::canonical(path, error);
    if (error) continue;  // moved or deleted since the snapshot
    auto text = resolved.string();
    if (!valid_utf8(text)) continue;
    present.push_back(std::move(text));
  }
  if (present.empty()) return std::unexpected(std::string("none of the copied files exists any more"));
  return pasteboard.write_files(present);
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

std::optional<ClipboardSnapshot> snapshot_clipboard(platform::Pasteboard* pasteboard) {
  if (!pasteboard) return std::nullopt;
  if (auto paths = pasteboard->read_files(); !paths.empty())
    return ClipboardSnapshot{ClipboardSnapshot::Files{std::move(paths)}};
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
          return pasteboard->write_html(wrap_html_document(saved.html),
                                        saved.text ? std::optional<std::string_view>(*saved.text) : std::nullopt);
        } else {
          return pasteboard->write_text(saved.text);
        }
      },
      snapshot.content);
}

void copy_last_transcript(App& app) {
  std::lock_guard lock(LAST_TRANSCRIPT.mutex);
  if (!LAST_TRANSCRIPT.text) return;
  if (auto copied = copy_to_clipboard(app.platform().pasteboard, *LAST_TRANSCRIPT.text); !copied)
    logging::warn(LOG_TARGET, "[clipboard] copy last transcript failed: {}", copied.error());
}

void sleep_on_worker(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

std::expected<void, std::string> paste_text(App& app, std::string_view text, const PasteSleep& sleep) {
  auto& services = app.platform();
  if (!services.credentials) return fail(std::string(EULA_NOT_ACCEPTED));
  if (auto gate = eula_gate(*services.credentials); !gate) return fail(gate.error());

  {
    std::lock_guard lock(LAST_TRANSCRIPT.mutex);
    LAST_TRANSCRIPT.text = std::string(text);
  }

  // Without the right to post keys the transcript is left on the clipboard to paste by hand.
  if (services.accessibility && !services.accessibility->trusted()) {
    (void)copy_to_clipboard(services.pasteboard, text);
    return fail(std::string(ACCESSIBILITY_REQUIRED));
  }

  auto snapshot = snapshot_clipboard(services.pasteboard);
  if (auto copied = copy_to_clipboard(services.pasteboard, text); !copied) return fail("copy: " + copied.error());

  sleep(std::chrono::milliseconds(CLIPBOARD_SETTLE_MS));
  std::expected<void, std::string> keystroke =
      services.keys ? services.keys->post_paste() : std::unexpected(std::string("CGEventSource::new failed"));
  if (!keystroke) return fail("paste keystroke: " + keystroke.error());

  sleep(std::chrono::milliseconds(PASTE_RESTORE_DELAY_MS));
  if (snapshot) {
    // Anything else on the clipboard now was put there by the user or another program: keep it.
    if (auto now = services.pasteboard->read_text(); now && *now == text)
      (void)restore_clipboard(services.pasteboard, *snapshot);
  }
  return {};
}

Answer cmd::paste_text(App& app, const Args& args) {
  auto pasted = mirelo::paste_text(app, args.get<std::string>(0));
  if (!pasted) return Rejection{pasted.error()};
  return nlohmann::ordered_json(nullptr);
}

}  // namespace mirelo
