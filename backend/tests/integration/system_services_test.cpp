// Start at login, the opener and the single-instance channel on the real system.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/linux/system_services.h"

namespace mirelo::linux_shell {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char pattern[] = "/tmp/mirelo-system.XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(XdgAutoStart, EntryComesAndGoes) {
  TempDir dir;
  XdgAutoStart autostart(dir.path / "autostart/com.mirelo.app.desktop");
  EXPECT_EQ(autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.enable().has_value());
  EXPECT_EQ(autostart.is_enabled(), true);
  const std::string entry = read_file(dir.path / "autostart/com.mirelo.app.desktop");
  EXPECT_THAT(entry, ::testing::StartsWith("[Desktop Entry]\n"));
  EXPECT_THAT(entry, ::testing::HasSubstr("\nExec=\"" + fs::read_symlink("/proc/self/exe").string() + "\"\n"));
  ASSERT_TRUE(autostart.disable().has_value());
  EXPECT_EQ(autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.disable().has_value());  // already off

  // An entry the user switched off in the desktop's settings counts as off.
  ASSERT_TRUE(autostart.enable().has_value());
  std::ofstream(dir.path / "autostart/com.mirelo.app.desktop", std::ios::app) << "Hidden=true\n";
  EXPECT_EQ(autostart.is_enabled(), false);

  XdgAutoStart blocked(dir.path / "autostart/com.mirelo.app.desktop/inside.desktop");
  EXPECT_FALSE(blocked.enable().has_value());
}

TEST(XdgLauncher, PassesTheAddressAsOneArgumentAndReportsTheStatus) {
  TempDir dir;
  const auto opener = dir.path / "opener";
  const auto record = dir.path / "args";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << record.string()
                        << "'\necho noise\necho noise >&2\nexit \"${EXIT_WITH:-0}\"\n";
  fs::permissions(opener, fs::perms::owner_all);

  XdgLauncher launcher(opener.string());
  const std::string url = "https://example.com/?a=1;touch x&b=$(id)|`id` 'q'";
  auto opened = launcher.open_url(url);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_TRUE(opened->success);
  EXPECT_EQ(read_file(record), "1\n" + url + "\n");
  EXPECT_FALSE(fs::exists(dir.path / "x"));

  setenv("EXIT_WITH", "3", 1);
  auto failed = launcher.open_url("https://example.com");
  unsetenv("EXIT_WITH");
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->success);
  EXPECT_EQ(failed->status, "exit status: 3");
  EXPECT_EQ(failed->command_line, "\"" + opener.string() + "\" \"https://example.com\"");

  // A file is shown in its folder.
  std::ofstream(dir.path / "Mirelo.log") << "x";
  ASSERT_TRUE(launcher.reveal(dir.path / "Mirelo.log").has_value());
  EXPECT_EQ(read_file(record), "1\n" + dir.path.string() + "\n");

  XdgLauncher missing((dir.path / "no-such-opener").string());
  auto not_started = missing.open_url("https://example.com");
  ASSERT_FALSE(not_started.has_value());
  EXPECT_EQ(not_started.error(), "No such file or directory (os error 2)");
}

TEST(UnixSingleInstance, SecondAcquireHandsItsLaunchToTheFirst) {
  TempDir dir;
  UnixSingleInstance first(dir.path);
  std::vector<std::string> args;
  std::string cwd;
  ASSERT_EQ(first.acquire("com.mirelo.test", {"a"}, "/first", [&](std::vector<std::string> a, std::string c) {
    args = std::move(a);
    cwd = std::move(c);
  }), true);

  // The second launch blocks until the first has read it, so it runs on its own thread here.
  std::optional<std::expected<bool, std::string>> second_result;
  std::thread second([&] {
    UnixSingleInstance second_instance(dir.path);
    second_result = second_instance.acquire("com.mirelo.test", {"mirelo", "--flag", "two words"}, "/elsewhere",
                                            [](auto, auto) {});
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (args.empty() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  second.join();
  ASSERT_TRUE(second_result && second_result->has_value());
  EXPECT_EQ(**second_result, false);
  EXPECT_THAT(args, ::testing::ElementsAre("mirelo", "--flag", "two words"));
  EXPECT_EQ(cwd, "/elsewhere");

  // A socket left behind by an instance that died is taken over.
  TempDir stale;
  { std::ofstream(stale.path / "com.mirelo.test.sock") << ""; }
  UnixSingleInstance after_crash(stale.path);
  EXPECT_EQ(after_crash.acquire("com.mirelo.test", {}, "/", [](auto, auto) {}), true);
}

}  // namespace
}  // namespace mirelo::linux_shell
