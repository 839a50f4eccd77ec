#pragma once
// In-memory clipboard and paste keystroke for tests. Both can share one journal, so a test sees
// the order of clipboard calls, keystrokes and waits.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/pasteboard.h"

namespace mirelo::fake {

class Journal {
 public:
  void add(std::string entry);
  std::vector<std::string> entries() const;
  void clear();
  /// Called after each entry is added, outside the journal's lock, as the entry's moment arrives.
  std::function<void(const std::string&)> on_add;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

/// Holds each kind separately, as a clipboard owner offering several targets does.
class FakePasteboard : public platform::Pasteboard {
 public:
  struct Contents {
    std::vector<std::string> files = {};
    platform::FileAction files_action = platform::FileAction::Copy;
    std::optional<platform::RgbaImage> image = {};
    std::optional<std::string> html = {};
    std::optional<std::string> text = {};
    bool operator==(const Contents&) const = default;
  };

  platform::CopiedFiles read_files() override;
  std::optional<platform::RgbaImage> read_image() override;
  std::optional<platform::HtmlContent> read_html() override;
  std::optional<std::string> read_text() override;
  std::expected<void, std::string> clear() override;
  std::expected<void, std::string> write_text(std::string_view text) override;
  std::expected<void, std::string> write_html(std::string_view html, std::optional<std::string_view> text) override;
  std::expected<void, std::string> write_files(const std::vector<std::string>& paths,
                                              platform::FileAction action) override;
  std::expected<void, std::string> write_image(const platform::RgbaImage& image) override;

  Contents contents() const;
  void set_contents(Contents contents);

  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  /// Put before each journal entry ("selection: read text"), to tell two pasteboards apart.
  std::string journal_prefix;
  /// No clipboard at all: reads find nothing, clear and writes fail.
  bool unavailable = false;
  /// Writes fail after clearing, as a clipboard that refuses the data does.
  bool refuse_writes = false;
  /// Reads of a kind named here ("files", "image", "html", "text") fail (answer none).
  std::vector<std::string> unreadable;

 private:
  bool readable(const std::string& kind);
  std::expected<void, std::string> before_write(std::string entry);
  mutable std::mutex mutex_;
  Contents contents_;
};

class FakeKeySynth : public platform::KeySynth {
 public:
  platform::PasteCommand focused_paste_command() override;
  /// Journals "keystroke", or "keystroke terminal" / "keystroke terminal selection".
  std::expected<void, std::string> post_paste(platform::PasteCommand command) override;

  /// How the focused application pastes.
  platform::PasteCommand focused = platform::PasteCommand::Standard;

  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::optional<std::string> fail_with;
  /// Runs at the keystroke, as the focused application would react to it.
  std::function<void()> on_paste;
};

}  // namespace mirelo::fake
