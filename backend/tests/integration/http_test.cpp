/*
 * Drives the HTTP client over real loopback sockets, against a cpp-httplib server whose routes
 * echo, redirect or stall, and against a bare socket proxy that records request lines. Both
 * helpers work on threads of their own and are shut down by their destructors, so a test needs no
 * cleanup for them. Stalling routes wait on a flag shared with the test thread, which release()
 * sets for good. The proxy tests use a fixture that empties the proxy variables first and restores
 * them afterwards, because the environment belongs to the whole process.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "http.h"

namespace mirelo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

/// A cpp-httplib server on 127.0.0.1 with the routes the tests use.
class TestServer {
 public:
  TestServer() {
    server_.Get("/headers", [](const httplib::Request& req, httplib::Response& res) {
      json seen = json::object();
      // Values are gathered in an array per name, so a header sent twice would show two elements.
      // Comparing with a one-element array therefore also checks that it was sent once.
      for (const auto& [name, value] : req.headers) seen[name].push_back(value);
      res.set_content(seen.dump(), "application/json");
    });
    // Each hop redirects to the next lower number: /hop/10 gives ten 302 answers, down to /hop/0,
    // which answers 200.
    server_.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int left = std::stoi(req.matches[1]);
      if (left == 0) {
        res.set_content("arrived", "text/plain");
      } else {
        res.set_redirect("/hop/" + std::to_string(left - 1), 302);
      }
    });
    server_.Get("/status/404", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("missing", "text/plain");
    });
    server_.Get("/slow-head", [this](const httplib::Request&, httplib::Response& res) {
      // Nothing is sent before the wait ends, so the client sees no status line at all while it is
      // held here.
      wait_released(60s);
      res.set_content("late", "text/plain");
    });
    // Sends its first piece at once, then stalls until released.
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
        // The offset counts the body bytes already written: 0 on the first call, 5 after "first".
        // The second call is therefore the one that stalls.
        if (offset == 0) {
          sink.write("first", 5);
          return true;
        }
        wait_released(60s);
        // Ends the chunked body; returning true without it would have the provider called again.
        sink.done();
        return true;
      });
    });
    server_.Get("/range", [](const httplib::Request& req, httplib::Response& res) {
      // The handler hands over all 100000 bytes even when a range is asked for; the library cuts
      // the body to the range and sets the length to match.
      std::string data(100000, 'r');
      if (req.has_header("Range")) {
        res.status = 206;
        res.set_header("X-Seen-Range", req.get_header_value("Range"));
      }
      res.set_content(data, "application/octet-stream");
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      json seen = {{"body", req.body},
                   {"content_type", req.get_header_value("Content-Type")},
                   {"expect", req.has_header("Expect")}};
      res.set_content(seen.dump(), "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The port is bound before the thread starts, so url() is valid from here on. The wait below
    // matters for a server destroyed at once: stop() acts only on a running server, and join()
    // would then never return.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~TestServer() {
    // Must come first: a handler may still be waiting, for up to 60 s, and the listening thread
    // does not end before its handlers do.
    release();
    server_.stop();
    thread_.join();
  }

  // The path brings its own leading slash; an empty one gives just the base address with the port.
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  void release() {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so a handler between checking the flag and going to sleep cannot miss
    // the notification.
    released_ = true;
    cv_.notify_all();
  }

 private:
  void wait_released(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    // The result is ignored: when the limit passes without a release, the handler goes on and
    // answers anyway.
    cv_.wait_for(lock, limit, [this] { return released_; });
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // Never goes back to false, so after one release the stalling routes of this server no longer
  // stall.
  bool released_ = false;
};

/// A proxy that only notes the request line it is sent: a plain request is answered "proxied",
/// a CONNECT is refused (the test only needs to see where the request went).
class RecordingProxy {
 public:
  RecordingProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which lets the kernel pick a free one; getsockname then reads back which
    // it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t length = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingProxy() {
    // The serving thread sees this after at most one 50 ms poll when idle. The socket is closed
    // only after the join, so the thread never polls a closed descriptor.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  // Takes one connection at a time and one request from each, then closes it.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an error only leads back to the check of the stop flag.
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      char buffer[4096];
      // Reads up to the blank line that ends the request head, which may take several reads. If
      // the peer closes early, what did arrive is still recorded.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      std::string line = request.substr(0, request.find("\r\n"));
      {
        // Recorded before the answer is written, so a client that has its answer is sure to find
        // its line in lines().
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
      }
      std::string answer = line.starts_with("CONNECT ")
                               ? "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"
                               : "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied";
      (void)!::write(client, answer.data(), answer.size());
      ::close(client);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

/// Clears every proxy variable for the test and puts the old values back afterwards.
struct ProxyEnvironment : ::testing::Test {
  static constexpr const char* kNames[] = {"ALL_PROXY", "all_proxy",   "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                                           "https_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"};
  // An empty optional means the variable was not set, which TearDown must tell apart from one set
  // to an empty string.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void SetUp() override {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      // Copied before the variable is unset, since the pointer from getenv need not outlive that.
      saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
};

TEST(HttpClient, SendsTheProductUserAgentAndAcceptsAnythingByDefault) {
  TestServer server;
  auto client = build_http_client(10);
  ASSERT_TRUE(client) << client.error();

  auto plain = client->send(HttpRequest::get(server.url("/headers")));
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ(plain->status, 200);
  auto seen = json::parse(plain->body);
  EXPECT_EQ(seen["User-Agent"], json::array({"Mirelo/1.0"}));
  EXPECT_EQ(seen["Accept"], json::array({"*/*"}));
  // The lookup ignores case: the name is asked for in lower case here.
  EXPECT_EQ(plain->header("content-type"), "application/json");

  HttpRequest own_accept = HttpRequest::get(server.url("/headers"));
  own_accept.headers.push_back({"Accept", "application/json"});
  auto chosen = client->send(own_accept);
  ASSERT_TRUE(chosen) << chosen.error().text;
  // One element only: the caller's Accept replaces the default instead of being sent beside it.
  EXPECT_EQ(json::parse(chosen->body)["Accept"], json::array({"application/json"}));

  // A client built from the bare configuration carries the same identity.
  auto bare = http_client_builder().build();
  ASSERT_TRUE(bare);
  auto again = bare->send(HttpRequest::get(server.url("/headers")));
  ASSERT_TRUE(again);
  EXPECT_EQ(json::parse(again->body)["User-Agent"], json::array({"Mirelo/1.0"}));
}

TEST(HttpClient, FollowsTenRedirectsButNotEleven) {
  TestServer server;
  auto client = build_http_client(10);
  ASSERT_TRUE(client);
  auto ten = client->send(HttpRequest::get(server.url("/hop/10")));
  ASSERT_TRUE(ten) << ten.error().text;
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "arrived");

  auto eleven = client->send(HttpRequest::get(server.url("/hop/11")));
  // The eleventh redirect makes the whole request fail; the caller does not get the last 302 as an
  // answer.
  ASSERT_FALSE(eleven);
  EXPECT_NE(eleven.error().text.find("redirects"), std::string::npos) << eleven.error().text;
}

TEST(HttpClient, ErrorStatusesAreAnswersNotFailures) {
  TestServer server;
  auto client = build_http_client(10);
  ASSERT_TRUE(client);
  auto missing = client->send(HttpRequest::get(server.url("/status/404")));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "missing");
  EXPECT_EQ(http_status_text(missing->status), "404 Not Found");
  EXPECT_EQ(http_status_text(429), "429 Too Many Requests");
  EXPECT_EQ(http_status_text(206), "206 Partial Content");
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

TEST(HttpClient, TotalTimeoutCoversTheWaitAndTheBody) {
  TestServer server;
  // Long enough for the head of /stall to arrive on a loaded machine, short next to the server's wait.
  auto client = http_client_builder().timeout(3s).build();
  ASSERT_TRUE(client);

  auto waiting = client->send(HttpRequest::get(server.url("/slow-head")));
  ASSERT_FALSE(waiting);
  // This flag tells the two timeouts apart: here no head had arrived, while for /stall below the
  // head was in and only the body was missing.
  EXPECT_FALSE(waiting.error().response_started);
  EXPECT_NE(waiting.error().text.find("timed out"), std::string::npos) << waiting.error().text;

  auto reading = client->send(HttpRequest::get(server.url("/stall")));
  ASSERT_FALSE(reading);
  EXPECT_TRUE(reading.error().response_started);
  server.release();
}

TEST(HttpClient, ReadTimeoutEndsAStalledStreamAndNoTotalLimitByDefault) {
  TestServer server;
  auto client = http_client_builder().connect_timeout(15s).read_timeout(1s).build();
  ASSERT_TRUE(client);
  std::string received;
  std::optional<int> status;
  auto stalled = client->stream(
      HttpRequest::get(server.url("/stall")),
      [&](const HttpResponseHead& head) {
        status = head.status;
        return true;
      },
      [&](std::string_view piece) {
        received.append(piece);
        return true;
      });
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().response_started);
  EXPECT_NE(stalled.error().text.find("timed out"), std::string::npos) << stalled.error().text;
  EXPECT_EQ(status, 200);
  // Pieces delivered before the failure stay with the caller; the error does not take them back.
  EXPECT_EQ(received, "first");

  // Without a read timeout the same stall is waited out: the server finishes once released.
  auto patient = http_client_builder().build();
  ASSERT_TRUE(patient);
  std::thread releaser([&server] {
    // Longer than the 1 s read timeout of the client above, so a limit of that size would have
    // ended this request.
    std::this_thread::sleep_for(1500ms);
    server.release();
  });
  auto finished = patient->send(HttpRequest::get(server.url("/stall")));
  // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
  // joinable thread ends the process.
  releaser.join();
  ASSERT_TRUE(finished) << finished.error().text;
  EXPECT_EQ(finished->body, "first");
}

TEST(HttpClient, StreamsWithHeadersAndStopsWhenTheCallerAborts) {
  TestServer server;
  auto client = http_client_builder().connect_timeout(15s).read_timeout(60s).build();
  ASSERT_TRUE(client);

  HttpRequest ranged = HttpRequest::get(server.url("/range"));
  ranged.headers.push_back({"Range", "bytes=1024-"});
  std::size_t total = 0;
  int heads = 0;
  auto whole = client->stream(
      ranged,
      [&](const HttpResponseHead& head) {
        ++heads;
        EXPECT_EQ(head.status, 206);
        EXPECT_EQ(head.header("x-seen-range"), "bytes=1024-");
        // From byte 1024 to the end of 100000 bytes: 100000 - 1024 = 98976.
        EXPECT_EQ(head.header("Content-Length"), "98976");
        return true;
      },
      [&](std::string_view piece) {
        // The head callback has to run before the first piece, and once only.
        EXPECT_EQ(heads, 1);
        total += piece.size();
        return true;
      });
  ASSERT_TRUE(whole) << whole.error().text;
  EXPECT_EQ(whole->status, 206);
  EXPECT_EQ(total, 100000u - 1024u);
  EXPECT_EQ(heads, 1);

  // Refusing the head: no piece is delivered.
  std::size_t after_refusal = 0;
  auto refused = client->stream(
      HttpRequest::get(server.url("/range")), [](const HttpResponseHead&) { return false; },
      [&](std::string_view piece) {
        after_refusal += piece.size();
        return true;
      });
  ASSERT_FALSE(refused);
  EXPECT_EQ(after_refusal, 0u);

  // Aborting after the first piece ends the transfer there.
  int pieces = 0;
  // The first piece makes the count 1, and 1 < 1 is false, so the callback aborts on its first
  // call. The head callback may be left null.
  auto aborted = client->stream(
      HttpRequest::get(server.url("/range")), nullptr, [&](std::string_view) { return ++pieces < 1; });
  ASSERT_FALSE(aborted);
  EXPECT_TRUE(aborted.error().response_started);
  EXPECT_EQ(pieces, 1);
}

TEST(HttpClient, PostsJson) {
  TestServer server;
  auto client = build_http_client(30);
  ASSERT_TRUE(client);
  auto reply = client->send(HttpRequest::post_json(server.url("/echo"), {{"code", "abc"}, {"n", 1}}));
  ASSERT_TRUE(reply) << reply.error().text;
  auto seen = json::parse(reply->body);
  // The echoed body is JSON inside a JSON string, hence the second parse; comparing parsed values
  // leaves key order and spacing out of it.
  EXPECT_EQ(json::parse(seen["body"].get<std::string>()), (json{{"code", "abc"}, {"n", 1}}));
  EXPECT_EQ(seen["content_type"], "application/json");
  EXPECT_EQ(seen["expect"], false);
}

TEST(HttpClient, ConnectionRefusedIsAFailureBeforeAnyAnswer) {
  int port = 0;
  {
    TestServer gone;  // a port that was just free again
    // Cutting the prefix off the base address leaves the digits of the port. The server goes away
    // at the end of this block, so nothing listens there when the client connects.
    port = std::stoi(gone.url("").substr(std::string("http://127.0.0.1:").size()));
  }
  auto client = build_http_client(10);
  ASSERT_TRUE(client);
  auto refused = client->send(HttpRequest::get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().response_started);
  EXPECT_FALSE(refused.error().text.empty());
}

TEST_F(ProxyEnvironment, RequestsGoThroughTheProxyTheEnvironmentNames) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, bool>> variables;  // variable, set to the proxy (true) or to a dead one
    const char* url;
    bool proxied;
  };
  // Names under .invalid never resolve, so an answer for them can only come from the proxy. Where
  // two variables are set, choosing the wrong one leads to the dead address and leaves the proxy
  // without a line.
  const std::vector<Case> cases = {
      {"HTTPS_PROXY for https", {{"HTTPS_PROXY", true}}, "https://example.invalid/model", true},
      {"https_proxy for https", {{"https_proxy", true}}, "https://example.invalid/model", true},
      {"HTTPS_PROXY before https_proxy", {{"HTTPS_PROXY", true}, {"https_proxy", false}}, "https://example.invalid/", true},
      {"ALL_PROXY for https", {{"ALL_PROXY", true}}, "https://example.invalid/", true},
      {"all_proxy for http", {{"all_proxy", true}}, "http://example.invalid/", true},
      {"HTTP_PROXY for http", {{"HTTP_PROXY", true}}, "http://example.invalid/version", true},
      {"http_proxy for http", {{"http_proxy", true}}, "http://example.invalid/version", true},
      {"HTTP_PROXY over ALL_PROXY", {{"HTTP_PROXY", true}, {"ALL_PROXY", false}}, "http://example.invalid/", true},
      {"HTTPS_PROXY is not used for http", {{"HTTPS_PROXY", true}}, "http://127.0.0.1:9/", false},
      {"HTTP_PROXY is not used for https", {{"HTTP_PROXY", true}}, "https://127.0.0.1:9/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new proxy for each case, so its list starts empty, and the variables of the previous case
    // are cleared before the new ones are set.
    RecordingProxy proxy;
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [variable, live] : c.variables)
      ::setenv(variable, live ? proxy.address().c_str() : "http://127.0.0.1:9", 1);
    auto client = build_http_client(10);
    ASSERT_TRUE(client);
    auto answer = client->send(HttpRequest::get(c.url));
    auto lines = proxy.lines();
    // Only the absence of a proxy line counts here; whether the direct request succeeded is not
    // checked.
    if (!c.proxied) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    if (std::string_view(c.url).starts_with("https://")) {
      // For https the client asks the proxy for a tunnel to host and port, 443 by default. The
      // proxy answers 403, so the request as a whole must fail.
      EXPECT_TRUE(lines[0].starts_with("CONNECT example.invalid:443 ")) << lines[0];
      EXPECT_FALSE(answer);
    } else {
      // For plain http the proxy is sent the full URL in the request line, not just the path.
      EXPECT_TRUE(lines[0].starts_with("GET http://example.invalid/")) << lines[0];
      ASSERT_TRUE(answer) << answer.error().text;
      EXPECT_EQ(answer->body, "proxied");
    }
  }
}

// CGI turns a request header called Proxy into the variable HTTP_PROXY, so that variable may come
// from the remote side. REQUEST_METHOD is what marks a process as running under CGI.
TEST_F(ProxyEnvironment, PlainHttpProxyVariablesAreIgnoredUnderCgi) {
  TestServer server;
  RecordingProxy proxy;
  ::setenv("REQUEST_METHOD", "GET", 1);
  ::setenv("HTTP_PROXY", proxy.address().c_str(), 1);
  ::setenv("http_proxy", proxy.address().c_str(), 1);
  auto client = build_http_client(10);
  ASSERT_TRUE(client);
  auto direct = client->send(HttpRequest::get(server.url("/hop/0")));
  ASSERT_TRUE(direct) << direct.error().text;
  // The body tells the routes apart: the server says "arrived", the proxy would have said
  // "proxied".
  EXPECT_EQ(direct->body, "arrived");
  EXPECT_TRUE(proxy.lines().empty());

  // The other variables still count.
  ::setenv("HTTPS_PROXY", proxy.address().c_str(), 1);
  auto tunnelled = build_http_client(10)->send(HttpRequest::get("https://example.invalid/"));
  EXPECT_FALSE(tunnelled);
  // Exactly one line also shows that the direct request before it never reached the proxy.
  ASSERT_EQ(proxy.lines().size(), 1u);
  EXPECT_TRUE(proxy.lines()[0].starts_with("CONNECT example.invalid:443 "));
}

}  // namespace
}  // namespace mirelo
