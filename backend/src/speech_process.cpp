#include "speech_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "speech_wire.h"

extern char** environ;

namespace mirelo::engine {
namespace {

namespace wire = speech_wire;

// Longest text the process sends back (a result JSON or an exception's message).
constexpr std::uint64_t MAX_REPLY_TEXT = 64u << 20;

struct Fd {
  int fd = -1;
  explicit Fd(int value = -1) : fd(value) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() { return std::exchange(fd, -1); }
};

std::string describe_status(int status) {
  if (WIFSIGNALED(status)) return fmt::format("the speech process was ended by signal {} ({})", WTERMSIG(status), strsignal(WTERMSIG(status)));
  if (WIFEXITED(status)) return fmt::format("the speech process exited with status {}", WEXITSTATUS(status));
  return "the speech process ended";
}

// Seconds as people read them: "225", "0.5".
std::string seconds_text(std::chrono::milliseconds span) { return fmt::format("{:g}", span.count() / 1000.0); }

// The processor time all threads of the process have used so far, in clock ticks; none when it
// is stopped or traced, has ended, or cannot be read.
std::optional<unsigned long long> processor_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name, in parentheses, may hold spaces and parentheses of its own.
  const auto name_end = stat.rfind(") ");
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 2));
  char state = 0;
  fields >> state;
  if (state == 'T' || state == 't' || state == 'Z' || state == 'X') return std::nullopt;
  // From the state (field 3), utime and stime are fields 14 and 15.
  std::string skipped;
  for (int field = 4; field <= 13; ++field) fields >> skipped;
  unsigned long long user = 0, system = 0;
  if (!(fields >> user >> system)) return std::nullopt;
  return user + system;
}

}  // namespace

std::chrono::milliseconds DecodeDeadline::for_samples(std::size_t count, std::int32_t sample_rate) const {
  const double recorded = sample_rate > 0 ? static_cast<double>(count) / sample_rate : 0.0;
  return floor + std::chrono::milliseconds(static_cast<std::int64_t>(recorded * per_recorded_second * 1000.0));
}

std::filesystem::path default_speech_program() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::path(".") : self.parent_path()) / SPEECH_PROGRAM_NAME;
}

std::expected<std::unique_ptr<SpeechProcess>, std::string> SpeechProcess::start(const std::filesystem::path& program,
                                                                                std::int32_t threads) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return std::unexpected(fmt::format("socketpair: {}", std::strerror(errno)));
  Fd ours(pair[0]), theirs(pair[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The control channel becomes descriptor 3 (dup2 clears close-on-exec, also when it already is
  // 3); nothing else of the program's descriptors goes along.
  posix_spawn_file_actions_adddup2(&actions, theirs.fd, wire::CONTROL_FD);
  posix_spawn_file_actions_addclosefrom_np(&actions, wire::CONTROL_FD + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

  // The process checks that this program is still its parent before it starts to work.
  const std::string path = program.string(), parent = std::to_string(::getpid()), warm_threads = std::to_string(threads);
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(parent.c_str()),
                  const_cast<char*>(warm_threads.c_str()), nullptr};
  pid_t pid = 0;
  const int failed = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) return std::unexpected(fmt::format("cannot start {}: {}", path, std::strerror(failed)));
  return std::unique_ptr<SpeechProcess>(new SpeechProcess(pid, ours.release()));
}

SpeechProcess::~SpeechProcess() {
  stop_watching();
  ::close(control_);
  kill_now();
}

void SpeechProcess::stop_watching() {
  if (watcher_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(stop_watching_, &one, sizeof one);
    // Dropped by its own watch's callback: the watch ends right after it.
    if (watcher_.get_id() == std::this_thread::get_id())
      watcher_.detach();
    else
      watcher_.join();
  }
  if (stop_watching_ >= 0) ::close(std::exchange(stop_watching_, -1));
}

void SpeechProcess::watch(std::function<void(std::string how)> on_end) {
  stop_watching_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_watching_ < 0) return;
  // Only the channel's closing is watched, not what the process writes on it: the closing is
  // the process's end.
  watcher_ = std::thread([this, on_end = std::move(on_end)] {
    pollfd watched[2] = {{control_, POLLRDHUP, 0}, {stop_watching_, POLLIN, 0}};
    for (;;) {
      const int n = ::poll(watched, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || watched[1].revents != 0) return;
      if (watched[0].revents != 0) break;
    }
    // `on_end` belongs to this thread, not to the object, which it may destroy.
    on_end(ended());
  });
}

bool SpeechProcess::wait_warmed(std::chrono::milliseconds limit) {
  if (warmed_) return true;
  pollfd ready{control_, POLLIN, 0};
  int n;
  while ((n = ::poll(&ready, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
  }
  wire::LoadReply reply{};
  if (n <= 0 || !wire::read_value(control_, reply)) return false;
  warmed_ = reply == wire::LoadReply::Warmed;
  return warmed_;
}

void SpeechProcess::kill_now() {
  std::lock_guard lock(reap_mutex_);
  if (status_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
}

bool SpeechProcess::running() {
  std::lock_guard lock(reap_mutex_);
  if (status_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
  return !status_;
}

std::string SpeechProcess::ended() {
  std::lock_guard lock(reap_mutex_);
  if (!status_) {
    // Its channels are closed, so it is ending; the wait is short.
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
  }
  return given_up_ ? *given_up_ : describe_status(*status_);
}

std::runtime_error SpeechProcess::give_up(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(reap_mutex_);
    // A process that ended by itself meanwhile is reported as what it is.
    if (!status_ && !given_up_)
      given_up_ = fmt::format("the speech process gave a decode no answer within {} s and was ended", seconds_text(limit));
  }
  kill_now();
  return std::runtime_error(fmt::format("timed out after {} s without an answer from the speech process", seconds_text(limit)));
}

SpeechProcess::Created SpeechProcess::load_ended(std::string& detail) {
  detail = ended();
  std::lock_guard lock(reap_mutex_);
  if (WIFSIGNALED(*status_)) {
    switch (WTERMSIG(*status_)) {
      // Faults the process raises itself: the library failed on the files.
      case SIGSEGV: case SIGBUS: case SIGILL: case SIGFPE: case SIGABRT: case SIGSYS: case SIGTRAP:
        return Created::Refused;
      default:  // sent from outside: the kernel's out-of-memory killer, a user
        return Created::Lost;
    }
  }
  return Created::Refused;  // the library calls exit() on some malformed files
}

SpeechProcess::Created SpeechProcess::create_recognizer(const RecognizerSetup& setup,
                                                        std::optional<std::chrono::milliseconds> answer_limit,
                                                        std::chrono::milliseconds limit, std::string& detail) {
  stop_watching();
  bool sent = wire::write_value(control_, setup.sample_rate) && wire::write_value(control_, setup.feature_dim) &&
              wire::write_value(control_, setup.threads);
  for (const std::string* path : {&setup.encoder, &setup.decoder, &setup.joiner, &setup.tokens})
    sent = sent && wire::write_text<std::uint32_t>(control_, *path);
  if (!sent) return load_ended(detail);  // it had ended before it read the request

  const auto start = std::chrono::steady_clock::now();
  bool received = !answer_limit;
  auto deadline = start + (received ? limit : std::min(*answer_limit, limit));
  // A process that has not confirmed yet but uses the processor is busy, not stopped or stuck:
  // one still warming its library up on a loaded machine. It is given the time again for as long
  // as it keeps using the processor, within the load's limit; what it has done is kept.
  std::optional<unsigned long long> used = received ? std::nullopt : processor_time(pid_);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !received && deadline < start + limit) {
      const auto used_now = processor_time(pid_);
      if (used && used_now && *used_now > *used) {
        used = used_now;
        deadline = std::min(std::chrono::steady_clock::now() + *answer_limit, start + limit);
        continue;
      }
      kill_now();
      return Created::Unanswered;
    }
    if (left.count() <= 0) {
      kill_now();
      detail = fmt::format("the speech process gave the load no answer within {} s and was ended", seconds_text(limit));
      return Created::Lost;
    }
    pollfd ready{control_, POLLIN, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (n < 0 && errno != EINTR) {
      detail = fmt::format("poll: {}", std::strerror(errno));
      kill_now();
      return Created::Lost;
    }
    if (n <= 0) continue;
    wire::LoadReply reply{};
    if (!wire::read_value(control_, reply)) return load_ended(detail);
    switch (reply) {
      case wire::LoadReply::Warmed:
        continue;
      case wire::LoadReply::Received:
        if (!received) {
          received = true;
          deadline = start + limit;
        }
        continue;
      case wire::LoadReply::Created:
        return Created::Yes;
      case wire::LoadReply::LibraryMismatch:
        if (!wire::read_text<std::uint32_t>(control_, detail, 256)) detail = "(unknown)";
        return Created::LibraryMismatch;
      case wire::LoadReply::Refused:
        return Created::Refused;
    }
    return Created::Refused;  // not a reply of ours
  }
}

std::optional<std::string> SpeechProcess::decode(std::int32_t sample_rate, const SampleList& samples,
                                                 std::chrono::milliseconds limit) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    throw std::runtime_error(fmt::format("socketpair: {}", std::strerror(errno)));
  Fd ours(pair[0]), theirs(pair[1]);
  {
    std::lock_guard lock(send_mutex_);
    if (!wire::send_descriptor(control_, theirs.fd)) throw std::runtime_error(ended());
  }
  ::close(theirs.release());

  if (!wire::write_value(ours.fd, sample_rate) || !wire::write_value(ours.fd, static_cast<std::uint64_t>(samples.size())) ||
      !wire::send_descriptor(ours.fd, samples.descriptor()))
    throw std::runtime_error(ended());

  // A process that is stopped or stuck in the library would hold this decode, the blocking
  // thread it runs on and every later decode for as long as it stays so. The answer comes in
  // one piece right after the decode, so the time left bounds each read of it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto read_within_deadline = [&](auto read) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    const auto wait = std::max(left, std::chrono::microseconds(1000));
    const timeval timeout{static_cast<time_t>(wait.count() / 1'000'000), static_cast<suseconds_t>(wait.count() % 1'000'000)};
    ::setsockopt(ours.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    errno = 0;
    if (read()) return;
    if (errno == EAGAIN || errno == EWOULDBLOCK) throw give_up(limit);
    throw std::runtime_error(ended());
  };
  wire::DecodeReply reply{};
  std::string text;
  read_within_deadline([&] { return wire::read_value(ours.fd, reply); });
  switch (reply) {
    case wire::DecodeReply::NoResult:
      return std::nullopt;
    case wire::DecodeReply::Result:
      read_within_deadline([&] { return wire::read_text<std::uint64_t>(ours.fd, text, MAX_REPLY_TEXT); });
      return text;
    case wire::DecodeReply::Failed:
      read_within_deadline([&] { return wire::read_text<std::uint64_t>(ours.fd, text, MAX_REPLY_TEXT); });
      throw std::runtime_error(text);
  }
  throw std::runtime_error("the speech process gave an unknown answer");
}

}  // namespace mirelo::engine
