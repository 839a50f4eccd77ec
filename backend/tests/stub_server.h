#pragma once
// A stand-in for a remote service on 127.0.0.1: answers every GET and POST with the reply it was
// given and records what it received.
#include <chrono>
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

}  // namespace mirelo::testing_support
