// Start-up of the program as a process: what a launch runs before it knows whether it is the
// instance that stays, and what a start prints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <sys/socket.h>

#include "integration/local_socket.h"
#include "integration/shell_harness.h"

namespace mirelo {
namespace {

using namespace shell_testing;

/// The names of a process's threads.
std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::string name = read_file(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

// Threads that shared libraries start while they load, before any code of a program runs (WebKit's
// JavaScriptCore starts its heap scavenger): counted here, before this test program's main, as the
// program links the same libraries.
const std::size_t THREADS_BEFORE_MAIN = thread_names(::getpid()).size();

/// Stands in for a running instance at the single-instance socket: it takes a launch's message
/// and answers only when told, so the launch can be looked at while it waits.
class RunningInstanceStandIn {
 public:
  explicit RunningInstanceStandIn(const fs::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = testing_support::unix_address(socket);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~RunningInstanceStandIn() {
    if (client_ >= 0) ::close(client_);
    ::close(fd_);
  }
  /// The launch's whole message, once it has sent it (none when nobody came in time).
  std::optional<std::string> take_launch(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(limit.count())) != 1) return std::nullopt;
    client_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string message;
    char buffer[4096];
    for (;;) {
      pollfd c{client_, POLLIN, 0};
      if (::poll(&c, 1, int(limit.count())) != 1) return std::nullopt;
      const ssize_t n = ::recv(client_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      message.append(buffer, std::size_t(n));
    }
    return message;
  }
  void acknowledge() { (void)::send(client_, "k", 1, MSG_NOSIGNAL); }

 private:
  int fd_ = -1;
  int client_ = -1;
};

TEST(Startup, ALaunchThatHandsOverStartsNothingOfTheProgram) {
  UserDirs dirs;
  RunningInstanceStandIn running(dirs.root / "run" / "com.mirelo.app.sock");
  Child second({MIRELO_BINARY, "--again"}, dirs.env(), dirs.root / "second.txt");
  auto launch = running.take_launch(20s);
  ASSERT_TRUE(launch.has_value());
  EXPECT_THAT(*launch, ::testing::HasSubstr("--again"));

  // The launch now waits for the running instance's answer: everything it started is there to
  // see. Nothing but what its libraries started: no audio loop, no worker pools, no start-up thread.
  EXPECT_THAT(thread_names(second.pid()), ::testing::SizeIs(THREADS_BEFORE_MAIN));

  running.acknowledge();
  EXPECT_EQ(second.wait_exit(20s), 0);
  EXPECT_EQ(read_file(dirs.root / "second.txt"), "");
  EXPECT_FALSE(fs::exists(dirs.root / "state" / "com.mirelo.app" / "Mirelo.log"));
}

TEST(Startup, PrintsNoGdkCriticalWhileItsWindowAndTrayIconComeUp) {
  desktop();
  UserDirs dirs;
  const auto output = dirs.root / "out.txt";
  Child first({MIRELO_BINARY}, dirs.env(), output);
  // The pill is placed and the icon docked in the tray (where the warning came from).
  ASSERT_TRUE(eventually([&] { return find_window("Mirelo - Voice Dictation").has_value(); }, 20s)) << read_file(output);
  const auto log = dirs.root / "state/com.mirelo.app/Mirelo.log";
  ASSERT_TRUE(eventually([&] { return read_file(log).find("[shell] page ready") != std::string::npos; }, 20s))
      << read_file(log);
  // A second launch is answered from the main loop, so by its end the loop has handled every
  // X event of the start.
  Child second({MIRELO_BINARY}, dirs.env(), dirs.root / "second.txt");
  ASSERT_EQ(second.wait_exit(20s), 0);
  const std::string printed = read_file(output);
  EXPECT_EQ(printed.find("-CRITICAL"), std::string::npos) << printed;
}

// After a crash (killed as the kernel kills, so its socket file stays), two launches at the same
// moment leave one program running; the other hands its launch over and ends with 0, as a second
// launch does when nothing has crashed. A few rounds on the real program, each crashing the last
// round's survivor; the race itself is tried many times over on the channel alone.
TEST(Startup, AfterACrashTwoLaunchesAtOnceLeaveOneProgram) {
  desktop();
  UserDirs dirs;
  const auto log = dirs.root / "state/com.mirelo.app/Mirelo.log";
  const auto started = [&](std::size_t programs) {
    const std::string text = read_file(log);
    std::size_t count = 0;
    for (auto at = text.find("[shell] page ready"); at != std::string::npos; at = text.find("[shell] page ready", at + 1))
      ++count;
    return count >= programs;
  };
  auto survivor = std::make_unique<Child>(std::vector<std::string>{MIRELO_BINARY}, dirs.env(), dirs.root / "first.txt");
  ASSERT_TRUE(eventually([&] { return started(1); }, 60s)) << read_file(log);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(::kill(survivor->pid(), SIGKILL), 0);
    ASSERT_EQ(survivor->wait_exit(20s), 128 + SIGKILL);
    ASSERT_TRUE(fs::exists(dirs.root / "run" / "com.mirelo.app.sock"));

    std::array<std::unique_ptr<Child>, 2> launches;
    for (std::size_t i = 0; i < launches.size(); ++i)
      launches[i] = std::make_unique<Child>(std::vector<std::string>{MIRELO_BINARY, "--launch", std::to_string(i)},
                                            dirs.env(), dirs.root / fmt::format("launch-{}-{}.txt", round, i));
    std::optional<std::size_t> ended;
    ASSERT_TRUE(eventually(
        [&] {
          for (std::size_t i = 0; i < launches.size(); ++i)
            if (launches[i]->wait_exit(0ms)) ended = i;
          return ended.has_value();
        },
        60s))
        << "both launches stay";
    EXPECT_EQ(launches[*ended]->wait_exit(0ms), 0);
    // The one that stays comes all the way up and is still there after the other's end.
    survivor = std::move(launches[1 - *ended]);
    ASSERT_TRUE(eventually([&] { return started(round + 2); }, 60s)) << read_file(log);
    EXPECT_FALSE(survivor->wait_exit(0ms).has_value());
  }
}

}  // namespace
}  // namespace mirelo
