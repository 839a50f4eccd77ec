#pragma once
// Process-level services of the desktop: one instance per user, start at login, opening things
// with the user's default applications.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirelo::platform {

/// Called in the running instance when the program is launched again: the new launch's
/// arguments and working directory.
using SecondInstanceHandler = std::function<void(std::vector<std::string> args, std::string cwd)>;

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  /// Becomes the one instance for `id` (true), or hands `args` and `cwd` to the instance that
  /// already runs (false). The handler is called on the main thread.
  virtual std::expected<bool, std::string> acquire(std::string_view id, const std::vector<std::string>& args,
                                                   const std::string& cwd, SecondInstanceHandler handler) = 0;
};

class AutoStart {
 public:
  virtual ~AutoStart() = default;
  virtual std::expected<bool, std::string> is_enabled() = 0;
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> disable() = 0;
};

/// How an opener that ran to its end finished.
struct LaunchOutcome {
  std::string command_line;  // the command as run, for messages
  bool success = false;
  std::string status;        // "exit status: 3", "signal: 9"
};

/// An opener still running this long after it started has handed the address over: without a
/// desktop environment xdg-open runs the browser or file manager itself and only ends when its
/// window closes, and that is not waited for. One that ends with a failure status sooner (no
/// browser, or a browser that refuses to run) has opened nothing.
inline constexpr std::chrono::milliseconds LAUNCH_HANDOVER{5000};

/// How an opener settled: its outcome when it ended within LAUNCH_HANDOVER, none when it still
/// ran then.
using LaunchSettled = std::function<void(std::optional<LaunchOutcome>)>;
/// How an opener that still ran at the handover ended later.
using LaunchFinished = std::function<void(LaunchOutcome)>;

class Launcher {
 public:
  virtual ~Launcher() = default;
  /// Hands the address to the default browser; no shell is involved and the opener's output is
  /// discarded. Returns at once, never waiting on the opener. Error: the system's text when the
  /// opener cannot start; otherwise `settled` is called exactly once (on the main thread, or before
  /// this returns) and, when it was told none, `finished` once the opener ends.
  virtual std::expected<void, std::string> open_url(const std::string& url, LaunchSettled settled,
                                                    LaunchFinished finished) = 0;
  /// Shows the file or folder in the file manager, reporting likewise.
  virtual std::expected<void, std::string> reveal(const std::filesystem::path& target, LaunchSettled settled,
                                                  LaunchFinished finished) = 0;
};

}  // namespace mirelo::platform

#include "commands.h"
#include "context.h"

namespace mirelo::platform {

/// The shell's event loop and its page bridge, as run() drives them.
class AppHost {
 public:
  virtual ~AppHost() = default;
  /// The per-run key that page calls must carry, and the handler of the program's own commands
  /// (false: no such command).
  virtual void install_bridge(std::string invoke_key, std::function<bool(Call)> handler) = 0;
  /// Creates a window of the context; called on the main thread once the loop runs.
  virtual std::expected<void, std::string> create_window(const WindowDefinition& definition) = 0;
  /// Runs the event loop, calling `ready` once from inside it; returns the exit code.
  virtual int run_loop(std::function<void()> ready) = 0;
};

}  // namespace mirelo::platform
