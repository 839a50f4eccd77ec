#pragma once
// The general clipboard (or the primary selection) through GtkClipboard. GTK may only be touched on the main thread, so every
// call from another thread is queued there and waited for; reads are asynchronous requests with a
// deadline, because an owner that never answers would otherwise block for minutes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/pasteboard.h"

namespace mirelo::platform::linux_layer {

/// Runs work on the thread that runs the GTK main loop, waiting for it to finish there. Build it on
/// that thread.
class MainThread {
 public:
  MainThread() : id_(std::this_thread::get_id()) {}
  bool is_current() const { return std::this_thread::get_id() == id_; }
  /// At once when already on the main thread; otherwise queued to the main loop and waited for.
  void run(const std::function<void()>& work) const;
  /// Queues work to the main loop without waiting for it.
  void post(std::function<void()> work) const;

 private:
  std::thread::id id_;
};

/// How long a clipboard read waits before the owner counts as absent.
struct ReadPatience {
  /// For the owner's first answer, the list of kinds it offers. An owner that is alive answers at
  /// once, though on a busy machine "at once" can take it a few hundred milliseconds; one that
  /// does not is frozen or gone.
  std::chrono::milliseconds first_answer{500};
  /// Once the owner has answered: since its answer or the last piece of the transfer. A large
  /// image takes its owner a while to encode before its first piece (a 4K screenshot, several
  /// seconds on a busy machine) and then arrives in many pieces.
  std::chrono::milliseconds delivery{15000};
};

/// The most of another program's image a read keeps: its encoded bytes, which are what it offers.
inline constexpr std::size_t MAX_IMAGE_BYTES = std::size_t(256) << 20;
/// The most pixels an image is decoded with (8192 × 8192, 256 MB as RGBA): beyond it, the image is
/// only served back as its owner's bytes.
inline constexpr std::uint64_t MAX_CONVERTED_PIXELS = std::uint64_t(8192) * 8192;

/// The pixels of an image read from the clipboard (as it is when it holds none of its owner's
/// bytes); none when the bytes do not decode, or claim more than `max_pixels`.
std::optional<RgbaImage> decoded_pixels(const RgbaImage& image, std::uint64_t max_pixels = MAX_CONVERTED_PIXELS);

/// The X selection a pasteboard works on: the clipboard, or the primary selection (what was last
/// selected, which xterm-style terminals paste).
enum class Selection { Clipboard, Primary };

class GtkPasteboard : public Pasteboard {
 public:
  /// Build on the main thread; building does nothing else.
  explicit GtkPasteboard(ReadPatience patience = {}, Selection which = Selection::Clipboard);
  ~GtkPasteboard() override;
  GtkPasteboard(const GtkPasteboard&) = delete;
  GtkPasteboard& operator=(const GtkPasteboard&) = delete;
  /// Once the main loop runs: watches transfers, and makes a first round trip to the clipboard
  /// owner, which costs the most in a fresh process, so the first paste does not pay.
  void start();

  CopiedFiles read_files() override;
  std::optional<RgbaImage> read_image() override;
  std::optional<HtmlContent> read_html() override;
  std::optional<std::string> read_text() override;
  std::expected<void, std::string> clear() override;
  std::expected<void, std::string> write_text(std::string_view text) override;
  std::expected<void, std::string> write_html(std::string_view html, std::optional<std::string_view> text) override;
  std::expected<void, std::string> write_files(const std::vector<std::string>& paths, FileAction action) override;
  std::expected<void, std::string> write_image(const RgbaImage& image) override;

 private:
  /// What the owner offered when this thread last asked, moments ago. A snapshot reads the kinds
  /// one after another; when the first read found no image or no HTML among the targets, the next
  /// reads need not ask again.
  struct Offered {
    std::thread::id reader;
    std::chrono::steady_clock::time_point at;
    bool image = false;
    bool html = false;
  };
  void remember_offered(std::thread::id reader, const std::vector<std::string>& targets);
  bool recently_offered_none(bool Offered::*kind);
  void forget_offered();

  MainThread main_;
  ReadPatience patience_;
  Selection which_;
  /// When the X server last handed this process a piece of a selection transfer (steady clock).
  std::atomic<std::chrono::steady_clock::rep> transfer_activity_{0};
  std::mutex offered_mutex_;
  std::optional<Offered> offered_;
};

}  // namespace mirelo::platform::linux_layer
