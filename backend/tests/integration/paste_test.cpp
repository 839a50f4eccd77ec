// Pasting into a real text field through the X clipboard and an XTest keystroke, with the previous
// clipboard content served by another X client and put back afterwards.
#include "clipboard.h"

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>
// After gtest: X11 defines macros (None, Bool) that gtest uses as names.
#include <gdk/gdkx.h>
#include <nlohmann/json.hpp>

#include "app.h"
#include "eula.h"
#include "keychain.h"
#include "integration/x11_session.h"
#include "platform/fake/fake_credentials.h"
#include "platform/fake/fake_shell.h"
#include "platform/linux/accessibility.h"
#include "platform/linux/gtk_pasteboard.h"
#include "platform/linux/xtest_keys.h"

namespace mirelo {
namespace {

using namespace testing_x11;
using namespace std::chrono_literals;
using Targets = ForeignClipboardOwner::Targets;

/// PNG bytes of the image; without alpha the encoder gets 3-byte pixels (rows padded to 4 bytes).
std::string png_of(const platform::RgbaImage& image, bool with_alpha = true) {
  const int channels = with_alpha ? 4 : 3;
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, with_alpha, 8, int(image.width), int(image.height));
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (std::uint32_t y = 0; y < image.height; ++y)
    for (std::uint32_t x = 0; x < image.width; ++x)
      std::memcpy(gdk_pixbuf_get_pixels(pixbuf) + stride * y + x * channels, &image.pixels[(y * image.width + x) * 4],
                  channels);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  std::string png(buffer, size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return png;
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
  TextFieldWindow() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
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
    pasteboard = std::make_unique<platform::linux_layer::GtkPasteboard>();
    app = std::make_unique<App>(platform::Platform{.shell = &shell,
                                                   .credentials = &credentials,
                                                   .pasteboard = pasteboard.get(),
                                                   .keys = &keys,
                                                   .accessibility = &accessibility},
                                1, 1);
    field = std::make_unique<TextFieldWindow>();
    ASSERT_TRUE(field->focused());
    std::filesystem::create_directories(files_dir);
  }
  void TearDown() override {
    field.reset();
    app.reset();
    std::filesystem::remove_all(files_dir);
  }

  /// The paste on a worker, as the task runtime runs it, while this thread keeps the loop turning.
  std::expected<void, std::string> paste(std::string text, PasteSleep sleep = sleep_on_worker) {
    field->clear();
    return on_worker([&] { return paste_text(*app, text, sleep); });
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
    EXPECT_EQ(pasteboard->read_files(), (std::vector<std::string>{first, second}));
  }
  {
    SCOPED_TRACE("image");
    ForeignClipboardOwner owner(Targets{{"image/png", png_of(image)}});
    ASSERT_TRUE(paste("dictated"));
    EXPECT_EQ(field->text(), "dictated");
    EXPECT_EQ(pasteboard->read_image(), image);
  }
  {
    SCOPED_TRACE("image without alpha");
    platform::RgbaImage opaque = image;
    for (std::size_t i = 3; i < opaque.pixels.size(); i += 4) opaque.pixels[i] = 255;
    ForeignClipboardOwner owner(Targets{{"image/png", png_of(image, false)}});
    ASSERT_TRUE(paste("dictated"));
    EXPECT_EQ(pasteboard->read_image(), opaque);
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
  auto result = paste("dictated", [&](std::chrono::milliseconds wait) {
    if (wait.count() == 300) {
      std::this_thread::sleep_for(100ms);
      meanwhile = std::make_unique<ForeignClipboardOwner>(Targets{{"UTF8_STRING", "copied meanwhile"}});
      std::this_thread::sleep_for(200ms);
    } else {
      std::this_thread::sleep_for(wait);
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

}  // namespace
}  // namespace mirelo
