/*
 * Covers the start-up pieces of the application: the Z85 encoder, the invoke key written in its
 * alphabet, the model directory derived from HOME, and setup_app. The setup tests break one step
 * at a time and compare the error text, whose prefix names the step: config path, then window
 * init, then tray init. A last test runs setup with nothing broken and looks at what it leaves
 * behind.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "config.h"
#include "lib.h"
#include "support/shell_fixture.h"

namespace mirelo {
namespace {

using testing::ShellFixture;

TEST(Z85, EncodesTheReferenceVector) {
  const std::uint8_t hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(z85_encode(hello), "HelloWorld");
  // Z85 turns each 4 bytes, read as a big-endian number, into 5 base-85 digits, so these are the
  // smallest and largest groups: 0 gives "00000" and 4294967295 gives "%nSc0".
  const std::uint8_t extremes[] = {0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(z85_encode(extremes), "00000%nSc0");
}

TEST(InvokeKey, IsTwentyZ85CharactersFreshEachRun) {
  auto a = make_invoke_key();
  auto b = make_invoke_key();
  ASSERT_TRUE(a && b);
  // At 5 characters for 4 bytes, 20 characters stand for 16 bytes.
  EXPECT_EQ(a->size(), 20u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of(
                "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#"),
            std::string::npos);
}

// HOME belongs to the whole process, so the fixture puts it back for the tests that run later.
class ModelDir : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) saved_ = home;
  }
  void TearDown() override {
    if (saved_) setenv("HOME", saved_->c_str(), 1);
    else unsetenv("HOME");
  }
  // Empty means HOME was unset, which TearDown restores differently from a HOME set to "".
  std::optional<std::string> saved_;
};

TEST_F(ModelDir, FollowsHome) {
  setenv("HOME", "/home/ada", 1);
  EXPECT_EQ(model_dir(), "/home/ada/Library/Caches/parakeet-models/parakeet-tdt-0.6b-v3");
  // An empty HOME still counts as set and yields a relative path; only an unset one falls back to
  // ".".
  setenv("HOME", "", 1);
  EXPECT_EQ(model_dir(), "Library/Caches/parakeet-models/parakeet-tdt-0.6b-v3");
  unsetenv("HOME");
  EXPECT_EQ(model_dir(), ".");
}

// The shell whose configuration directory cannot be resolved.
class NoConfigShell : public fake::FakeShell {
 public:
  platform::Result<std::filesystem::path> config_dir() override {
    return std::unexpected(std::string("no home directory"));
  }
};

TEST(SetupApp, StopsAtTheFirstFailingStepWithItsText) {
  {
    NoConfigShell shell;
    // The shell is the only platform part supplied, which is enough because setup ends at the
    // configuration path.
    App app(platform::Platform{.shell = &shell});
    EXPECT_EQ(setup_app(app).error(), "config path: no home directory");
    EXPECT_EQ(app.try_state<ConfigStore>(), nullptr);
  }
  {
    ShellFixture f(false);
    f.shell.main.reset();
    EXPECT_EQ(setup_app(*f.app).error(), "window init: no main window");
    EXPECT_EQ(f.tray.live, 0);  // the tray step never ran
  }
  {
    ShellFixture f(false);
    f.window().monitor.reset();
    EXPECT_EQ(setup_app(*f.app).error(), "window init: no current monitor");
  }
  {
    ShellFixture f(false);
    f.tray.failure = "no system tray";
    EXPECT_EQ(setup_app(*f.app).error(), "tray init: no system tray");
  }
}

TEST(SetupApp, LeavesSettingsPillWindowAndTrayInPlace) {
  ShellFixture f(false);
  ASSERT_TRUE(setup_app(*f.app).has_value());
  auto config = f.app->try_state<ConfigStore>();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->path(), f.shell.config_path / "config.json");
  EXPECT_TRUE(f.window().visible);
  EXPECT_FALSE(f.window().focusable);
  EXPECT_EQ(f.tray.live, 1);
}

}  // namespace
}  // namespace mirelo
