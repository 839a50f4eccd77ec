#pragma once
// A stand-in for a remote service on 127.0.0.1: answers every GET and POST with the reply it was
// given and records what it received.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace mirelo::testing_support {

class StubServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };
  struct Received {
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string body;
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string("<absent>") : it->second;
    }
  };

  StubServer() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply;
      {
        std::lock_guard lock(mutex_);
        received_.push_back({req.method, req.path, req.headers, req.body});
        reply = responder_ ? responder_(received_.back()) : reply_;
      }
      res.status = reply.status;
      res.set_content(reply.body, reply.content_type);
    };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~StubServer() {
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  void reply(int status, std::string body) {
    std::lock_guard lock(mutex_);
    reply_ = {status, std::move(body)};
    responder_ = nullptr;
  }
  /// Decides each reply from the request (runs under the server's lock).
  void respond_with(std::function<Reply(const Received&)> responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }
  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  Reply reply_;
  std::function<Reply(const Received&)> responder_;
  std::vector<Received> received_;
};

/// A network that takes requests and never answers (a captive portal, a dead link): it accepts
/// every connection on 127.0.0.1, reads the request's head and then holds the connection open.
/// Closing it drops every connection, so the clients waiting on it fail at once.
class SilentServer {
 public:
  SilentServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 128);
    socklen_t length = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentServer() { close(); }

  /// Drops every connection and stops listening.
  void close() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    for (const auto& connection : connections_) ::close(connection.fd);
    ::close(listener_);
  }

  /// "http://127.0.0.1:<port>", for a proxy setting or a URL.
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }

  /// Waits up to `limit` until `count` requests have arrived whole; whether they did.
  bool wait_for_requests(std::size_t count, std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return requests_ >= count; });
  }
  std::size_t requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  struct Connection {
    int fd;
    std::string head;
    bool complete = false;
  };

  void serve() {
    while (!stop_) {
      std::vector<pollfd> watched{{listener_, POLLIN, 0}};
      for (const auto& connection : connections_)
        watched.push_back({connection.fd, static_cast<short>(connection.complete ? 0 : POLLIN), 0});
      if (::poll(watched.data(), watched.size(), 20) <= 0) continue;
      if (watched[0].revents & POLLIN) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) connections_.push_back({fd, {}});
      }
      for (std::size_t i = 1; i < watched.size(); ++i) {
        auto& connection = connections_[i - 1];
        if (connection.complete || !(watched[i].revents & (POLLIN | POLLHUP))) continue;
        char buffer[4096];
        const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
        if (n == 0) connection.complete = true;  // the client gave up: nothing more to read
        if (n <= 0) continue;
        connection.head.append(buffer, static_cast<std::size_t>(n));
        if (connection.head.find("\r\n\r\n") == std::string::npos) continue;
        connection.complete = true;
        std::lock_guard lock(mutex_);
        ++requests_;
        arrived_.notify_all();
      }
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<Connection> connections_;  // the serving thread's own
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::size_t requests_ = 0;
};

}  // namespace mirelo::testing_support
