#include "callback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <unicode/uidna.h>

#include "engine.h"
#include "oauth.h"

namespace mirelo {

// The server's times are measured on steady_clock, which is CLOCK_MONOTONIC on Linux: it stands
// still while the computer is suspended, so a sleep during a sign-in extends the deadline rather
// than ending the wait on wake-up.
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// The minimal HTTP server
// ---------------------------------------------------------------------------------------------
//
// The only request it exists for is the browser's GET of a few hundred bytes, sent the moment the
// connection is up; anything else on the port is a visit by hand or another local program. So it
// reads every connection from one thread that waits on all of them at once, a connection that is
// slow, silent or stuck never stands between the callback and its answer, and each connection is
// held to a few KiB and a few seconds counted from its accept, not from its last byte.

namespace {

// A browser may open a connection ahead of its request, so a connection gets this long from its
// accept to its last byte; after that it is closed unanswered.
constexpr auto REQUEST_DEADLINE = 5s;
constexpr auto ANSWER_DEADLINE = 5s;
// Beyond this many open connections, the oldest one still without a request makes room for the
// newest; new connections are taken at most this many at a time, so that a flood of them never
// keeps those already taken from being read.
constexpr std::size_t CONNECTIONS_MAX = 64;
// A browser sends its request the moment its connection is up; until this long after its accept
// a connection does not give way to newer ones, so that a flood of connections cannot push out
// one whose request is still on its way. Newer ones wait in the backlog meanwhile.
constexpr auto IDLE_GRACE = 100ms;
// After its answer a connection is read to its end and the bytes dropped, so that closing it on
// bytes never read does not reset it and lose the answer on the way; within limits.
constexpr std::size_t DRAIN_MAX = 64 << 10;
// What a closing server still gives answers already made to reach their clients.
constexpr auto CLOSING_GRACE = 1s;

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

/// A file of /proc whole, or as much of it as could be read.
std::string read_proc_file(const char* path) {
  std::string text;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, std::size_t(n));
  }
  ::close(fd);
  return text;
}

std::optional<std::uint32_t> hex_number(std::string_view text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else return std::nullopt;
    value = value << 4 | std::uint32_t(digit);
  }
  return value;
}

/// Whether a socket table's "ADDRESS:PORT" is `end`. The kernel writes each 32-bit word of the
/// address as the hexadecimal of its value in memory, and the port in host order; an IPv6 socket's
/// end on an IPv4 address is the v4-mapped one.
bool is_end(std::string_view field, const sockaddr_in& end) {
  const auto colon = field.find(':');
  if (colon == std::string_view::npos || hex_number(field.substr(colon + 1)) != ntohs(end.sin_port)) return false;
  const std::string_view address = field.substr(0, colon);
  if (address.size() == 8) return hex_number(address) == end.sin_addr.s_addr;
  if (address.size() != 32) return false;
  const std::uint32_t mapped[4] = {0, 0, htonl(0xFFFF), end.sin_addr.s_addr};
  for (std::size_t word = 0; word < 4; ++word)
    if (hex_number(address.substr(word * 8, 8)) != mapped[word]) return false;
  return true;
}

/// The owner of the socket whose local end is `local` and remote end `remote` in a socket table
/// ("sl local_address rem_address st queues timer retransmits uid timeout inode ..." a line).
std::optional<uid_t> socket_owner(std::string_view table, const sockaddr_in& local, const sockaddr_in& remote) {
  while (!table.empty()) {
    const auto line_end = table.find('\n');
    std::string_view line = table.substr(0, line_end);
    table.remove_prefix(line_end == std::string_view::npos ? table.size() : line_end + 1);
    std::string_view fields[10];
    std::size_t count = 0;
    while (count < 10) {
      const auto start = line.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const auto length = line.find(' ');
      fields[count++] = line.substr(0, length);
      line.remove_prefix(length == std::string_view::npos ? line.size() : length);
    }
    if (count < 10 || !is_end(fields[1], local) || !is_end(fields[2], remote)) continue;
    // A socket that no file holds any more (closed by its program, or in TIME_WAIT) is listed
    // with inode 0 and uid 0 whoever had it: that says nothing about its owner.
    if (fields[9] == "0") continue;
    uid_t uid = 0;
    const auto [at, error] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    if (error == std::errc() && at == fields[7].data() + fields[7].size()) return uid;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> local_peer_owner(int connection) {
  sockaddr_in ours{}, theirs{};
  socklen_t length = sizeof ours;
  if (::getsockname(connection, reinterpret_cast<sockaddr*>(&ours), &length) != 0 || ours.sin_family != AF_INET)
    return std::nullopt;
  length = sizeof theirs;
  if (::getpeername(connection, reinterpret_cast<sockaddr*>(&theirs), &length) != 0 || theirs.sin_family != AF_INET)
    return std::nullopt;
  // The peer's socket is the one whose local end is their address and whose remote end is ours;
  // a client on an IPv6 socket connected to a v4-mapped address is listed in tcp6.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"})
    if (auto owner = socket_owner(read_proc_file(table), theirs, ours)) return owner;
  return std::nullopt;
}

std::size_t HttpRequestReader::room() const {
  if (state_ != State::reading) return 0;
  // The longest head ends two bytes past REQUEST_HEAD_MAX, with its blank line.
  return head_read_ ? body_left_ : REQUEST_HEAD_MAX + 2 - head_.size();
}

std::size_t HttpRequestReader::feed(std::string_view bytes) {
  bytes = bytes.substr(0, room());
  if (bytes.empty()) return 0;
  if (head_read_) {
    body_left_ -= bytes.size();
    if (body_left_ == 0) state_ = State::complete;
    return bytes.size();
  }
  // The head's room may reach past the request's end, which the head itself tells only once read.
  const std::size_t from = head_.size();
  head_.append(bytes);
  return read_head(from) - from;
}

void HttpRequestReader::refuse(int status) {
  state_ = State::refused;
  refusal_ = status;
  head_.clear();
  head_.shrink_to_fit();
}

/// Looks for the end of the head in what arrived since `from`; refuses what is too long or
/// malformed, else takes the target and the body's length. Returns how much of what arrived is
/// the request's: all of it, unless the request ends before.
std::size_t HttpRequestReader::read_head(std::size_t from) {
  const std::string_view in = head_;
  const std::size_t arrived = in.size();
  auto refused = [&](int status) {
    refuse(status);
    return arrived;
  };
  const auto line_end = in.find('\n');
  std::string_view line = in.substr(0, line_end);
  // A CR at the end may yet be the line's end.
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.size() > REQUEST_LINE_MAX) return refused(414);

  std::size_t end = std::string_view::npos;
  std::size_t body_at = 0;
  for (std::size_t i = from > 3 ? from - 3 : 0; i < in.size(); ++i) {
    if (in[i] != '\n') continue;
    if (i + 1 < in.size() && in[i + 1] == '\n') {
      end = i + 1, body_at = i + 2;
      break;
    }
    if (i + 2 < in.size() && in[i + 1] == '\r' && in[i + 2] == '\n') {
      end = i + 1, body_at = i + 3;
      break;
    }
  }
  if (end == std::string_view::npos) {
    if (room() == 0) refuse(431);
    return arrived;
  }
  if (end > REQUEST_HEAD_MAX) return refused(431);

  // METHOD SP target SP HTTP/1.x, read from exactly the line that is checked; the method and the
  // target themselves do not matter. Whitespace before the method is no request line at all.
  auto is_token_char = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  const auto first = line.find(' ');
  const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (first == 0 || second == std::string_view::npos || second == first + 1 ||
      !std::all_of(line.begin(), line.begin() + std::ptrdiff_t(first), is_token_char))
    return refused(400);
  const std::string_view version = line.substr(second + 1);
  if (version.size() != 8 || !version.starts_with("HTTP/1.") || version[7] < '0' || version[7] > '9') return refused(400);
  const std::string_view target = line.substr(first + 1, second - first - 1);

  auto trimmed = [](std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    return text;
  };
  std::string_view head = in.substr(line_end + 1, end - line_end - 1);
  std::optional<std::size_t> length;
  while (!head.empty()) {
    const auto next = head.find('\n');
    const std::string_view header = trimmed(head.substr(0, next));
    head.remove_prefix(next == std::string_view::npos ? head.size() : next + 1);
    if (header.empty()) continue;
    const auto colon = header.find(':');
    if (colon == 0 || colon == std::string_view::npos) return refused(400);
    const std::string name(header.substr(0, colon));
    const std::string_view value = trimmed(header.substr(colon + 1));
    if (::strcasecmp(name.c_str(), "Transfer-Encoding") == 0) return refused(411);
    if (::strcasecmp(name.c_str(), "Content-Length") != 0) continue;
    if (value.empty() || value.size() > 19 || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return refused(400);
    const std::size_t declared = std::stoull(std::string(value));
    if (length && *length != declared) return refused(400);
    length = declared;
  }
  if (length.value_or(0) > REQUEST_BODY_MAX) return refused(413);

  target_ = std::string(target);
  head_read_ = true;
  body_left_ = length.value_or(0);
  // What came after the head is the body's start; the head itself is no longer needed.
  const std::size_t early = std::min(arrived - body_at, body_left_);
  body_left_ -= early;
  head_.clear();
  head_.shrink_to_fit();
  if (body_left_ == 0) state_ = State::complete;
  return body_at + early;
}

struct LoopbackHttpServer::Exchange {
  std::string target;
  bool answered = false;
  int status = 0;
  std::vector<HttpHeader> headers;
  std::string body;
};

struct LoopbackHttpServer::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::shared_ptr<Exchange>> queue;
  std::optional<std::string> failure;  // the server's thread ended on its own
  bool closing = false;
  std::function<void()> wake;  // tells the server's thread that an answer is ready; none once closed
};

struct LoopbackHttpServer::Impl {
  struct Connection {
    int fd = -1;
    Clock::time_point deadline;
    Clock::time_point accepted;
    Clock::time_point progress;  // its accept or its last byte
    bool watched = false;        // waited on for its request at least once
    HttpRequestReader reader;
    std::shared_ptr<Exchange> exchange;  // handed to the owner; the connection waits for its answer
    std::string out;             // the answer being written
    std::size_t written = 0;
    bool writing = false;
    bool draining = false;       // the answer is out; what the client still sends is dropped
    std::size_t drained = 0;
  };

  int listener = -1;
  int wake = -1;  // an eventfd: answers and closing reach the server's thread through it
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::list<Connection> connections;  // in the order they were accepted
  // While all connections are held, when one of them may give way to a new one.
  Clock::time_point accept_resumes;
  std::thread thread;

  ~Impl() {
    close_fd(listener);
    close_fd(wake);
    for (auto& connection : connections) close_fd(connection.fd);
  }

  void poke() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake, &one, sizeof one);
  }

  static std::string answer_bytes(int status, const std::vector<HttpHeader>& headers, const std::string& body) {
    std::string out = fmt::format("HTTP/1.1 {}\r\n", http_status_text(status));
    std::string content_type = "text/plain; charset=utf-8";
    for (const auto& header : headers) {
      if (::strcasecmp(header.name.c_str(), "Content-Type") == 0)
        content_type = header.value;
      else
        out += fmt::format("{}: {}\r\n", header.name, header.value);
    }
    if (status != 204 || !body.empty()) out += fmt::format("Content-Type: {}\r\nContent-Length: {}\r\n", content_type, body.size());
    // One request per connection: a connection kept open by the browser must not hold the
    // closing server.
    out += "Connection: close\r\n\r\n";
    out += body;
    return out;
  }

  static void start_answer(Connection& connection, std::string bytes) {
    connection.out = std::move(bytes);
    connection.written = 0;
    connection.writing = true;
    connection.exchange.reset();
    connection.deadline = Clock::now() + ANSWER_DEADLINE;
  }

  static void refuse(Connection& connection, int status) { start_answer(connection, answer_bytes(status, {}, {})); }

  /// Reads what the connection has; false when it is to be closed.
  bool read_from(Connection& connection) {
    char buffer[4096];
    while (connection.reader.state() == HttpRequestReader::State::reading) {
      const ssize_t n = ::recv(connection.fd, buffer, std::min(sizeof buffer, connection.reader.room()), 0);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      connection.progress = Clock::now();
      connection.reader.feed(std::string_view(buffer, std::size_t(n)));
    }
    // The code challenge stands in the opener's command line, which every local user can read: a
    // request from another user's process could be their own sign-in's code, which would store
    // their key here. A client whose owner the tables do not tell is refused too; that is never
    // the browser, whose socket (and so its entry) stays open until its answer has come.
    if (local_peer_owner(connection.fd) != ::geteuid()) {
      refuse(connection, 403);
      return true;
    }
    if (connection.reader.state() == HttpRequestReader::State::refused) {
      refuse(connection, connection.reader.refusal());
      return true;
    }
    auto exchange = std::make_shared<Exchange>();
    exchange->target = connection.reader.target();
    connection.exchange = exchange;
    connection.reader = HttpRequestReader();
    std::lock_guard lock(shared->mutex);
    shared->queue.push_back(std::move(exchange));
    shared->changed.notify_all();
    return true;
  }

  /// Drops what the client sends after its answer; false when the connection is done with.
  static bool drain(Connection& connection) {
    char buffer[4096];
    while (true) {
      const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      if (n == 0) return false;
      connection.drained += std::size_t(n);
      if (connection.drained > DRAIN_MAX) return false;
    }
  }

  /// Writes what the answer has left; false when the connection is done with.
  static bool write_to(Connection& connection) {
    while (connection.written < connection.out.size()) {
      const ssize_t n = ::send(connection.fd, connection.out.data() + connection.written,
                               connection.out.size() - connection.written, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) return false;
      connection.written += std::size_t(n);
    }
    ::shutdown(connection.fd, SHUT_WR);
    connection.draining = true;
    return drain(connection);
  }

  /// Takes the connections waiting to be accepted, at most CONNECTIONS_MAX of them; false on an
  /// error that ends the server.
  bool accept_all(std::string& failure) {
    for (std::size_t taken = 0; taken < CONNECTIONS_MAX; ++taken) {
      // With no room the rest wait in the backlog until a connection has ended or may give way.
      if (connections.size() >= CONNECTIONS_MAX && !make_room()) {
        accept_resumes = Clock::time_point::max();
        for (const auto& c : connections)
          if (!c.writing && !c.exchange) accept_resumes = std::min(accept_resumes, c.accepted + IDLE_GRACE);
        return true;
      }
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors or memory: a connection that is waited for makes room; with none
          // the pending ones wait for the next pass.
          if (!make_room()) return true;
          continue;
        }
        if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK || errno == EOPNOTSUPP || errno == EFAULT) {
          failure = fmt::format("accept failed: {}", std::strerror(errno));
          return false;
        }
        continue;  // the connection went away before it was taken, or the like
      }
      Connection& accepted = connections.emplace_back();
      accepted.fd = fd;
      accepted.accepted = accepted.progress = Clock::now();
      accepted.deadline = accepted.accepted + REQUEST_DEADLINE;
    }
    return true;
  }

  /// Closes one connection to make room: of those without a complete request, the one accepted
  /// first, provided it has had IDLE_GRACE and a read since its accept; else one whose answer is
  /// already out. A connection whose request has arrived never gives way. False when there is none.
  bool make_room() {
    const auto now = Clock::now();
    while (true) {
      auto chosen = connections.end();
      for (auto c = connections.begin(); c != connections.end(); ++c) {
        if (c->writing || c->exchange || !c->watched || now - c->accepted < IDLE_GRACE) continue;
        if (chosen == connections.end() || c->accepted < chosen->accepted) chosen = c;
      }
      if (chosen != connections.end()) {
        // Bytes may have come since the connection was last waited on: read them first, and a
        // connection that has sent something since is spared this time.
        const auto before = chosen->progress;
        bool keep = read_from(*chosen);
        if (keep && chosen->writing && chosen->written == 0) keep = write_to(*chosen);
        if (keep && (chosen->writing || chosen->exchange || chosen->progress != before)) {
          chosen->watched = false;
          continue;
        }
      } else {
        chosen = std::find_if(connections.begin(), connections.end(), [](const Connection& c) { return c.draining; });
        if (chosen == connections.end()) return false;
      }
      ::close(chosen->fd);
      connections.erase(chosen);
      return true;
    }
  }

  void serve() {
    std::string failure;
    std::optional<Clock::time_point> closing_until;
    std::vector<pollfd> polled;
    while (true) {
      {
        std::lock_guard lock(shared->mutex);
        if (shared->closing && !closing_until) {
          closing_until = Clock::now() + CLOSING_GRACE;
          close_fd(listener);
          listener = -1;
        }
        for (auto& connection : connections) {
          if (!connection.exchange) continue;
          if (connection.exchange->answered)
            start_answer(connection, answer_bytes(connection.exchange->status, connection.exchange->headers, connection.exchange->body));
          else if (shared->closing)
            refuse(connection, 503);
        }
      }
      const auto now = Clock::now();
      // Closing: only answers still being written stay, and not past the grace.
      std::erase_if(connections, [&](Connection& c) {
        const bool expired = now >= c.deadline || (closing_until && (!c.writing || c.draining || now >= *closing_until));
        if (expired) ::close(c.fd);
        return expired;
      });
      if (closing_until && connections.empty()) return;

      polled.clear();
      polled.push_back({wake, POLLIN, 0});
      auto next = closing_until.value_or(Clock::time_point::max());
      // A full table takes nobody new until a connection ends or may give way; the listener is
      // not watched meanwhile, or its waiting connections would wake the loop again and again.
      const bool room = connections.size() < CONNECTIONS_MAX || now >= accept_resumes;
      if (!room) next = std::min(next, accept_resumes);
      if (listener >= 0) polled.push_back({room ? listener : -1, POLLIN, 0});
      const std::size_t first_connection = polled.size();
      for (auto& connection : connections) {
        // A connection whose request waits for its answer is not watched: it has nothing to say,
        // and a client that hung up meanwhile would only wake the loop again and again.
        if (connection.exchange)
          polled.push_back({-1, 0, 0});
        else
          polled.push_back({connection.fd, short(connection.writing && !connection.draining ? POLLOUT : POLLIN), 0});
        if (!connection.writing && !connection.exchange) connection.watched = true;
        next = std::min(next, connection.deadline);
      }
      const int timeout = next == Clock::time_point::max()
                              ? -1
                              : int(std::clamp<long long>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count(), 0, 60'000));
      if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) {
        failure = fmt::format("poll failed: {}", std::strerror(errno));
        break;
      }
      if (polled[0].revents & POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] const auto n = ::read(wake, &count, sizeof count);
      }
      // Connections first: taking new ones may close old ones, and what has arrived is read before
      // anything is closed to make room.
      auto connection = connections.begin();
      for (std::size_t at = first_connection; at < polled.size(); ++at) {
        const short events = polled[at].revents;
        bool keep = true;
        if (connection->draining && (events & (POLLIN | POLLERR | POLLHUP)))
          keep = drain(*connection);
        else if (connection->writing && !connection->draining && (events & (POLLOUT | POLLERR | POLLHUP)))
          keep = write_to(*connection);
        else if (!connection->writing && !connection->exchange && (events & (POLLIN | POLLERR | POLLHUP)))
          keep = read_from(*connection);
        // A refusal made while reading goes out at once.
        if (keep && connection->writing && !connection->draining && connection->written == 0) keep = write_to(*connection);
        if (keep) {
          ++connection;
        } else {
          ::close(connection->fd);
          connection = connections.erase(connection);
        }
      }
      if (listener >= 0 && (polled[1].revents & (POLLIN | POLLERR)) && !accept_all(failure)) break;
    }
    std::lock_guard lock(shared->mutex);
    if (!shared->closing) shared->failure = failure;
    shared->changed.notify_all();
  }
};

LoopbackHttpServer::Request::Request(std::shared_ptr<Exchange> exchange, std::shared_ptr<Shared> shared)
    : exchange_(std::move(exchange)), shared_(std::move(shared)) {}

LoopbackHttpServer::Request::~Request() {
  if (exchange_ && !exchange_->answered) respond(204, {}, {});
}

const std::string& LoopbackHttpServer::Request::target() const { return exchange_->target; }

void LoopbackHttpServer::Request::respond(int status, const std::vector<HttpHeader>& headers, std::string body) {
  std::lock_guard lock(shared_->mutex);
  if (exchange_->answered) return;
  exchange_->status = status;
  exchange_->headers = headers;
  exchange_->body = std::move(body);
  exchange_->answered = true;
  shared_->changed.notify_all();
  if (shared_->wake) shared_->wake();
}

LoopbackHttpServer::LoopbackHttpServer(std::unique_ptr<Impl> impl, std::uint16_t port)
    : impl_(std::move(impl)), port_(port) {}

std::expected<std::unique_ptr<LoopbackHttpServer>, std::string> LoopbackHttpServer::create(const std::string& host,
                                                                                           std::uint16_t port) {
  auto impl = std::make_unique<Impl>();
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &at.sin_addr) != 1) return std::unexpected(std::string(std::strerror(EINVAL)));
  auto system_error = [] { return std::unexpected(std::string(std::strerror(errno))); };
  impl->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (impl->listener < 0) return system_error();
  // Address reuse only, so the port binds again at once while connections of an earlier server
  // linger in TIME_WAIT. Not SO_REUSEPORT, which would let a second server (ours or another
  // program's) listen on the same port and take some of the callbacks.
  const int yes = 1;
  ::setsockopt(impl->listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(impl->listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return system_error();
  if (::listen(impl->listener, SOMAXCONN) != 0) return system_error();
  socklen_t length = sizeof at;
  if (::getsockname(impl->listener, reinterpret_cast<sockaddr*>(&at), &length) != 0) return system_error();
  impl->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake < 0) return system_error();
  impl->shared->wake = [raw = impl.get()] { raw->poke(); };
  impl->thread = std::thread([raw = impl.get()] { raw->serve(); });
  return std::unique_ptr<LoopbackHttpServer>(new LoopbackHttpServer(std::move(impl), ntohs(at.sin_port)));
}

LoopbackHttpServer::~LoopbackHttpServer() {
  {
    std::lock_guard lock(impl_->shared->mutex);
    impl_->shared->closing = true;
    impl_->shared->queue.clear();
    impl_->shared->changed.notify_all();
  }
  // The thread stops accepting and releases the port at once, then gives answers already made a
  // moment to go out.
  impl_->poke();
  if (impl_->thread.joinable()) impl_->thread.join();
  std::lock_guard lock(impl_->shared->mutex);
  impl_->shared->wake = nullptr;
}

std::expected<std::optional<LoopbackHttpServer::Request>, std::string> LoopbackHttpServer::receive(
    std::chrono::milliseconds wait) {
  auto& shared = *impl_->shared;
  std::unique_lock lock(shared.mutex);
  shared.changed.wait_for(lock, wait, [&] { return !shared.queue.empty() || shared.failure.has_value(); });
  if (!shared.queue.empty()) {
    auto exchange = std::move(shared.queue.front());
    shared.queue.pop_front();
    return std::optional<Request>(Request(std::move(exchange), impl_->shared));
  }
  if (shared.failure) return std::unexpected(*shared.failure);
  return std::optional<Request>();
}

// ---------------------------------------------------------------------------------------------
// Reading the request target
// ---------------------------------------------------------------------------------------------

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// %XX sequences decoded; a "%" without two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string form_decode(std::string_view text) {
  std::string plus_as_blank(text);
  std::replace(plus_as_blank.begin(), plus_as_blank.end(), '+', ' ');
  return engine::lossy_utf8(percent_decode(plus_as_blank));
}

bool is_forbidden_domain_byte(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  constexpr std::string_view forbidden = "#%/:<>?@[\\]^|";
  return forbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

/// One part of a dotted IPv4 address: decimal, "0x" hexadecimal or "0" octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    base = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    base = 8;
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    const int digit = hex_value(c);
    if (digit < 0 || digit >= base) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too large either way; keeps it from wrapping
  }
  return value;
}

bool ends_in_a_number(std::string_view host) {
  std::string_view last = host;
  if (!last.empty() && last.back() == '.') last.remove_suffix(1);
  if (auto dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(dot + 1);
  if (last.empty()) return false;
  if (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  return ipv4_number(last).has_value();
}

bool valid_ipv4(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::vector<std::uint64_t> numbers;
  while (true) {
    const auto dot = host.find('.');
    auto number = ipv4_number(host.substr(0, dot));
    if (!number) return false;
    numbers.push_back(*number);
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  if (numbers.size() > 4) return false;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return false;
  const std::uint64_t last_limit = 1ull << (8 * (5 - numbers.size()));
  return numbers.back() < last_limit;
}

/// Whether the host of a special URL parses: an IPv6 literal in brackets, an IPv4 address when
/// the last label is a number, else a domain that maps to ASCII without forbidden characters.
bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.back() != ']' || host.size() < 3) return false;
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr address{};
    return ::inet_pton(AF_INET6, inner.c_str(), &address) == 1;
  }
  const std::string decoded = engine::lossy_utf8(percent_decode(host));
  std::string ascii;
  const bool needs_idna = std::any_of(decoded.begin(), decoded.end(), [](char c) { return (c & 0x80) != 0; }) ||
                          decoded.find("xn--") != std::string::npos || decoded.find("XN--") != std::string::npos ||
                          decoded.find("xN--") != std::string::npos || decoded.find("Xn--") != std::string::npos;
  if (needs_idna) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    if (U_FAILURE(status)) return false;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    std::string out(decoded.size() * 4 + 64, '\0');
    const auto length = uidna_nameToASCII_UTF8(idna, decoded.data(), static_cast<int32_t>(decoded.size()), out.data(),
                                               static_cast<int32_t>(out.size()), &info, &status);
    uidna_close(idna);
    // Hyphen placement and DNS lengths are not checked for URLs.
    constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                      UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                      UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(status) || (info.errors & ~ignored) != 0) return false;
    ascii.assign(out.data(), static_cast<std::size_t>(length));
  } else {
    ascii = decoded;
    for (char& c : ascii)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ascii.empty()) return false;
  if (std::any_of(ascii.begin(), ascii.end(), [](char c) { return is_forbidden_domain_byte(static_cast<unsigned char>(c)); }))
    return false;
  if (ends_in_a_number(ascii)) return valid_ipv4(ascii);
  return true;
}

/// The query of "http://localhost" + target read as a URL (WHATWG URL rules for a special
/// scheme), or none when that URL does not parse. Only the authority can make it fail: the target
/// continues the host "localhost" up to its first "/", "\", "?" or "#".
std::optional<std::string> query_of_target(std::string_view target) {
  std::string input = "localhost";
  for (char c : target)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.pop_back();

  const auto authority_end = input.find_first_of("/\\?#");
  std::string_view authority = std::string_view(input).substr(0, authority_end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // Host and port split at the first ":" outside brackets.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  const std::string_view host = authority.substr(0, colon);
  if (!valid_host(host)) return std::nullopt;
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    std::uint32_t value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(c - '0'), 70000);
    }
    if (value > 65535) return std::nullopt;
  }

  if (authority_end == std::string::npos) return std::string();
  const std::string_view rest = std::string_view(input).substr(authority_end);
  const auto question = rest.find('?');
  const auto hash = rest.find('#');
  if (question == std::string_view::npos || (hash != std::string_view::npos && hash < question)) return std::string();
  return std::string(rest.substr(question + 1, hash == std::string_view::npos ? std::string_view::npos : hash - question - 1));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(form_decode(name), form_decode(value));
  }
  return pairs;
}

std::optional<std::string> callback_code(std::string_view target) {
  auto query = query_of_target(target);
  if (!query) return std::nullopt;
  for (auto& [name, value] : parse_form_query(*query))
    if (name == "code") return std::move(value);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Starting and serving
// ---------------------------------------------------------------------------------------------

std::expected<std::unique_ptr<LoopbackHttpServer>, std::string> start_callback_server(std::uint16_t port,
                                                                                      const CallbackLimits& limits) {
  const auto limit = Clock::now() + limits.bind_retry_for;
  while (true) {
    auto server = LoopbackHttpServer::create(std::string(CALLBACK_HOST), port);
    if (server) return server;
    if (Clock::now() >= limit)
      return std::unexpected(
          fmt::format("Port {} is already in use ({}). Close the conflicting app and try again.", port, server.error()));
    std::this_thread::sleep_for(limits.bind_retry_every);
  }
}

std::expected<std::unique_ptr<LoopbackHttpServer>, std::string> start_callback_server() {
  return start_callback_server(CALLBACK_PORT, CallbackLimits{});
}

void wait_for_oauth_callback(std::unique_ptr<LoopbackHttpServer> server, CallbackSender sender, std::uint64_t attempt,
                             const CallbackLimits& limits) {
  const auto deadline = Clock::now() + limits.deadline;
  CallbackResult result;
  while (true) {
    const auto now = Clock::now();
    if (now >= deadline) {
      result = std::unexpected(std::string(OAUTH_TIMEOUT_ERROR));
      break;
    }
    if (OAUTH_ATTEMPT.load(std::memory_order_acquire) != attempt) {
      result = std::unexpected(std::string(CANCELLED_ERROR));
      break;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    auto received = server->receive(std::min(left, limits.slice));
    if (!received) {
      result = std::unexpected(fmt::format("callback server error: {}", received.error()));
      break;
    }
    if (!*received) continue;
    auto& request = **received;
    if (auto code = callback_code(request.target())) {
      request.respond(200, {{"Content-Type", "text/html"}}, std::string(CALLBACK_SUCCESS_HTML));
      result = std::move(*code);
      break;
    }
    request.respond(204, {}, {});
  }
  // Nobody may be listening any more (the sign-in already failed); the value is then dropped.
  try {
    sender.set_value(std::move(result));
  } catch (const std::future_error&) {
  }
  server.reset();
}

void wait_for_oauth_callback(std::unique_ptr<LoopbackHttpServer> server, CallbackSender sender, std::uint64_t attempt) {
  wait_for_oauth_callback(std::move(server), std::move(sender), attempt, CallbackLimits{});
}

}  // namespace mirelo
