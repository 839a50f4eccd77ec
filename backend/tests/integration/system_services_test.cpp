// Start at login, the opener and the single-instance channel on the real system.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gio/gdesktopappinfo.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <thread>

#include "integration/local_socket.h"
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

TEST(XdgAutoStart, ExecKeyEscapesThePathTwice) {
  // Exec quoting first (backslash before " ` $ \, "%%" for "%"), then the desktop-entry string
  // escapes (every backslash doubled): a backslash in the path is written as four.
  struct Case {
    const char* program;
    const char* exec;
  };
  const Case cases[] = {
      {"/opt/mirelo/bin/mirelo", R"("/opt/mirelo/bin/mirelo")"},
      {R"(/opt/a\b/mirelo)", R"("/opt/a\\\\b/mirelo")"},
      {"/opt/100%/mirelo", R"("/opt/100%%/mirelo")"},
      {"/opt/%U/mirelo", R"("/opt/%%U/mirelo")"},
      {R"(/opt/"q" $HOME `id`/mirelo)", R"("/opt/\\"q\\" \\$HOME \\`id\\`/mirelo")"},
      {"/opt/tab\tline\n/mirelo", R"("/opt/tab\tline\n/mirelo")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_value(c.program), c.exec) << c.program;
}

TEST(XdgAutoStart, TheDesktopStartsTheProgramWhateverItsPathHolds) {
  // The entry as GLib's desktop-entry reader launches it, for folders a user might well have. (A
  // "%" is left to the table above: GLib looks for the program before it turns "%%" back into
  // "%", so it finds no such entry.)
  for (const std::string folder : {"plain", R"(back\slash)", R"(two\\back)", R"(say "hi" $HOME `id`)", "tab\there"}) {
    SCOPED_TRACE(folder);
    TempDir dir;
    const auto program = dir.path / folder / "mirelo";
    const auto started = dir.path / "started";
    fs::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\nprintf '%s|%s' \"$0\" \"$#\" > '" << started.string() << ".tmp'\nmv '"
                           << started.string() << ".tmp' '" << started.string() << "'\n";
    fs::permissions(program, fs::perms::owner_all);

    const auto entry = dir.path / "autostart/com.mirelo.app.desktop";
    ASSERT_TRUE(XdgAutoStart(entry, program).enable().has_value());
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr) << read_file(entry);
    GError* error = nullptr;
    const bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
    g_object_unref(info);
    ASSERT_TRUE(launched) << (error ? error->message : "") << "\n" << read_file(entry);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(read_file(started), program.string() + "|0") << read_file(entry);
  }
}

/// Runs the default main context until `done` holds or 20 s have passed.
template <class Done>
bool iterate_until(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  return done();
}

/// An opener that stays in the foreground, as xdg-open does when it runs the browser itself: it
/// notes its arguments and waits until the test writes the exit status into its pipe.
struct ForegroundOpener {
  TempDir dir;
  fs::path program = dir.path / "opener";
  fs::path record = dir.path / "args";
  fs::path pipe = dir.path / "release";
  ForegroundOpener() {
    ::mkfifo(pipe.c_str(), 0600);
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << record.string() << ".tmp'\nmv '"
                           << record.string() << ".tmp' '" << record.string() << "'\necho noise\necho noise >&2\n"
                           << "read status < '" << pipe.string() << "'\nexit \"$status\"\n";
    fs::permissions(program, fs::perms::owner_all);
  }
  void release(int status) { std::ofstream(pipe) << status << "\n"; }
};

TEST(XdgLauncher, ReturnsOnceTheOpenerRunsAndReportsItsEndFromTheMainLoop) {
  ForegroundOpener opener;
  XdgLauncher launcher(opener.program.string());
  const std::string url = "https://example.com/?a=1;touch x&b=$(id)|`id` 'q'";
  // Told how the opener settled (its outcome, or none once it ran past the handover) and how one
  // that had handed over ended.
  std::optional<std::optional<platform::LaunchOutcome>> settled;
  std::optional<platform::LaunchOutcome> ended;
  auto on_settled = [&](std::optional<platform::LaunchOutcome> outcome) { settled = std::move(outcome); };
  auto on_ended = [&](platform::LaunchOutcome outcome) { ended = std::move(outcome); };

  // An opener that fails within the handover time: its outcome is how it settled.
  auto opened = launcher.open_url(url, on_settled, on_ended);
  // Returned while the opener still waits for its window to close.
  ASSERT_TRUE(opened.has_value()) << opened.error();
  ASSERT_TRUE(iterate_until([&] { return fs::exists(opener.record); }));
  EXPECT_EQ(read_file(opener.record), "1\n" + url + "\n");
  EXPECT_FALSE(fs::exists(opener.dir.path / "x"));
  EXPECT_FALSE(settled);
  opener.release(3);
  ASSERT_TRUE(iterate_until([&] { return settled.has_value(); }));
  ASSERT_TRUE(settled->has_value());
  EXPECT_FALSE((*settled)->success);
  EXPECT_EQ((*settled)->status, "exit status: 3");
  EXPECT_EQ((*settled)->command_line, "\"" + opener.program.string() + "\" \"" + url + "\"");
  EXPECT_FALSE(ended);

  // One that stays in the foreground past the handover has handed the address over; its later
  // end is reported on its own.
  settled.reset();
  fs::remove(opener.record);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(launcher.open_url("https://example.com", on_settled, on_ended).has_value());
  ASSERT_TRUE(iterate_until([&] { return settled.has_value(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, platform::LAUNCH_HANDOVER);
  EXPECT_EQ(*settled, std::nullopt);
  EXPECT_FALSE(ended);
  opener.release(4);
  ASSERT_TRUE(iterate_until([&] { return ended.has_value(); }));
  EXPECT_EQ(ended->status, "exit status: 4");

  // A file is shown in its folder.
  settled.reset();
  ended.reset();
  fs::remove(opener.record);
  std::ofstream(opener.dir.path / "Mirelo.log") << "x";
  auto revealed = launcher.reveal(opener.dir.path / "Mirelo.log", on_settled, on_ended);
  ASSERT_TRUE(revealed.has_value());
  ASSERT_TRUE(iterate_until([&] { return fs::exists(opener.record); }));
  EXPECT_EQ(read_file(opener.record), "1\n" + opener.dir.path.string() + "\n");
  opener.release(1);
  ASSERT_TRUE(iterate_until([&] { return settled.has_value(); }));
  ASSERT_TRUE(settled->has_value());
  EXPECT_EQ((*settled)->command_line, opener.program.string());
  EXPECT_EQ((*settled)->status, "exit status: 1");

  XdgLauncher missing((opener.dir.path / "no-such-opener").string());
  auto not_started = missing.open_url(
      "https://example.com", [](auto) { ADD_FAILURE() << "never started"; }, [](auto) { ADD_FAILURE() << "never started"; });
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

// After a crash the dead instance's socket file stays. Two launches at the same moment must leave
// one instance, which the other hands its launch to: whichever finds the stale socket first must
// not have its fresh socket removed by the other.
TEST(UnixSingleInstance, AfterACrashTwoLaunchesAtOnceLeaveOneInstance) {
  constexpr int ROUNDS = 200;
  int rounds_with_two = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    TempDir dir;
    {
      // The crashed instance: its socket bound and never removed, nobody listening any more.
      const int dead = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_un address = testing_support::unix_address(dir.path / "com.mirelo.test.sock");
      ASSERT_EQ(::bind(dead, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
      ::close(dead);
    }
    struct Launch {
      std::unique_ptr<UnixSingleInstance> instance;
      std::optional<std::expected<bool, std::string>> result;
      std::vector<std::vector<std::string>> handed;  // launches handed to this one
    };
    std::array<Launch, 2> launches;
    std::latch start(2);
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < launches.size(); ++i) {
      launches[i].instance = std::make_unique<UnixSingleInstance>(dir.path);
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        launches[i].result = launches[i].instance->acquire(
            "com.mirelo.test", {"launch", std::to_string(i)}, "/",
            [&, i](std::vector<std::string> args, std::string) { launches[i].handed.push_back(std::move(args)); });
        ++done;
      });
    }
    // The instance that stays answers the other from this thread's main loop.
    const bool finished = iterate_until([&] {
      return done == 2 && (launches[0].handed.size() + launches[1].handed.size() > 0 ||
                           (launches[0].result == std::expected<bool, std::string>(true) &&
                            launches[1].result == std::expected<bool, std::string>(true)));
    });
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(finished) << "round " << round;
    for (const auto& launch : launches) {
      ASSERT_TRUE(launch.result.has_value());
      ASSERT_TRUE(launch.result->has_value()) << launch.result->error();
    }
    const int stayed = int(**launches[0].result) + int(**launches[1].result);
    if (stayed != 1) {
      ++rounds_with_two;
      continue;
    }
    const std::size_t first = **launches[0].result ? 0 : 1;
    EXPECT_THAT(launches[first].handed, ::testing::ElementsAre(std::vector<std::string>{"launch", std::to_string(1 - first)}))
        << "round " << round;
  }
  EXPECT_EQ(rounds_with_two, 0) << "of " << ROUNDS << " rounds";
}

/// A local client of the running instance's socket, as any process of the user may be.
struct RawClient {
  int fd = -1;
  explicit RawClient(const fs::path& socket) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = testing_support::unix_address(socket);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  ~RawClient() { ::close(fd); }
  /// True when the instance closed the connection without acknowledging anything.
  bool dropped() {
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
};

TEST(UnixSingleInstance, ATricklingClientNeverHoldsTheMainLoop) {
  TempDir dir;
  UnixSingleInstance first(dir.path);
  std::vector<std::vector<std::string>> launches;
  ASSERT_EQ(first.acquire("com.mirelo.test", {}, "/", [&](auto args, auto) { launches.push_back(std::move(args)); }), true);
  const auto socket = dir.path / "com.mirelo.test.sock";

  // A client that sends the start of its launch and then one blank at a time, well within any
  // per-read timeout, and only finishes when told to (or after a long while, so that a main loop
  // held by it shows up as a failure instead of a hang).
  const std::string start = R"({"args":["mirelo","--slow"],"cwd":"/")";
  std::atomic<bool> connected{false}, stop{false}, finished{false};
  std::thread trickler([&] {
    RawClient client(socket);
    ::send(client.fd, start.data(), start.size(), MSG_NOSIGNAL);
    connected = true;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stop && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::send(client.fd, " ", 1, MSG_NOSIGNAL);
    }
    finished = true;
    ::send(client.fd, "}", 1, MSG_NOSIGNAL);
    ::shutdown(client.fd, SHUT_WR);
    char ack = 0;
    EXPECT_EQ(::recv(client.fd, &ack, 1, 0), 1);
    EXPECT_EQ(ack, 'k');
  });
  while (!connected) std::this_thread::yield();

  // Work posted to the main loop (as the window, hotkey and clipboard post theirs) runs while the
  // client is still in the middle of its message.
  bool served = false;
  bool served_while_trickling = false;
  g_idle_add(+[](void* data) -> int { *static_cast<bool*>(data) = true; return G_SOURCE_REMOVE; }, &served);
  while (!served) g_main_context_iteration(nullptr, TRUE);
  served_while_trickling = !finished;
  stop = true;
  EXPECT_TRUE(served_while_trickling);
  EXPECT_TRUE(iterate_until([&] { return !launches.empty(); }));
  trickler.join();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_THAT(launches[0], ::testing::ElementsAre("mirelo", "--slow"));
}

TEST(UnixSingleInstance, AClientThatSendsTooMuchOrTooSlowlyIsDropped) {
  TempDir dir;
  UnixSingleInstance first(dir.path);
  int launches = 0;
  ASSERT_EQ(first.acquire("com.mirelo.test", {}, "/", [&](auto, auto) { ++launches; }), true);
  const auto socket = dir.path / "com.mirelo.test.sock";

  // More than any launch: the connection is closed once the bound is passed.
  std::atomic<bool> too_much_dropped{false};
  std::thread flood([&] {
    RawClient client(socket);
    const std::string chunk(64 * 1024, ' ');
    for (std::size_t sent = 0; sent <= MAX_LAUNCH_MESSAGE + chunk.size();) {
      const ssize_t n = ::send(client.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    too_much_dropped = client.dropped();
  });
  // Half a message and then nothing: the connection is closed when the time is up.
  std::atomic<bool> stalled_dropped{false};
  std::thread stall([&] {
    RawClient client(socket);
    ::send(client.fd, R"({"args":[)", 9, MSG_NOSIGNAL);
    stalled_dropped = client.dropped();
  });
  std::atomic<bool> both_done{false};
  std::thread waiter([&] {
    flood.join();
    stall.join();
    both_done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LAUNCH_READ_TIMEOUT_MS) * 4;
  while (!both_done && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  ASSERT_TRUE(both_done);
  waiter.join();
  EXPECT_TRUE(too_much_dropped);
  EXPECT_TRUE(stalled_dropped);
  EXPECT_EQ(launches, 0);
}

}  // namespace
}  // namespace mirelo::linux_shell
