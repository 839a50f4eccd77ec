#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "callback_server.h"
#include "loopback_client.h"
#include "oauth.h"

namespace mirelo {
namespace {

using namespace std::chrono_literals;
using testing_support::free_port;
using testing_support::PortHolder;
using testing_support::raw_get;

static_assert(CALLBACK_PORT == 7396);

TEST(CallbackQuery, CodeIsTheFirstPairNamedExactlyCode) {
  struct Case {
    const char* target;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"/auth/callback?code=abc123", "abc123"},
      {"/auth/callback?code=a+b", "a b"},
      {"/auth/callback?code=a%2Bb", "a+b"},
      {"/auth/callback?state=x+y&code=a+b%2Bc", "a b+c"},  // other pairs before it
      {"/auth/callback?code=", ""},
      {"/auth/callback?code", ""},
      {"/auth/callback?code&code=second", ""},
      {"/auth/callback?Code=abc", std::nullopt},
      {"/auth/callback?CODE=abc&x=1", std::nullopt},
      {"/auth/callback?code=first&code=second", "first"},
      {"/favicon.ico", std::nullopt},
      {"/", std::nullopt},
      {"/auth/callback?", std::nullopt},
      {"/some/other/path?code=anywhere", "anywhere"},
      {"?code=no-path", "no-path"},
      {"/?&&code=x&&", "x"},
      {"/?code=a=b=c", "a=b=c"},
      {"/?%63ode=encoded-name", "encoded-name"},
      {"/?co+de=blank-in-name", std::nullopt},
      {"/?code=%E2%82%AC", "\u20AC"},
      {"/?code=%FF%FEx", "\uFFFD\uFFFDx"},
      {"/?code=%e2%82", "\uFFFD"},
      {"/?code=100%25", "100%"},
      {"/?code=%zz%4", "%zz%4"},
      {"/?code=a%00b", std::string("a\0b", 3)},
      {"/?code=a#fragment", "a"},
      {"/?state=1#code=in-fragment", std::nullopt},
      {"/path#frag?code=after-hash", std::nullopt},
      {"/a?b?code=c", std::nullopt},  // the query is "b?code=c": its only pair is named "b?code"
      {"/a?x=1&code=c?d", "c?d"},
      // The target continues "http://localhost": an authority that does not parse means no code.
      {":8080/?code=port-ok", "port-ok"},
      {":/?code=empty-port", "empty-port"},
      {":99999/?code=bad-port", std::nullopt},
      {":80a/?code=bad-port", std::nullopt},
      {"@/?code=no-host", std::nullopt},
      {"@127.0.0.1/?code=userinfo", "userinfo"},
      {".1/?code=numeric-label", std::nullopt},
      {".com/?code=domain", "domain"},
      {"%3A/?code=forbidden", std::nullopt},
      {"^/?code=forbidden", std::nullopt},
      {"\\x?code=backslash-path", "backslash-path"},
  };
  for (const auto& c : cases) EXPECT_EQ(callback_code(c.target), c.code) << c.target;
}

TEST(CallbackQuery, FormPairsKeepOrderAndSkipEmptyPieces) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_form_query("a=1&&b&c=&=d&a=2"), (Pairs{{"a", "1"}, {"b", ""}, {"c", ""}, {"", "d"}, {"a", "2"}}));
  EXPECT_EQ(parse_form_query(""), Pairs{});
  EXPECT_EQ(parse_form_query("&"), Pairs{});
}

/// A waiter on its own thread, as the sign-in starts it, with its result in a future.
struct Waiter {
  std::future<CallbackResult> result;
  std::thread thread;

  Waiter(std::unique_ptr<LoopbackHttpServer> server, std::uint64_t attempt, CallbackLimits limits) {
    CallbackSender sender;
    result = sender.get_future();
    thread = std::thread([server = std::move(server), sender = std::move(sender), attempt, limits]() mutable {
      wait_for_oauth_callback(std::move(server), std::move(sender), attempt, limits);
    });
  }
  ~Waiter() {
    if (thread.joinable()) thread.join();
  }
  /// The result once the waiter has ended and closed its server.
  CallbackResult finish() {
    thread.join();
    return result.get();
  }
};

CallbackLimits long_wait() {
  CallbackLimits limits;
  limits.deadline = 60s;
  return limits;
}

std::unique_ptr<LoopbackHttpServer> started(std::uint16_t port, CallbackLimits limits = {}) {
  auto server = start_callback_server(port, limits);
  EXPECT_TRUE(server.has_value()) << server.error();
  return server ? std::move(*server) : nullptr;
}

TEST(CallbackServer, RequestsWithoutCodeGet204UntilOneBringsTheCode) {
  const auto port = free_port();
  auto server = started(port);
  ASSERT_TRUE(server);
  const auto attempt = OAUTH_ATTEMPT.load();
  Waiter waiter(std::move(server), attempt, long_wait());

  for (const char* target : {"/favicon.ico", "/auth/callback?Code=nope", "/auth/callback?state=1"}) {
    auto reply = raw_get(port, target);
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->status, 204) << target;
    EXPECT_EQ(reply->body, "") << target;
    EXPECT_EQ(waiter.result.wait_for(0s), std::future_status::timeout) << "still waiting after " << target;
  }

  auto reply = raw_get(port, "/auth/callback?state=s&code=a+b%2Bc");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(reply->has_header("Content-Type: text/html")) << reply->head;
  EXPECT_EQ(reply->body, CALLBACK_SUCCESS_HTML);

  auto result = waiter.finish();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, "a b+c");
  // Closed with the waiter: the port refuses connections.
  EXPECT_FALSE(raw_get(port, "/auth/callback?code=late"));
}

TEST(CallbackServer, ListensOnTheIpv4LoopbackAddressOnly) {
  const auto port = free_port();
  auto server = started(port);
  ASSERT_TRUE(server);
  // 127.0.0.2 reaches the loopback interface too, but not a socket bound to 127.0.0.1.
  EXPECT_LT(testing_support::connect_loopback(port, "127.0.0.2"), 0);
  const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(port);
  to.sin6_addr = in6addr_loopback;
  EXPECT_NE(::connect(v6, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ::close(v6);
  const int fd = testing_support::connect_loopback(port);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
}

TEST(CallbackServer, TimesOutAtTheDeadlineAndFreesThePort) {
  const auto port = free_port();
  CallbackLimits limits;
  limits.deadline = 300ms;
  auto server = started(port, limits);
  ASSERT_TRUE(server);
  Waiter waiter(std::move(server), OAUTH_ATTEMPT.load(), limits);
  EXPECT_EQ(waiter.finish(), CallbackResult(std::unexpected(std::string("OAuth flow timed out. Please try again."))));
  EXPECT_FALSE(raw_get(port, "/auth/callback?code=late"));
}

TEST(CallbackServer, ACounterChangeEndsTheWaiterWithinASliceAndFreesThePort) {
  const auto port = free_port();
  auto server = started(port);
  ASSERT_TRUE(server);
  const auto attempt = OAUTH_ATTEMPT.fetch_add(1) + 1;
  Waiter waiter(std::move(server), attempt, long_wait());
  ASSERT_EQ(raw_get(port, "/favicon.ico")->status, 204);  // the waiter is serving

  OAUTH_ATTEMPT.fetch_add(1);
  // One slice is 250 ms; against a 60 s deadline, an end within a few seconds can only come from
  // the counter test at the start of the next pass.
  ASSERT_EQ(waiter.result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiter.finish(), CallbackResult(std::unexpected(std::string(CANCELLED_ERROR))));
  EXPECT_FALSE(raw_get(port, "/auth/callback?code=late"));
}

TEST(CallbackServer, ANewerAttemptTakesThePortOverFromTheOlderWaiter) {
  const auto port = free_port();
  auto first_server = started(port);
  ASSERT_TRUE(first_server);
  const auto first = OAUTH_ATTEMPT.fetch_add(1) + 1;
  Waiter older(std::move(first_server), first, long_wait());

  // The newer attempt takes its id before it starts its server; its one second of retries outlasts
  // the older waiter's slice.
  const auto second = OAUTH_ATTEMPT.fetch_add(1) + 1;
  auto second_server = started(port);
  ASSERT_TRUE(second_server);
  EXPECT_EQ(older.finish(), CallbackResult(std::unexpected(std::string(CANCELLED_ERROR))));

  Waiter newer(std::move(second_server), second, long_wait());
  ASSERT_EQ(raw_get(port, "/auth/callback?code=for-the-newer")->status, 200);
  EXPECT_EQ(newer.finish(), CallbackResult("for-the-newer"));
}

TEST(CallbackServer, APortHeldByAnotherProgramIsRetriedForOneSecond) {
  struct Case {
    const char* name;
    std::chrono::milliseconds held_for;  // zero: for the whole test
    bool starts;
  };
  for (const Case& c : {Case{"released after half a second", 500ms, true}, Case{"held throughout", 0ms, false}}) {
    PortHolder holder;
    ASSERT_TRUE(holder.holds());
    const auto port = holder.port();
    std::thread release;
    if (c.held_for > 0ms)
      release = std::thread([&] {
        std::this_thread::sleep_for(c.held_for);
        holder.release();
      });
    const auto begin = std::chrono::steady_clock::now();
    auto server = start_callback_server(port, CallbackLimits{});
    const auto took = std::chrono::steady_clock::now() - begin;
    if (release.joinable()) release.join();

    EXPECT_EQ(server.has_value(), c.starts) << c.name;
    if (c.starts) {
      EXPECT_GE(took, c.held_for) << c.name;
    } else {
      EXPECT_GE(took, 1s) << c.name;
      ASSERT_FALSE(server.has_value());
      EXPECT_EQ(server.error(), "Port " + std::to_string(port) +
                                    " is already in use (Address already in use). Close the conflicting app and try again.")
          << c.name;
    }
  }
}

TEST(CallbackServer, ASecondServerCannotShareThePort) {
  const auto port = free_port();
  auto first = started(port);
  ASSERT_TRUE(first);
  CallbackLimits no_retry;
  no_retry.bind_retry_for = 0ms;
  auto second = start_callback_server(port, no_retry);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "Port " + std::to_string(port) +
                                " is already in use (Address already in use). Close the conflicting app and try again.");
}

TEST(CallbackServer, BindsAgainAtOnceAfterAnEarlierServerClosedWithLingeringConnections) {
  const auto port = free_port();
  for (int round = 0; round < 3; ++round) {
    CallbackLimits no_retry;
    no_retry.bind_retry_for = 0ms;
    auto server = started(port, no_retry);
    ASSERT_TRUE(server) << "round " << round;
    Waiter waiter(std::move(server), OAUTH_ATTEMPT.load(), long_wait());
    // The server closes its side first, which leaves its end of the connection in TIME_WAIT.
    ASSERT_EQ(raw_get(port, "/auth/callback?code=r" + std::to_string(round))->status, 200);
    EXPECT_EQ(waiter.finish(), CallbackResult("r" + std::to_string(round)));
  }
}

/// Connections that hold the server's readers: half send a request's head one header line every
/// 100 ms for as long as the server keeps them open, half connect and never send a byte.
class SlowClients {
 public:
  SlowClients(std::uint16_t port, int count) {
    for (int i = 0; i < count; ++i)
      if (const int fd = testing_support::connect_loopback(port); fd >= 0) fds_.push_back(fd);
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      for (int round = 0; !stop_; ++round) {
        for (std::size_t i = 0; i < fds_.size(); i += 2) {
          const std::string line = round == 0 ? "GET /slow?code=never HTTP/1.1\r\n" : "X-Slow: " + std::to_string(round) + "\r\n";
          ::send(fds_[i], line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        ++rounds_;
        changed_.notify_all();
        changed_.wait_for(lock, 100ms, [this] { return stop_; });
      }
    });
  }
  ~SlowClients() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      changed_.notify_all();
    }
    thread_.join();
    for (const int fd : fds_) ::close(fd);
  }
  std::size_t connected() const { return fds_.size(); }
  /// Waits until every trickling client has sent `count` rounds of lines.
  bool sent_rounds(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return rounds_ >= count; });
  }

 private:
  std::vector<int> fds_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int rounds_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

TEST(CallbackServer, SlowClientsDoNotHoldTheCallback) {
  const auto port = free_port();
  auto server = started(port);
  ASSERT_TRUE(server);
  Waiter waiter(std::move(server), OAUTH_ATTEMPT.load(), long_wait());
  // Declared before the slow clients, so that they are gone before the reply is waited for when a
  // check below fails.
  std::future<std::optional<testing_support::RawReply>> reply;
  SlowClients slow(port, 40);
  ASSERT_EQ(slow.connected(), 40u);
  ASSERT_TRUE(slow.sent_rounds(3));

  reply = std::async(std::launch::async, [port] { return raw_get(port, "/auth/callback?code=through"); });
  // Generous for a loaded machine; a server whose readers the slow clients hold answers only when
  // they give up, if ever.
  ASSERT_EQ(reply.wait_for(2s), std::future_status::ready) << "the callback waited behind slow clients";
  auto answered = reply.get();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  EXPECT_EQ(answered->body, CALLBACK_SUCCESS_HTML);
  EXPECT_EQ(waiter.finish(), CallbackResult("through"));
}

/// The peak of this process's resident memory since the last reset_peak_memory(), in bytes.
std::size_t peak_memory() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

TEST(CallbackServer, OversizedRequestsAreRefusedWithoutBeingRead) {
  struct Case {
    const char* name;
    std::string head;
    std::size_t body;  // bytes sent after the head, as long as the server takes them
    int refused_with;
  };
  std::string header_lines;
  while (header_lines.size() < 10'000'000) header_lines += "X-Pad-" + std::to_string(header_lines.size()) + ": " + std::string(1000, 'h') + "\r\n";
  const Case cases[] = {
      {"a body of 1 GiB", "POST /auth/callback?code=big HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1073741824\r\n\r\n",
       256u << 20, 413},
      {"10 MB of headers", "GET /auth/callback?code=big HTTP/1.1\r\nHost: 127.0.0.1\r\n" + header_lines + "\r\n", 0, 431},
      {"a request line of 1 MB", "GET /auth/callback?code=big&pad=" + std::string(1'000'000, 'p') + " HTTP/1.1\r\n\r\n", 0, 414},
  };
  const auto port = free_port();
  auto server = started(port);
  ASSERT_TRUE(server);
  Waiter waiter(std::move(server), OAUTH_ATTEMPT.load(), long_wait());

  for (const auto& c : cases) {
    reset_peak_memory();
    const auto peak_before = peak_memory();
    const int fd = testing_support::connect_loopback(port);
    ASSERT_GE(fd, 0) << c.name;
    // A small send buffer, so that what the client could hand over is what the server read.
    const int buffer = 64 << 10;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    const timeval patience{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    auto answer = std::async(std::launch::async, [fd] {
      std::string all;
      char piece[4096];
      for (ssize_t n; (n = ::recv(fd, piece, sizeof piece, 0)) > 0;) all.append(piece, std::size_t(n));
      return all;
    });
    std::size_t sent = 0;
    const std::string filler(64 << 10, 'b');
    const std::size_t total = c.head.size() + c.body;
    while (sent < total) {
      const char* data = sent < c.head.size() ? c.head.data() + sent : filler.data();
      const std::size_t size = sent < c.head.size() ? c.head.size() - sent : std::min(filler.size(), total - sent);
      const ssize_t n = ::send(fd, data, std::min<std::size_t>(size, 64 << 10), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += std::size_t(n);
    }
    ::shutdown(fd, SHUT_WR);
    const std::string reply = answer.get();
    ::close(fd);

    EXPECT_LT(sent, std::size_t(4) << 20) << c.name << ": the server took all " << sent << " bytes";
    EXPECT_LT(peak_memory() - peak_before, std::size_t(32) << 20) << c.name;
    // The refusal may be lost when the server closes on bytes it never read (the reset can
    // overtake it); when it arrives it says why.
    if (!reply.empty()) {
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + std::to_string(c.refused_with) + " ")) << c.name << ": " << reply.substr(0, 80);
    }
    EXPECT_EQ(waiter.result.wait_for(0s), std::future_status::timeout) << c.name << ": its code was taken";
  }
  auto reply = raw_get(port, "/auth/callback?code=small");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(waiter.finish(), CallbackResult("small"));
}

/// A server whose owner answers every request with 200 and the request's target as the body.
class EchoServer {
 public:
  EchoServer() {
    auto server = LoopbackHttpServer::create("127.0.0.1", 0);
    EXPECT_TRUE(server) << server.error();
    if (!server) return;
    server_ = std::move(*server);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        auto received = server_->receive(100ms);
        if (!received) return;
        if (*received) (*received)->respond(200, {}, "served " + (*received)->target());
      }
    });
  }
  ~EchoServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return server_ ? server_->port() : 0; }

 private:
  std::unique_ptr<LoopbackHttpServer> server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

/// A request head of exactly `size` bytes (request line and header lines, each ended by `eol`),
/// then the blank line and `body` bytes of body.
std::string request_of(std::size_t size, std::string_view eol, std::size_t content_length, std::size_t body) {
  const std::string line = "POST /limits HTTP/1.1" + std::string(eol);
  const std::string length = "Content-Length: " + std::to_string(content_length) + std::string(eol);
  const std::string pad_name = "X-Pad: ";
  const std::size_t pad = size - line.size() - length.size() - pad_name.size() - eol.size();
  std::string head = line + length + pad_name + std::string(pad, 'p') + std::string(eol);
  EXPECT_EQ(head.size(), size);
  return head + std::string(eol) + std::string(body, 'b');
}

TEST(HttpRequestReader, TakesNoMoreThanItsRoomAndNothingPastTheRequest) {
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"5 KB head and 4 KB body, CRLF", request_of(5000, "\r\n", 4096, 4096)},
      {"5 KB head and 4 KB body, LF", request_of(5000, "\n", 4096, 4096)},
      {"head and body at their limits, CRLF", request_of(8192, "\r\n", 4096, 4096)},
      {"head and body at their limits, LF", request_of(8192, "\n", 4096, 4096)},
      {"a short body", request_of(200, "\r\n", 5, 5)},
      {"no body", "GET /limits HTTP/1.1\r\n\r\n"},
  };
  // A client that sends a second request at once: its bytes are no part of the first.
  const std::string next = "GET /next HTTP/1.1\r\n\r\n";
  for (const auto& c : cases) {
    // All at once, in the server's reads of 4 KiB, and byte by byte.
    for (const std::size_t piece : {std::string::npos, std::size_t(4096), std::size_t(1)}) {
      const std::string input = c.request + next;
      HttpRequestReader reader;
      std::size_t total = 0;
      while (reader.state() == HttpRequestReader::State::reading && total < input.size()) {
        const std::size_t room = reader.room();
        const std::size_t taken = reader.feed(std::string_view(input).substr(total, piece));
        ASSERT_LE(taken, room) << c.name << ", pieces of " << piece << ", at " << total;
        ASSERT_GT(taken, 0u) << c.name << ", pieces of " << piece << ", at " << total;
        total += taken;
      }
      EXPECT_EQ(reader.state(), HttpRequestReader::State::complete) << c.name << ", pieces of " << piece;
      EXPECT_EQ(total, c.request.size()) << c.name << ", pieces of " << piece;
      EXPECT_EQ(reader.target(), "/limits") << c.name << ", pieces of " << piece;
    }
  }
}

std::string request_line_of(std::size_t size) {
  const std::string start = "GET /";
  const std::string end = " HTTP/1.1";
  return start + std::string(size - start.size() - end.size(), 'l') + end + "\r\nHost: 127.0.0.1\r\n\r\n";
}

TEST(CallbackServer, EveryRequestIsServedOrRefused) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string served;  // the target the owner gets, or empty when the request is refused
    int refused_with = 0;
  };
  const Case cases[] = {
      {"head at its limit, CRLF, body at its limit", request_of(8192, "\r\n", 4096, 4096), "/limits"},
      {"head at its limit, LF, body at its limit", request_of(8192, "\n", 4096, 4096), "/limits"},
      {"head at its limit, CRLF, no body", request_of(8192, "\r\n", 0, 0), "/limits"},
      {"head one over, CRLF", request_of(8193, "\r\n", 0, 0), "", 431},
      {"head one over, LF", request_of(8193, "\n", 0, 0), "", 431},
      {"head one over, CRLF, body at its limit", request_of(8193, "\r\n", 4096, 4096), "", 431},
      {"body one over", request_of(8192, "\r\n", 4097, 0), "", 413},
      {"request line at its limit", request_line_of(4096), "/" + std::string(4096 - 14, 'l')},
      {"request line one over", request_line_of(4097), "", 414},
      {"plain request line", "GET /x?code=A HTTP/1.1\r\n\r\n", "/x?code=A"},
      {"blank before the method", " GET /x?code=A HTTP/1.1\r\n\r\n", "", 400},
      {"tab before the method", "\tGET /x?code=A HTTP/1.1\r\n\r\n", "", 400},
  };
  EchoServer server;
  ASSERT_NE(server.port(), 0);
  for (const auto& c : cases) {
    const std::string reply = testing_support::raw_exchange(server.port(), c.bytes);
    if (reply.empty()) {
      ADD_FAILURE() << c.name << ": closed unanswered";
      continue;
    }
    if (!c.served.empty()) {
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << c.name << ": " << reply.substr(0, 80);
      EXPECT_TRUE(reply.ends_with("\r\n\r\nserved " + c.served)) << c.name << ": " << reply.substr(0, 200);
    } else {
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + std::to_string(c.refused_with) + " ")) << c.name << ": " << reply.substr(0, 80);
      EXPECT_EQ(reply.find("served"), std::string::npos) << c.name << ": the owner got it";
    }
  }
}

/// What the server answers a GET of `target` sent by a process of the user `uid` (a child of
/// this one, which must be root to become it); empty when it closed unanswered.
std::string get_as_user(uid_t uid, std::uint16_t port, std::string_view target) {
  const std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  int answer[2];
  if (::pipe2(answer, O_CLOEXEC) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    // Only calls that are safe in the child of a threaded process.
    ::close(answer[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
    const int fd = testing_support::connect_loopback(port);
    if (fd < 0) ::_exit(3);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) ::_exit(4);
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      if (::write(answer[1], buffer, std::size_t(n)) != n) ::_exit(5);
    ::_exit(0);
  }
  ::close(answer[1]);
  std::string all;
  char buffer[4096];
  for (ssize_t n; (n = ::read(answer[0], buffer, sizeof buffer)) > 0;) all.append(buffer, std::size_t(n));
  ::close(answer[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the client as user " << uid << " failed: " << status;
  return all;
}

TEST(CallbackServer, AnotherUsersRequestsAreRefusedAndTheWaiterServesItsOwnUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs a client as another user, which needs root";
  constexpr uid_t nobody = 65534;
  const auto port = free_port();
  auto server = started(port);
  ASSERT_TRUE(server);
  Waiter waiter(std::move(server), OAUTH_ATTEMPT.load(), long_wait());

  for (const char* target : {"/?code=foreign-code", "/auth/callback?code=", "/favicon.ico"}) {
    const std::string reply = get_as_user(nobody, port, target);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 403 ")) << target << ": " << reply.substr(0, 80);
    EXPECT_EQ(reply.find(CALLBACK_SUCCESS_HTML), std::string::npos) << target;
    EXPECT_EQ(waiter.result.wait_for(0s), std::future_status::timeout) << "the waiter took " << target;
  }
  auto own = raw_get(port, "/favicon.ico");
  ASSERT_TRUE(own) << "the server closed";
  EXPECT_EQ(own->status, 204);
  auto reply = raw_get(port, "/auth/callback?code=own-code");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, CALLBACK_SUCCESS_HTML);
  EXPECT_EQ(waiter.finish(), CallbackResult("own-code"));
}

/// A listening socket on 127.0.0.1 whose connections the test accepts itself.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length) != 0)
      return;
    port_ = ntohs(at.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  /// The server's end of the next connection.
  int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

/// A connection to 127.0.0.1 made by a child process that runs as `uid` (this process must be
/// root to make it), open until close().
class ClientOfUser {
 public:
  ClientOfUser(uid_t uid, std::uint16_t port) {
    int up[2], down[2];
    if (::pipe2(up, O_CLOEXEC) != 0) return;
    if (::pipe2(down, O_CLOEXEC) != 0) {
      ::close(up[0]), ::close(up[1]);
      return;
    }
    child_ = ::fork();
    if (child_ == 0) {
      // Only calls that are safe in the child of a threaded process. The parent's ends are
      // closed, so that a parent gone early ends the wait below.
      ::close(up[0]), ::close(down[1]);
      char signal = 'c';
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
      const int fd = testing_support::connect_loopback(port);
      if (fd < 0 || ::write(up[1], &signal, 1) != 1) ::_exit(3);
      [[maybe_unused]] const auto told = ::read(down[0], &signal, 1);  // or the test is gone
      ::close(fd);
      ::_exit(::write(up[1], &signal, 1) == 1 ? 0 : 4);
    }
    ::close(up[1]), ::close(down[0]);
    up_ = up[0], down_ = down[1];
    char signal;
    connected_ = child_ > 0 && ::read(up_, &signal, 1) == 1;
  }
  ~ClientOfUser() {
    ::close(down_), ::close(up_);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }
  bool connected() const { return connected_; }
  /// Closes the child's socket; true once it has.
  bool close() {
    char signal = 'g';
    return ::write(down_, &signal, 1) == 1 && ::read(up_, &signal, 1) == 1;
  }

 private:
  pid_t child_ = -1;
  int up_ = -1, down_ = -1;
  bool connected_ = false;
};

TEST(LocalPeerOwner, IsTheUserOfTheClientsSocketWhileItIsOpen) {
  Listener listener;
  ASSERT_NE(listener.port(), 0);
  struct Case {
    const char* name;
    int family;
  };
  for (const Case& c : {Case{"IPv4 client", AF_INET}, Case{"IPv6 client on the v4-mapped address", AF_INET6}}) {
    const int client = ::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 && c.family == AF_INET6 && errno == EAFNOSUPPORT) {
      std::cout << "no IPv6 on this machine: " << c.name << " not checked\n";
      continue;
    }
    ASSERT_GE(client, 0) << c.name;
    int connected;
    if (c.family == AF_INET) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(listener.port());
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected = ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } else {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(listener.port());
      ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
      connected = ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ASSERT_EQ(connected, 0) << c.name << ": " << std::strerror(errno);
    const int server = listener.accept();
    ASSERT_GE(server, 0) << c.name;
    EXPECT_EQ(local_peer_owner(server), ::geteuid()) << c.name;
    ::close(client);
    // Closed, its socket lingers without a file and is listed as root's whoever had it.
    EXPECT_EQ(local_peer_owner(server), std::nullopt) << c.name << ", closed";
    ::close(server);
  }
}

TEST(LocalPeerOwner, IsAnotherUserWhoseClientItIsUntilItCloses) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs a client as another user, which needs root";
  constexpr uid_t nobody = 65534;
  Listener listener;
  ASSERT_NE(listener.port(), 0);
  ClientOfUser client(nobody, listener.port());
  ASSERT_TRUE(client.connected());
  const int server = listener.accept();
  ASSERT_GE(server, 0);
  EXPECT_EQ(local_peer_owner(server), nobody);
  ASSERT_TRUE(client.close());
  // Listed as uid 0 now, which must not pass for root's own.
  EXPECT_EQ(local_peer_owner(server), std::nullopt);
  ::close(server);
}

/// Threads that connect to a port and at once hang up, as fast as they can, and connections that
/// stay open without a word, nearly as many as the server holds.
class ConnectionFlood {
 public:
  explicit ConnectionFlood(std::uint16_t port) {
    for (int i = 0; i < 48; ++i)
      if (const int fd = testing_support::connect_loopback(port); fd >= 0) idle_.push_back(fd);
    for (int i = 0; i < 4; ++i)
      threads_.emplace_back([this, port] {
        while (!stop_.load()) {
          const int fd = testing_support::connect_loopback(port);
          if (fd >= 0) ::close(fd), ++connections_;
        }
      });
  }
  ~ConnectionFlood() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
    for (const int fd : idle_) ::close(fd);
  }
  std::uint64_t connections() const { return connections_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> connections_{0};
  std::vector<int> idle_;
  std::vector<std::thread> threads_;
};

TEST(CallbackServer, AFloodOfConnectionsCostsNoRequestItsAnswer) {
  const auto port = free_port();
  auto server = started(port);
  ASSERT_TRUE(server);
  Waiter waiter(std::move(server), OAUTH_ATTEMPT.load(), long_wait());
  ConnectionFlood flood(port);

  int unanswered = 0;
  std::uint64_t flooded_during = 0;
  for (int i = 0; i < 40; ++i) {
    const auto before = flood.connections();
    auto reply = raw_get(port, "/favicon.ico");
    flooded_during += flood.connections() - before;
    if (!reply) {
      ++unanswered;
      continue;
    }
    EXPECT_EQ(reply->status, 204);
  }
  auto reply = raw_get(port, "/auth/callback?code=through-the-flood");
  EXPECT_GT(flooded_during, 0u) << "the flood never ran alongside the requests";
  EXPECT_EQ(unanswered, 0) << "of 40 requests";
  ASSERT_TRUE(reply) << "the callback was closed unanswered";
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, CALLBACK_SUCCESS_HTML);
  EXPECT_EQ(waiter.finish(), CallbackResult("through-the-flood"));
}

TEST(CallbackServer, ARequestDroppedUnansweredGetsAnEmpty204) {
  auto server = LoopbackHttpServer::create("127.0.0.1", 0);
  ASSERT_TRUE(server) << server.error();
  const auto port = (*server)->port();
  auto reply = std::async(std::launch::async, [port] { return raw_get(port, "/x"); });
  std::optional<LoopbackHttpServer::Request> request;
  while (!request) {
    auto received = (*server)->receive(250ms);
    ASSERT_TRUE(received) << received.error();
    request = std::move(*received);
  }
  EXPECT_EQ(request->target(), "/x");
  request.reset();
  EXPECT_EQ(reply.get()->status, 204);
}

}  // namespace
}  // namespace mirelo
