#include "platform/linux/system_services.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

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

UnixSingleInstance::~UnixSingleInstance() {
  if (watch_) g_source_remove(watch_);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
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

  for (int attempt = 0; attempt < 3; ++attempt) {
    if (hand_over(*address, args, cwd)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(os_error(errno));
    // Nobody answered: a socket file left by a crashed instance is stale.
    ::unlink(socket_path_.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0 && ::listen(fd, 8) == 0) {
      listen_fd_ = fd;
      handler_ = std::move(handler);
      watch_ = g_unix_fd_add(fd, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&UnixSingleInstance::on_incoming), this);
      return true;
    }
    const int error = errno;
    ::close(fd);
    if (error != EADDRINUSE) return std::unexpected(os_error(error));
    // Another launch bound it first: hand over to that one.
  }
  return std::unexpected(std::string("single instance: could not bind or reach ") + socket_path_.string());
}

int UnixSingleInstance::on_incoming(int fd, unsigned, void* data) {
  auto* self = static_cast<UnixSingleInstance*>(data);
  int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return G_SOURCE_CONTINUE;
  timeval timeout{1, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::string message;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || message.size() > (1u << 20)) break;
    message.append(buffer, static_cast<std::size_t>(n));
  }
  write_all(client, "k");
  ::close(client);
  std::vector<std::string> args;
  std::string cwd;
  auto parsed = nlohmann::json::parse(message, nullptr, false);
  if (parsed.is_object()) {
    if (auto it = parsed.find("args"); it != parsed.end() && it->is_array())
      for (const auto& a : *it)
        if (a.is_string()) args.push_back(a.get<std::string>());
    if (auto it = parsed.find("cwd"); it != parsed.end() && it->is_string()) cwd = it->get<std::string>();
  }
  if (self->handler_) self->handler_(std::move(args), std::move(cwd));
  return G_SOURCE_CONTINUE;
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
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  // Exec quoting of the desktop entry spec: double quotes, with \ " ` $ escaped.
  std::string quoted = "\"";
  for (char c : exe.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
    quoted += c;
  }
  quoted += '"';
  const std::string entry = fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName={}\nExec={}\nTerminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      PRODUCT_NAME, quoted);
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

std::expected<platform::LaunchOutcome, std::string> XdgLauncher::run(const std::string& argument) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The address is one argument of its own: no shell ever sees it.
  std::vector<char*> argv = {program_.data(), const_cast<char*>(argument.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, program_.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::unexpected(os_error(spawned));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
  platform::LaunchOutcome outcome;
  outcome.command_line = fmt::format("\"{}\" \"{}\"", program_, argument);
  if (WIFEXITED(status)) {
    outcome.success = WEXITSTATUS(status) == 0;
    outcome.status = fmt::format("exit status: {}", WEXITSTATUS(status));
  } else {
    outcome.status = fmt::format("signal: {}", WTERMSIG(status));
  }
  return outcome;
}

std::expected<platform::LaunchOutcome, std::string> XdgLauncher::open_url(const std::string& url) { return run(url); }

std::expected<platform::LaunchOutcome, std::string> XdgLauncher::reveal(const std::filesystem::path& target) {
  // File managers opened through xdg-open show folders; a file is shown in its folder.
  std::error_code ec;
  const auto folder = std::filesystem::is_directory(target, ec) ? target : target.parent_path();
  auto outcome = run(folder.string());
  if (outcome) outcome->command_line = program_;
  return outcome;
}

}  // namespace mirelo::linux_shell
