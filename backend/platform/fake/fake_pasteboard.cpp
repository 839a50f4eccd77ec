/*
 * Plays a clipboard and a paste keystroke, writing each request to a journal before deciding
 * whether it succeeds. Reads and writes pass through readable and before_write, which journal
 * first and then apply the scripted failures; only after that is the content touched under the
 * pasteboard's mutex. contents and set_contents reach the same data without journaling or failing,
 * so a test can set up and check state without disturbing the recorded order.
 */
#include "platform/fake/fake_pasteboard.h"

#include <algorithm>

#include <fmt/format.h>

namespace mirelo::fake {

void Journal::add(std::string entry) {
  {
    std::lock_guard lock(mutex_);
    // Stores a copy because entry is still needed for on_add below. The inner scope ends the lock
    // first, so the callback can call entries or clear without deadlocking.
    entries_.push_back(entry);
  }
  if (on_add) on_add(entry);
}

std::vector<std::string> Journal::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

void Journal::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

bool FakePasteboard::readable(const std::string& kind) {
  // Journaled before the check, so a read that finds nothing still leaves an entry.
  journal->add(journal_prefix + "read " + kind);
  return !unavailable && std::ranges::find(unreadable, kind) == unreadable.end();
}

platform::CopiedFiles FakePasteboard::read_files() {
  if (!readable("files")) return {};
  std::lock_guard lock(mutex_);
  return {contents_.files, contents_.files_action};
}

std::optional<platform::RgbaImage> FakePasteboard::read_image() {
  if (!readable("image")) return std::nullopt;
  std::lock_guard lock(mutex_);
  return contents_.image;
}

std::optional<platform::HtmlContent> FakePasteboard::read_html() {
  if (!readable("html")) return std::nullopt;
  std::lock_guard lock(mutex_);
  // HTML is what decides here: with only text present the result is none, while HTML without text
  // is returned with an empty text field.
  if (!contents_.html) return std::nullopt;
  return platform::HtmlContent{*contents_.html, contents_.text};
}

std::optional<std::string> FakePasteboard::read_text() {
  if (!readable("text")) return std::nullopt;
  std::lock_guard lock(mutex_);
  return contents_.text;
}

std::expected<void, std::string> FakePasteboard::clear() {
  journal->add(journal_prefix + "clear");
  // refuse_writes is not consulted, so with that flag set a clear still empties the contents and
  // the write after it fails.
  if (unavailable) return std::unexpected(std::string(platform::CLIPBOARD_UNSUPPORTED));
  std::lock_guard lock(mutex_);
  contents_ = {};
  return {};
}

std::expected<void, std::string> FakePasteboard::before_write(std::string entry) {
  journal->add(journal_prefix + std::move(entry));
  // With both flags set, the unsupported error wins over the refusal.
  if (unavailable) return std::unexpected(std::string(platform::CLIPBOARD_UNSUPPORTED));
  if (refuse_writes) return std::unexpected(std::string(platform::CLIPBOARD_WRITE_REFUSED));
  return {};
}

std::expected<void, std::string> FakePasteboard::write_text(std::string_view text) {
  if (auto ok = before_write(fmt::format("write text {}", text)); !ok) return ok;
  std::lock_guard lock(mutex_);
  contents_.text = std::string(text);
  return {};
}

std::expected<void, std::string> FakePasteboard::write_html(std::string_view html,
                                                            std::optional<std::string_view> text) {
  if (auto ok = before_write(fmt::format("write html {}", html)); !ok) return ok;
  std::lock_guard lock(mutex_);
  contents_.html = std::string(html);
  // Without text, any text already held stays, because a write replaces only its own kind. Call
  // clear first to drop the rest.
  if (text) contents_.text = std::string(*text);
  return {};
}

std::expected<void, std::string> FakePasteboard::write_files(const std::vector<std::string>& paths,
                                                             platform::FileAction action) {
  const bool cut = action == platform::FileAction::Cut;
  // Cutting /a and /b journals "write cut files /a /b"; copying them gives "write files /a /b".
  if (auto ok = before_write(fmt::format("write {}files {}", cut ? "cut " : "", fmt::join(paths, " "))); !ok) return ok;
  std::lock_guard lock(mutex_);
  contents_.files = paths;
  contents_.files_action = action;
  return {};
}

std::expected<void, std::string> FakePasteboard::write_image(const platform::RgbaImage& image) {
  if (auto ok = before_write(fmt::format("write image {}x{}", image.width, image.height)); !ok) return ok;
  std::lock_guard lock(mutex_);
  contents_.image = image;
  return {};
}

FakePasteboard::Contents FakePasteboard::contents() const {
  std::lock_guard lock(mutex_);
  return contents_;
}

void FakePasteboard::set_contents(Contents contents) {
  std::lock_guard lock(mutex_);
  contents_ = std::move(contents);
}

platform::PasteCommand FakeKeySynth::focused_paste_command() { return focused; }

std::expected<void, std::string> FakeKeySynth::post_paste(platform::PasteCommand command) {
  switch (command) {
    case platform::PasteCommand::Standard: journal->add("keystroke"); break;
    case platform::PasteCommand::Terminal: journal->add("keystroke terminal"); break;
    case platform::PasteCommand::TerminalSelection: journal->add("keystroke terminal selection"); break;
  }
  // The keystroke is already in the journal when this fails, but on_paste does not run. On success
  // on_paste runs before post_paste returns, so its effects are visible to the caller at once.
  if (fail_with) return std::unexpected(*fail_with);
  if (on_paste) on_paste();
  return {};
}

}  // namespace mirelo::fake
