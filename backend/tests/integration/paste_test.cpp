// Pasting into a real text field through the X clipboard and an XTest keystroke, with the previous
// clipboard content served by another X client and put back afterwards.
#include "clipboard.h"

#include <filesystem>
#include <fstream>

#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>
// After gtest: X11 defines macros (None, Bool) that gtest uses as names.
#include <gdk/gdkx.h>
#include <nlohmann/json.hpp>

#include "app.h"
#include "eula.h"
#include "keychain.h"
#include "integration/shell_harness.h"
#include "integration/x11_session.h"
#include "platform/fake/fake_credentials.h"
#include "platform/fake/fake_shell.h"
#include "platform/linux/accessibility.h"
#include "platform/linux/gtk_pasteboard.h"
#include "platform/linux/image_header.h"
#include "platform/linux/xtest_keys.h"
#include "tray.h"

namespace mirelo {
namespace {

using namespace testing_x11;
using namespace std::chrono_literals;
using Targets = ForeignClipboardOwner::Targets;

/// The image saved in a format of gdk-pixbuf's ("png", "jpeg", "bmp"); without alpha the encoder
/// gets 3-byte pixels (rows padded to 4 bytes).
std::string image_file(const platform::RgbaImage& image, const char* format, bool with_alpha) {
  const int channels = with_alpha ? 4 : 3;
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, with_alpha, 8, int(image.width), int(image.height));
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (std::uint32_t y = 0; y < image.height; ++y)
    for (std::uint32_t x = 0; x < image.width; ++x)
      std::memcpy(gdk_pixbuf_get_pixels(pixbuf) + stride * y + x * channels, &image.pixels[(y * image.width + x) * 4],
                  channels);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, format, nullptr, nullptr);
  std::string file(buffer, size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return file;
}

std::string png_of(const platform::RgbaImage& image, bool with_alpha = true) {
  return image_file(image, "png", with_alpha);
}

/// A screenshot-sized image with a desktop's texture: flat panels and gradients, and a photo (noise)
/// over a quarter of the screen, which makes a PNG of a couple of megabytes, as a 4K screenshot is.
platform::RgbaImage screenshot(std::uint32_t width, std::uint32_t height) {
  platform::RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
  std::uint32_t seed = 12345;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const bool photo = x < width / 2 && y < height / 2;
      const auto noise = photo ? static_cast<std::uint8_t>((seed >> 24) & 0x07) : std::uint8_t{0};
      std::uint8_t* pixel = &image.pixels[(std::size_t(y) * width + x) * 4];
      pixel[0] = static_cast<std::uint8_t>(x * 255 / width) ^ noise;
      pixel[1] = static_cast<std::uint8_t>(((x / 240 + y / 240) % 2) ? 200 : 40);
      pixel[2] = static_cast<std::uint8_t>(y * 255 / height) ^ noise;
      pixel[3] = 255;
    }
  }
  return image;
}

/// A PNG of a huge transparent image in a small file: rows of zeros compress about a thousandfold at
/// zlib's best level, so 20000x20000 RGBA (1.6 GB of pixels) takes 1.5 MB.
std::string zero_png(std::uint32_t width, std::uint32_t height) {
  auto be32 = [](std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
  };
  auto chunk = [&](std::string& out, const char* type, const std::string& data) {
    be32(out, static_cast<std::uint32_t>(data.size()));
    const std::string typed = type + data;
    out += typed;
    be32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), typed.size())));
  };
  std::string header;
  be32(header, width);
  be32(header, height);
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace
  std::string compressed;
  z_stream z{};
  deflateInit(&z, Z_BEST_COMPRESSION);
  const std::vector<Bytef> row(std::size_t(width) * 4 + 1, 0);  // filter "none", then the pixels
  std::vector<Bytef> out(1 << 16);
  for (std::uint32_t y = 0; y <= height; ++y) {
    const bool last = y == height;
    z.next_in = const_cast<Bytef*>(row.data());
    z.avail_in = last ? 0 : static_cast<uInt>(row.size());
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      compressed.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", compressed);
  chunk(png, "IEND", "");
  return png;
}

/// The process's peak resident memory since its start or its last reset_peak_memory().
std::size_t peak_memory() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

/// Starts the peak over from what is resident now (Linux 4.0 and later).
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

/// The pixels of what the clipboard answered as an image, which may be its owner's bytes.
std::optional<platform::RgbaImage> pixels_of(const std::optional<platform::RgbaImage>& image) {
  if (!image) return std::nullopt;
  return platform::linux_layer::decoded_pixels(*image);
}

Window clipboard_owner() {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  return XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False));
}

std::string file_uri(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out(uri);
  g_free(uri);
  return out;
}

/// A small window with one text field holding the keyboard focus.
class TextFieldWindow {
 public:
  /// `wm_class`: the instance and class names the window gives itself, if not the program's.
  explicit TextFieldWindow(std::optional<std::pair<const char*, const char*>> wm_class = std::nullopt) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (wm_class) gtk_window_set_wmclass(GTK_WINDOW(window_), wm_class->first, wm_class->second);
    G_GNUC_END_IGNORE_DEPRECATIONS
    entry_ = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window_), entry_);
    gtk_widget_show_all(window_);
    pump_until([&] { return gtk_widget_get_mapped(window_) != FALSE; });
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    // No window manager under Xvfb: give the focus ourselves.
    XSetInputFocus(GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk_window)), GDK_WINDOW_XID(gdk_window),
                   RevertToParent, CurrentTime);
    pump_until([&] { return gtk_window_is_active(GTK_WINDOW(window_)) != FALSE; });
    gtk_widget_grab_focus(entry_);
    pump_for(50ms);
  }
  ~TextFieldWindow() { gtk_widget_destroy(window_); }
  bool focused() const { return gtk_window_is_active(GTK_WINDOW(window_)) && gtk_widget_has_focus(entry_); }
  std::string text() const { return gtk_entry_get_text(GTK_ENTRY(entry_)); }
  void clear() { gtk_entry_set_text(GTK_ENTRY(entry_), ""); }

 private:
  GtkWidget* window_;
  GtkWidget* entry_;
};

class X11PasteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(init_gtk()) << "no X display: run under scripts/ci-services";
    credentials.put(KEYCHAIN_SERVICE, EULA_ITEM,
                    nlohmann::json{{"hash", current_eula_hash()}, {"accepted_at_unix", 1}, {"app_version", "2.4.0"}}
                        .dump());
    use_clipboard({});
    field = std::make_unique<TextFieldWindow>();
    ASSERT_TRUE(field->focused());
    std::filesystem::create_directories(files_dir);
  }
  void TearDown() override {
    field.reset();
    app.reset();
    std::filesystem::remove_all(files_dir);
  }

  /// The real clipboard, read with this patience, and a runtime with one worker around it.
  void use_clipboard(platform::linux_layer::ReadPatience patience) {
    app.reset();
    pasteboard = std::make_unique<platform::linux_layer::GtkPasteboard>(patience);
    app = std::make_unique<App>(platform::Platform{.shell = &shell,
                                                   .credentials = &credentials,
                                                   .pasteboard = pasteboard.get(),
                                                   .keys = &keys,
                                                   .accessibility = &accessibility},
                                1, 1);
  }

  /// The paste on a worker, as the task runtime runs it, while this thread keeps the loop turning.
  std::expected<void, std::string> paste(std::string text, PasteSleep sleep = sleep_async) {
    field->clear();
    return on_worker([&] { return app->spawn(paste_text(*app, text, sleep)).get(); });
  }

  std::string make_file(const std::string& name) {
    auto path = files_dir / name;
    std::ofstream(path) << name;
    return std::filesystem::canonical(path).string();
  }

  std::filesystem::path files_dir =
      std::filesystem::temp_directory_path() / ("mirelo-x11-paste-" + std::to_string(::getpid()));
  fake::FakeShell shell;
  fake::FakeCredentialStore credentials;
  platform::linux_layer::XTestKeys keys;
  platform::linux_layer::X11Accessibility accessibility;
  std::unique_ptr<platform::linux_layer::GtkPasteboard> pasteboard;
  std::unique_ptr<App> app;
  std::unique_ptr<TextFieldWindow> field;
};

TEST(PasteCommandForClass, TerminalsByTheirWindowClassEverythingElseTheStandardChord) {
  using platform::PasteCommand;
  struct Case {
    const char* instance;
    const char* class_name;
    PasteCommand command;
  };
  const Case cases[] = {
      {"xterm", "XTerm", PasteCommand::TerminalSelection},
      {"uxterm", "UXTerm", PasteCommand::TerminalSelection},
      {"urxvt", "URxvt", PasteCommand::TerminalSelection},
      {"myterm", "XTerm", PasteCommand::TerminalSelection},  // xterm -name myterm
      {"xfce4-terminal", "Xfce4-terminal", PasteCommand::Terminal},
      {"gnome-terminal-server", "Gnome-terminal", PasteCommand::Terminal},
      {"kitty", "kitty", PasteCommand::Terminal},
      {"Alacritty", "Alacritty", PasteCommand::Terminal},
      {"konsole", "konsole", PasteCommand::Terminal},
      {"st-256color", "st-256color", PasteCommand::Terminal},
      {"gedit", "Gedit", PasteCommand::Standard},
      {"Navigator", "firefox", PasteCommand::Standard},
      {"xterminal-lookalike", "Xterminal", PasteCommand::Standard},
      {"", "", PasteCommand::Standard},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.instance) + "/" + c.class_name);
    EXPECT_EQ(platform::linux_layer::paste_command_for_class(c.instance, c.class_name), c.command);
  }
}

TEST(ImageSize, TheHeaderOfEachFormatGivesTheSizeAndAnythingElseNone) {
  ASSERT_TRUE(init_gtk());
  const platform::RgbaImage image = screenshot(300, 7);
  auto le16 = [](std::uint32_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; };
  auto le32 = [&](std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); };
  const std::string gif = "GIF89a" + le16(640) + le16(480) + std::string("\x00\x00\x00", 3);
  const std::string bmp = image_file(image, "bmp", false);
  const std::string jpeg = image_file(image, "jpeg", false);
  // A BMP stored top down gives its height as a negative number.
  const std::string top_down = bmp.substr(0, 22) + le32(std::uint32_t(-7)) + bmp.substr(26);
  const std::string os2_bmp = "BM" + std::string(12, '\0') + le32(12) + le16(300) + le16(7) + le16(1) + le16(24);
  // A JPEG with only its start and a scan: no frame header, no size.
  const std::string scan_first = "\xFF\xD8\xFF\xDA\x00\x08" + std::string(6, '\0');
  const std::string png = png_of(image);
  std::string zero_width = png;
  zero_width.replace(16, 4, std::string(4, '\0'));
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<platform::linux_layer::ImageSize> size;
  };
  const std::vector<Case> cases = {
      {"png", png, {{300, 7}}},
      {"png of 20000 x 20000", zero_png(20000, 20000).substr(0, 64), {{20000, 20000}}},
      {"jpeg", jpeg, {{300, 7}}},
      {"gif", gif, {{640, 480}}},
      {"bmp", bmp, {{300, 7}}},
      {"bmp stored top down", top_down, {{300, 7}}},
      {"os/2 bmp", os2_bmp, {{300, 7}}},
      {"png cut short in its header", png.substr(0, 20), std::nullopt},
      {"jpeg cut short before its frame header", jpeg.substr(0, 20), std::nullopt},
      {"jpeg with a scan before any frame", scan_first, std::nullopt},
      {"png of zero width", zero_width, std::nullopt},
      {"text", "not an image at all", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::linux_layer::image_size(c.bytes), c.size);
  }
}

TEST_F(X11PasteTest, TheFocusedWindowsClassChoosesTheChordAndAnXtermStyleOneGetsTheSelection) {
  EXPECT_EQ(keys.focused_paste_command(), platform::PasteCommand::Standard);
  // GTK gives the focus to a child window of its own: the class is found on the window above it.
  field = std::make_unique<TextFieldWindow>(std::pair{"xterm", "XTerm"});
  ASSERT_TRUE(field->focused());
  EXPECT_EQ(keys.focused_paste_command(), platform::PasteCommand::TerminalSelection);
  field = std::make_unique<TextFieldWindow>(std::pair{"xfce4-terminal", "Xfce4-terminal"});
  ASSERT_TRUE(field->focused());
  EXPECT_EQ(keys.focused_paste_command(), platform::PasteCommand::Terminal);
}

TEST_F(X11PasteTest, TheTranscriptLandsAndEachKindOfPreviousContentComesBack) {
  const platform::RgbaImage image{3, 2, {255, 0,   0,   255, 0,  255, 0,  128, 0,  0,  255, 0,
                                         10,  20,  30,  40,  50, 60,  70, 80,  90, 100, 110, 255}};
  const std::string first = make_file("one.txt");
  const std::string second = make_file("two words.txt");

  {
    SCOPED_TRACE("text");
    ForeignClipboardOwner owner(Targets{{"UTF8_STRING", "abc"}});
    ASSERT_TRUE(paste("hello world "));
    EXPECT_EQ(field->text(), "hello world ");
    EXPECT_EQ(pasteboard->read_text(), "abc");
  }
  {
    SCOPED_TRACE("html with its text");
    ForeignClipboardOwner owner(Targets{{"text/html", "<b>bold</b>"}, {"UTF8_STRING", "bold"}});
    ASSERT_TRUE(paste("dictated"));
    EXPECT_EQ(field->text(), "dictated");
    EXPECT_EQ(pasteboard->read_html(), (platform::HtmlContent{wrap_html_document("<b>bold</b>"), "bold"}));
  }
  {
    SCOPED_TRACE("files from a file manager");
    ForeignClipboardOwner owner(Targets{{"x-special/gnome-copied-files", "copy\n" + file_uri(first) + "\n" + file_uri(second)},
                                 {"text/uri-list", file_uri(first) + "\r\n" + file_uri(second) + "\r\n"},
                                 {"UTF8_STRING", first + "\n" + second}});
    ASSERT_TRUE(paste("dictated"));
    EXPECT_EQ(field->text(), "dictated");
    EXPECT_EQ(pasteboard->read_files(), (platform::CopiedFiles{{first, second}, platform::FileAction::Copy}));
  }
  {
    SCOPED_TRACE("image");
    ForeignClipboardOwner owner(Targets{{"image/png", png_of(image)}});
    ASSERT_TRUE(paste("dictated"));
    EXPECT_EQ(field->text(), "dictated");
    EXPECT_EQ(pixels_of(pasteboard->read_image()), image);
  }
  {
    SCOPED_TRACE("image without alpha");
    platform::RgbaImage opaque = image;
    for (std::size_t i = 3; i < opaque.pixels.size(); i += 4) opaque.pixels[i] = 255;
    ForeignClipboardOwner owner(Targets{{"image/png", png_of(image, false)}});
    ASSERT_TRUE(paste("dictated"));
    EXPECT_EQ(pixels_of(pasteboard->read_image()), opaque);
  }
  {
    SCOPED_TRACE("empty clipboard");
    ASSERT_TRUE(pasteboard->clear());
    ASSERT_TRUE(paste("stays"));
    EXPECT_EQ(field->text(), "stays");
    EXPECT_EQ(pasteboard->read_text(), "stays");
  }
}

TEST_F(X11PasteTest, ACopyMadeDuringTheWaitIsKept) {
  ForeignClipboardOwner before(Targets{{"UTF8_STRING", "before"}});
  std::unique_ptr<ForeignClipboardOwner> meanwhile;
  auto result = paste("dictated", [&](std::chrono::milliseconds wait) -> boost::asio::awaitable<void> {
    if (wait.count() == 300) {
      co_await sleep_async(100ms);
      meanwhile = std::make_unique<ForeignClipboardOwner>(Targets{{"UTF8_STRING", "copied meanwhile"}});
      co_await sleep_async(200ms);
    } else {
      co_await sleep_async(wait);
    }
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(field->text(), "dictated");
  EXPECT_EQ(pasteboard->read_text(), "copied meanwhile");
  EXPECT_TRUE(meanwhile->still_owner());
}

TEST_F(X11PasteTest, AnOwnerThatNeverAnswersDoesNotStopThePaste) {
  ForeignClipboardOwner silent(Targets{{"UTF8_STRING", "never sent"}}, false);
  ASSERT_TRUE(paste("dictated"));
  EXPECT_EQ(field->text(), "dictated");
  EXPECT_EQ(pasteboard->read_text(), "dictated");  // nothing was saved, so nothing is put back
}

TEST_F(X11PasteTest, TheClipboardWorksFromTheMainThreadAndFromWorkers) {
  // The tray's copy runs on the main thread, the paste on a worker.
  ASSERT_TRUE(copy_to_clipboard(pasteboard.get(), "tray copy"));
  EXPECT_EQ(pasteboard->read_text(), "tray copy");
  EXPECT_EQ(on_worker([&] { return pasteboard->read_text(); }), "tray copy");
}

TEST_F(X11PasteTest, CutFilesComeBackAsCut) {
  const std::string first = make_file("moved.txt");
  const std::string second = make_file("moved too.txt");
  ForeignClipboardOwner owner(Targets{{"x-special/gnome-copied-files", "cut\n" + file_uri(first) + "\n" + file_uri(second)},
                                      {"text/uri-list", file_uri(first) + "\r\n" + file_uri(second) + "\r\n"}});
  ASSERT_EQ(pasteboard->read_files(), (platform::CopiedFiles{{first, second}, platform::FileAction::Cut}));
  ASSERT_TRUE(paste("dictated"));
  EXPECT_EQ(field->text(), "dictated");
  EXPECT_EQ(pasteboard->read_files(), (platform::CopiedFiles{{first, second}, platform::FileAction::Cut}));
}

// A large screenshot takes its owner a while to hand over (encoding, then an incremental transfer
// in many pieces) and the reader a while to decode, seconds each on a busy machine; it must come
// back whole rather than count as absent and be lost.
TEST_F(X11PasteTest, AScreenshotSizedImageFromAnotherProgramComesBackAfterThePaste) {
  const platform::RgbaImage image = screenshot(3840, 2160);
  const auto png_path = files_dir / "screenshot.png";
  {
    const std::string png = png_of(image, false);
    RecordProperty("png_bytes", std::to_string(png.size()));
    ASSERT_GT(png.size(), 2u << 20);
    std::ofstream(png_path, std::ios::binary) << png;
  }

  const std::string gtk_owner =
      "import sys, gi\n"
      "gi.require_version('Gtk', '3.0')\n"
      "from gi.repository import Gtk, Gdk, GdkPixbuf\n"
      "Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).set_image(GdkPixbuf.Pixbuf.new_from_file(sys.argv[1]))\n"
      "Gtk.main()\n";
  struct Owner {
    std::string name;
    std::vector<std::string> argv;
  };
  const std::vector<Owner> owners = {
      {"xclip", {"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", png_path.string()}},
      {"gtk", {"/usr/bin/python3", "-c", gtk_owner, png_path.string()}},
  };
  // A fresh owner for each read: once the program has pasted, it owns the clipboard and the other
  // program has let go, so an owner is read once (and xclip copes with no more than one large
  // transfer per process under load).
  auto start_owner = [&](const Owner& owner) {
    EXPECT_TRUE(pasteboard->clear());
    auto process = std::make_unique<shell_testing::Child>(owner.argv);
    // A Python owner takes seconds to start on a busy machine.
    EXPECT_TRUE(pump_until([] { return clipboard_owner() != 0; }, 60s)) << "the owner did not take the clipboard";
    return process;
  };
  for (const auto& owner : owners) {
    SCOPED_TRACE(owner.name);
    {
      auto process = start_owner(owner);
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(pixels_of(on_worker([&] { return pasteboard->read_image(); })), image);
      RecordProperty(owner.name + "_delivery_ms",
                     std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start).count()));
    }
    auto process = start_owner(owner);
    ASSERT_TRUE(paste("dictated"));
    EXPECT_EQ(field->text(), "dictated");
    EXPECT_EQ(pixels_of(pasteboard->read_image()), image);
  }
}

// Another program's PNG may claim far more pixels than its bytes hold: a paste keeps what the
// owner sent, not a decoded copy of what it claims, does not sit through a decode before the text
// goes in, and the owner's very PNG is on the clipboard afterwards.
TEST_F(X11PasteTest, AHugeImageInASmallFileCostsThePasteItsBytesNotItsPixels) {
  constexpr std::size_t MB = std::size_t(1) << 20;
  const std::string png = zero_png(20000, 20000);
  ASSERT_LT(png.size(), 4 * MB);
  const auto png_path = files_dir / "huge.png";
  std::ofstream(png_path, std::ios::binary) << png;

  ASSERT_TRUE(pasteboard->clear());
  shell_testing::Child owner({"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", png_path.string()});
  ASSERT_TRUE(pump_until([] { return clipboard_owner() != 0; }, 60s)) << "xclip did not take the clipboard";

  reset_peak_memory();
  const std::size_t before = peak_memory();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(paste("dictated"));
  RecordProperty("paste_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - start).count()));
  EXPECT_EQ(field->text(), "dictated");
  const std::size_t grown = peak_memory() - before;
  RecordProperty("peak_growth_mb", std::to_string(grown / MB));
  // The image's pixels alone would be 1600 MB; the rest is the paste's own and, under
  // AddressSanitizer, its shadow and quarantine.
  EXPECT_LT(grown, 200 * MB) << "the paste's peak memory grew by " << grown / MB << " MB";

  // Another program asks for the image as the owner offered it.
  const auto read_back = files_dir / "read back.png";
  shell_testing::Child requester({"xclip", "-o", "-selection", "clipboard", "-t", "image/png"}, {}, read_back);
  const auto status = requester.wait_exit(120s, [] { while (g_main_context_iteration(nullptr, FALSE)) {} });
  ASSERT_EQ(status, 0) << "xclip could not read the image back";
  EXPECT_TRUE(shell_testing::read_file(read_back) == png) << "the clipboard does not offer the owner's PNG";
}

// An owner that offers its image in one kind gets it back in that kind byte for byte, and a
// requester that takes another kind only (many read image/png alone) gets the same pixels.
TEST_F(X11PasteTest, AnImageOfferedInOneKindComesBackInItAndInTheKindsOthersAskFor) {
  const platform::RgbaImage image = screenshot(64, 48);  // opaque: BMP keeps no alpha
  const std::string bmp = image_file(image, "bmp", false);
  ForeignClipboardOwner owner(Targets{{"image/bmp", bmp}});
  ASSERT_TRUE(paste("dictated"));
  EXPECT_EQ(field->text(), "dictated");

  auto contents = [](const char* target) -> std::optional<std::string> {
    GtkSelectionData* data =
        gtk_clipboard_wait_for_contents(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), gdk_atom_intern(target, FALSE));
    if (!data) return std::nullopt;
    std::optional<std::string> bytes;
    if (gtk_selection_data_get_length(data) >= 0)
      bytes = std::string(reinterpret_cast<const char*>(gtk_selection_data_get_data(data)),
                          static_cast<std::size_t>(gtk_selection_data_get_length(data)));
    gtk_selection_data_free(data);
    return bytes;
  };
  EXPECT_EQ(contents("image/bmp"), bmp);
  const auto png = contents("image/png");
  ASSERT_TRUE(png);
  EXPECT_EQ(platform::linux_layer::image_size(*png), (platform::linux_layer::ImageSize{64, 48}));
  platform::RgbaImage served;
  served.encoded = platform::EncodedImage{"image/png", *png};
  EXPECT_EQ(pixels_of(served), image);
}

TEST_F(X11PasteTest, AnOwnerThatStopsAnsweringAfterListingItsKindsCountsAsAbsent) {
  // It lists an image and text but never hands either over: after its first answer the read
  // waits for the delivery, and gives up once nothing has arrived for the delivery limit.
  use_clipboard({.first_answer = 200ms, .delivery = 500ms});
  ForeignClipboardOwner stalled(Targets{{"image/png", "never sent"}, {"UTF8_STRING", "never sent"}}, true, false);
  ASSERT_TRUE(paste("dictated"));
  EXPECT_EQ(field->text(), "dictated");
  EXPECT_EQ(pasteboard->read_text(), "dictated");  // nothing was saved, so nothing is put back
}

// The tray's "Copy Last Transcript" runs inside the click on its menu item, and GTK stamps the new
// ownership with that click's time, which is already in the past when the item runs.
TEST_F(X11PasteTest, CopyLastTranscriptFromAMenuClickReplacesTheClipboard) {
  // What counts here is the click's time, not how fast the owners answer on a loaded machine.
  use_clipboard({.first_answer = 10s});
  {
    std::lock_guard lock(LAST_TRANSCRIPT.mutex);
    LAST_TRANSCRIPT.text = "the last words";
  }
  ForeignClipboardOwner before(Targets{{"UTF8_STRING", "copied earlier"}});
  ASSERT_EQ(pasteboard->read_text(), "copied earlier");

  GtkWidget* menu = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_widget_add_events(menu, GDK_PROPERTY_CHANGE_MASK | GDK_BUTTON_RELEASE_MASK);
  gtk_widget_realize(menu);
  GdkWindow* window = gtk_widget_get_window(menu);
  const guint32 click = gdk_x11_get_server_time(window);
  // The item runs a moment after the click: the server's clock has moved on.
  ASSERT_TRUE(pump_until([&] { return gdk_x11_get_server_time(window) > click; }, 30s));
  g_signal_connect(menu, "button-release-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     handle_tray_menu_event(*static_cast<App*>(data), "copy-last");
                     return TRUE;
                   }),
                   app.get());
  GdkEvent* release = gdk_event_new(GDK_BUTTON_RELEASE);
  release->button.window = GDK_WINDOW(g_object_ref(window));
  release->button.time = click;
  release->button.button = 1;
  gdk_event_set_device(release, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_main_do_event(release);
  gdk_event_free(release);
  gtk_widget_destroy(menu);

  EXPECT_NE(clipboard_owner(), 0u) << "the clipboard was left without an owner";
  EXPECT_EQ(pasteboard->read_text(), "the last words");
  EXPECT_FALSE(before.still_owner());
}

// After a paste the program owns the user's content again; when it quits (its main loop ends)
// the clipboard manager takes it over, so it is still there once the program is gone.
TEST_F(X11PasteTest, QuittingHandsTheRestoredContentToTheClipboardManager) {
  const std::string first = make_file("kept.txt");
  const platform::RgbaImage image{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}};
  struct Case {
    std::string name;
    Targets before;
    std::function<bool()> still_there;
  };
  const std::vector<Case> cases = {
      {"text", Targets{{"UTF8_STRING", "kept text"}}, [&] { return pasteboard->read_text() == "kept text"; }},
      {"html", Targets{{"text/html", "<b>kept</b>"}, {"UTF8_STRING", "kept"}},
       [&] {
         return pasteboard->read_html() == platform::HtmlContent{wrap_html_document("<b>kept</b>"), "kept"};
       }},
      {"cut files", Targets{{"x-special/gnome-copied-files", "cut\n" + file_uri(first)}},
       [&] { return pasteboard->read_files() == platform::CopiedFiles{{first}, platform::FileAction::Cut}; }},
      {"image", Targets{{"image/png", png_of(image)}}, [&] { return pixels_of(pasteboard->read_image()) == image; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClipboardManager manager;
    {
      ForeignClipboardOwner before(c.before);
      ASSERT_TRUE(paste("dictated"));
      ASSERT_TRUE(c.still_there());
    }
    // The program quits.
    g_idle_add(+[](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
    gtk_main();
    ASSERT_TRUE(manager.saved()) << "nothing was handed to the clipboard manager";
    // The program is gone: its ownership ends.
    gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    ASSERT_TRUE(pump_until([&] { return manager.owns_clipboard(); }, 30s));
    EXPECT_TRUE(c.still_there());
  }
}

}  // namespace
}  // namespace mirelo
