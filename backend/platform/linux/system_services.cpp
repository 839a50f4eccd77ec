#include "platform/linux/system_services.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/linux/dirs.h"
#include "product.h"

extern char** environ;

namespace mirelo::linux_shell {
namespace {

std::string os_error(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) return std::unexpected("socket path too long: " + text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Sends the launch to a running instance; false when none listens at the path.
bool hand_over(const sockaddr_un& address, const std::vector<std::string>& args, const std::string& cwd) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool delivered = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
    // A running instance that does not answer must not hold this launch forever.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    const nlohmann::json message = {{"args", args}, {"cwd", cwd}};
    delivered = write_all(fd, message.dump());
    ::shutdown(fd, SHUT_WR);
    char ack;
    // Wait until the running instance has read the launch, so it is not lost when we exit.
    while (::recv(fd, &ack, 1, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(fd);
  return delivered;
}

}  // namespace

struct UnixSingleInstance::PendingLaunch {
  UnixSingleInstance* owner = nullptr;
  int fd = -1;
  unsigned read_watch = 0;
  unsigned timer = 0;
  std::string message;
};

UnixSingleInstance::UnixSingleInstance(std::optional<std::filesystem::path> dir) : dir_(std::move(dir)) {}

UnixSingleInstance::~UnixSingleInstance() {
  for (auto& launch : pending_) {
    g_source_remove(launch->read_watch);
    g_source_remove(launch->timer);
    ::close(launch->fd);
  }
  if (watch_) g_source_remove(watch_);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  // Only once the socket is gone: a launch that claims next binds a socket of its own.
  release_claim();
}

std::expected<bool, std::string> UnixSingleInstance::acquire(std::string_view id, const std::vector<std::string>& args,
                                                             const std::string& cwd,
                                                             platform::SecondInstanceHandler handler) {
  std::filesystem::path dir;
  if (dir_) {
    dir = *dir_;
  } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    dir = runtime;
  } else {
    auto config = app_config_dir();
    if (!config) return std::unexpected(config.error());
    dir = *config;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  socket_path_ = dir / fmt::format("{}.sock", id);
  auto address = socket_address(socket_path_);
  if (!address) return std::unexpected(address.error());

  // The claim is a lock on a file beside the socket, held for the life of the process and let go
  // by the system however the process ends. Only its holder removes a socket file and binds a new
  // one: without it, two launches after a crash could each find the dead instance's socket, and
  // one remove the socket the other had just bound, leaving two instances. The lock file itself
  // is never removed, since a launch that locked a removed file would hold a claim nobody sees.
  const auto lock_path = dir / fmt::format("{}.lock", id);
  const auto deadline = std::chrono::steady_clock::now() + CLAIM_TIMEOUT;
  for (;;) {
    auto claimed = claim(lock_path);
    if (!claimed) return std::unexpected(claimed.error());
    // The holder (or an instance of an earlier version, which claimed by the socket alone) hands
    // over to whoever listens.
    if (hand_over(*address, args, cwd)) {
      release_claim();
      return false;
    }
    if (*claimed) break;
    // The holder is starting (not listening yet) or ending (its socket gone, its lock not yet).
    if (std::chrono::steady_clock::now() > deadline)
      return std::unexpected(std::string("single instance: could not claim or reach ") + socket_path_.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(os_error(errno));
  // Nobody answered and nobody else holds the claim: a socket file left by a crashed instance is stale.
  ::unlink(socket_path_.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0 || ::listen(fd, 8) != 0) {
    const int error = errno;
    ::close(fd);
    release_claim();
    return std::unexpected(os_error(error));
  }
  listen_fd_ = fd;
  handler_ = std::move(handler);
  watch_ = g_unix_fd_add(fd, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&UnixSingleInstance::on_incoming), this);
  return true;
}

std::expected<bool, std::string> UnixSingleInstance::claim(const std::filesystem::path& lock_path) {
  if (lock_fd_ < 0) {
    lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0) return std::unexpected(fmt::format("single instance: {}: {}", lock_path.string(), os_error(errno)));
  }
  while (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return std::unexpected(fmt::format("single instance: {}: {}", lock_path.string(), os_error(errno)));
  }
  return true;
}

void UnixSingleInstance::release_claim() {
  if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
}

int UnixSingleInstance::on_incoming(int fd, unsigned, void* data) {
  auto* self = static_cast<UnixSingleInstance*>(data);
  // Non-blocking: a launch that trickles its bytes must never hold the main loop, which also
  // serves the window, the hotkey and the clipboard.
  int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (client < 0) return G_SOURCE_CONTINUE;
  auto launch = std::make_unique<PendingLaunch>();
  launch->owner = self;
  launch->fd = client;
  launch->read_watch = g_unix_fd_add(client, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                     reinterpret_cast<GUnixFDSourceFunc>(&UnixSingleInstance::on_readable), launch.get());
  launch->timer = g_timeout_add(LAUNCH_READ_TIMEOUT_MS, &UnixSingleInstance::on_too_slow, launch.get());
  self->pending_.push_back(std::move(launch));
  return G_SOURCE_CONTINUE;
}

int UnixSingleInstance::on_readable(int fd, unsigned, void* data) {
  auto* launch = static_cast<PendingLaunch*>(data);
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;  // more to come
    if (n <= 0 || launch->message.size() + static_cast<std::size_t>(n) > MAX_LAUNCH_MESSAGE) {
      // The end of the message, a broken connection, or more than any launch sends.
      launch->read_watch = 0;  // removed by the return below
      launch->owner->finish(launch, n == 0);
      return G_SOURCE_REMOVE;
    }
    launch->message.append(buffer, static_cast<std::size_t>(n));
  }
}

int UnixSingleInstance::on_too_slow(void* data) {
  auto* launch = static_cast<PendingLaunch*>(data);
  launch->timer = 0;  // removed by the return below
  launch->owner->finish(launch, false);
  return G_SOURCE_REMOVE;
}

void UnixSingleInstance::finish(PendingLaunch* launch, bool complete) {
  if (launch->timer) g_source_remove(launch->timer);
  if (launch->read_watch) g_source_remove(launch->read_watch);
  std::string message = std::move(launch->message);
  // The acknowledgement lets the other launch exit knowing it was heard; one byte always fits a
  // fresh socket's buffer, so it never blocks.
  if (complete) write_all(launch->fd, "k");
  ::close(launch->fd);
  std::erase_if(pending_, [launch](const auto& p) { return p.get() == launch; });
  if (!complete) return;

  std::vector<std::string> args;
  std::string cwd;
  auto parsed = nlohmann::json::parse(message, nullptr, false);
  if (parsed.is_object()) {
    if (auto it = parsed.find("args"); it != parsed.end() && it->is_array())
      for (const auto& a : *it)
        if (a.is_string()) args.push_back(a.get<std::string>());
    if (auto it = parsed.find("cwd"); it != parsed.end() && it->is_string()) cwd = it->get<std::string>();
  }
  if (handler_) handler_(std::move(args), std::move(cwd));
}

std::string desktop_exec_value(const std::string& program) {
  // Two layers, as a desktop reads them back: the Exec rules quote the argument (double quotes,
  // with " ` $ \ escaped by a backslash, and "%" written "%%" so it is no field code); the result
  // is then written as a desktop-entry string, whose own escapes double every backslash again and
  // keep line breaks and tabs off the line.
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

std::expected<std::filesystem::path, std::string> XdgAutoStart::entry_path() const {
  if (entry_) return *entry_;
  auto home = config_home();
  if (!home) return std::unexpected(home.error());
  return *home / "autostart" / fmt::format("{}.desktop", BUNDLE_IDENTIFIER);
}

std::expected<bool, std::string> XdgAutoStart::is_enabled() {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  std::ifstream in(*path);
  if (!in) {
    std::error_code ec;
    if (!std::filesystem::exists(*path, ec) && !ec) return false;
    return std::unexpected(fmt::format("cannot read {}", path->string()));
  }
  // A desktop entry that is hidden or switched off does not start.
  for (std::string line; std::getline(in, line);) {
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

std::expected<void, std::string> XdgAutoStart::enable() {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  auto exe = program_ ? *program_ : std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  const std::string entry = fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName={}\nExec={}\nTerminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      PRODUCT_NAME, desktop_exec_value(exe.string()));
  const auto temporary = std::filesystem::path(path->string() + ".tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << entry;
    out.flush();
    if (!out) return std::unexpected(fmt::format("cannot write {}", temporary.string()));
  }
  std::filesystem::rename(temporary, *path, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<void, std::string> XdgAutoStart::disable() {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

namespace {

/// One opener between its start and its end, shared by the watch on its end and the handover
/// timer, which both run on the main loop; the mutex covers the moment both are being attached.
struct RunningOpener {
  std::mutex mutex;
  std::string command_line;
  platform::LaunchSettled settled;
  platform::LaunchFinished finished;
  GSource* handover = nullptr;  // until it fires or the opener ends first
  bool has_settled = false;
};

using OpenerHandle = std::shared_ptr<RunningOpener>;

gpointer hold(const OpenerHandle& opener) { return new OpenerHandle(opener); }
void release(gpointer data) { delete static_cast<OpenerHandle*>(data); }

void on_opener_exit(GPid pid, int status, void* data) {
  g_spawn_close_pid(pid);
  auto opener = *static_cast<OpenerHandle*>(data);
  platform::LaunchOutcome outcome;
  {
    std::lock_guard lock(opener->mutex);
    outcome.command_line = opener->command_line;
  }
  if (WIFEXITED(status)) {
    outcome.success = WEXITSTATUS(status) == 0;
    outcome.status = fmt::format("exit status: {}", WEXITSTATUS(status));
  } else {
    outcome.status = fmt::format("signal: {}", WTERMSIG(status));
  }
  bool settles = false;
  {
    std::lock_guard lock(opener->mutex);
    settles = !std::exchange(opener->has_settled, true);
    if (settles && opener->handover) g_source_destroy(opener->handover);
  }
  if (settles) {
    if (opener->settled) opener->settled(std::move(outcome));
  } else if (opener->finished) {
    opener->finished(std::move(outcome));
  }
}

gboolean on_handover(gpointer data) {
  auto opener = *static_cast<OpenerHandle*>(data);
  bool settles = false;
  {
    std::lock_guard lock(opener->mutex);
    settles = !std::exchange(opener->has_settled, true);
  }
  if (settles && opener->settled) opener->settled(std::nullopt);
  return G_SOURCE_REMOVE;
}

}  // namespace

std::expected<void, std::string> XdgLauncher::run(const std::string& argument, std::string command_line,
                                                  platform::LaunchSettled settled,
                                                  platform::LaunchFinished finished) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The address is one argument of its own: no shell ever sees it.
  std::vector<char*> argv = {program_.data(), const_cast<char*>(argument.c_str()), nullptr};
  pid_t pid = 0;
  // posix_spawn reports a program that cannot be executed before it returns.
  const int spawned = posix_spawnp(&pid, program_.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::unexpected(os_error(spawned));
  // The end of the opener is reaped by the main loop whenever it comes; the caller hears of it
  // at once when it comes within the handover time, else that the address was handed over.
  auto opener = std::make_shared<RunningOpener>();
  opener->command_line = std::move(command_line);
  opener->settled = std::move(settled);
  opener->finished = std::move(finished);
  std::lock_guard lock(opener->mutex);
  GSource* handover = g_timeout_source_new(static_cast<guint>(platform::LAUNCH_HANDOVER.count()));
  g_source_set_callback(handover, &on_handover, hold(opener), &release);
  opener->handover = handover;
  g_source_attach(handover, nullptr);
  GSource* exit = g_child_watch_source_new(pid);
  g_source_set_callback(exit, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&on_opener_exit)), hold(opener),
                        &release);
  g_source_attach(exit, nullptr);
  g_source_unref(exit);
  // The opener keeps its reference to the timer until it no longer needs it.
  g_source_unref(handover);
  return {};
}

std::expected<void, std::string> XdgLauncher::open_url(const std::string& url, platform::LaunchSettled settled,
                                                       platform::LaunchFinished finished) {
  return run(url, fmt::format("\"{}\" \"{}\"", program_, url), std::move(settled), std::move(finished));
}

std::expected<void, std::string> XdgLauncher::reveal(const std::filesystem::path& target,
                                                     platform::LaunchSettled settled,
                                                     platform::LaunchFinished finished) {
  // File managers opened through xdg-open show folders; a file is shown in its folder.
  std::error_code ec;
  const auto folder = std::filesystem::is_directory(target, ec) ? target : target.parent_path();
  return run(folder.string(), program_, std::move(settled), std::move(finished));
}

}  // namespace mirelo::linux_shell
