#pragma once
// The general clipboard, read and written by kind, and the paste keystroke.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirelo::platform {

/// Texts of the clipboard layer that reach the page unchanged.
inline constexpr std::string_view CLIPBOARD_UNSUPPORTED =
    "The selected clipboard is not supported with the current system configuration.";
inline constexpr std::string_view CLIPBOARD_WRITE_REFUSED =
    "Unknown error while interacting with the clipboard: NSPasteboard#writeObjects: returned false";

/// An image file's bytes as a clipboard owner offered them, under the kind it offered them as.
struct EncodedImage {
  std::string type;  // the MIME type: "image/png", "image/jpeg", ...
  std::string bytes;
  bool operator==(const EncodedImage&) const = default;
};

/// 8-bit RGBA, row by row, 4 bytes a pixel, alpha not premultiplied.
/// An image read from another program's clipboard may come as that program's own bytes instead:
/// `encoded` holds them and `pixels` stays empty, with the size its header claims (0 × 0 for a
/// format whose header the layer does not read). A small file can claim billions of pixels, so
/// the pixels are decoded only where they are asked for; written back, the bytes are offered as
/// they came.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
  std::optional<EncodedImage> encoded = std::nullopt;
  bool operator==(const RgbaImage&) const = default;
};

/// Files copied or cut in a file manager; cut files are moved, not copied, where they are pasted.
enum class FileAction { Copy, Cut };

struct CopiedFiles {
  std::vector<std::string> paths;  // file-system paths, in clipboard order
  FileAction action = FileAction::Copy;
  bool operator==(const CopiedFiles&) const = default;
};

struct HtmlContent {
  std::string html;
  std::optional<std::string> text;  // the plain-text alternative offered with it
  bool operator==(const HtmlContent&) const = default;
};

/// Reads answer none for an absent kind and for any failure to read it. Callable from any thread.
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  /// The copied or cut files; no paths when there are none.
  virtual CopiedFiles read_files() = 0;
  virtual std::optional<RgbaImage> read_image() = 0;
  virtual std::optional<HtmlContent> read_html() = 0;
  virtual std::optional<std::string> read_text() = 0;

  virtual std::expected<void, std::string> clear() = 0;
  virtual std::expected<void, std::string> write_text(std::string_view text) = 0;
  /// The markup and, when given, its plain-text alternative, offered together.
  virtual std::expected<void, std::string> write_html(std::string_view html, std::optional<std::string_view> text) = 0;
  /// Absolute paths, written as file URLs in one write, offered as copied or as cut.
  virtual std::expected<void, std::string> write_files(const std::vector<std::string>& paths, FileAction action) = 0;
  virtual std::expected<void, std::string> write_image(const RgbaImage& image) = 0;
};

/// How the application that has the keyboard focus pastes. Terminals do not take the desktop's
/// paste chord (Ctrl+V reaches the shell as a "quoted insert" of the next key), so they are pasted
/// with their own.
enum class PasteCommand {
  Standard,           // the desktop's paste chord
  Terminal,           // a terminal emulator's paste of the clipboard
  TerminalSelection,  // an xterm-style terminal's paste, which reads the primary selection
};

/// Whether the command pastes the primary selection rather than the clipboard.
constexpr bool pastes_selection(PasteCommand command) { return command == PasteCommand::TerminalSelection; }

/// Synthesizes the focused application's paste chord.
class KeySynth {
 public:
  virtual ~KeySynth() = default;
  /// The focused application's paste command; Standard for an application it cannot tell.
  virtual PasteCommand focused_paste_command() = 0;
  /// Errors: "CGEventSource::new failed", "CGEvent keydown failed", "CGEvent keyup failed".
  virtual std::expected<void, std::string> post_paste(PasteCommand command) = 0;
};

}  // namespace mirelo::platform
