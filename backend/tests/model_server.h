#pragma once
// A stand-in for the asset host: serves named files from memory on 127.0.0.1 with Range
// support, and can be told to misbehave per file.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace mirelo::testing_support {

class ModelServer {
 public:
  enum class Mode {
    Normal,        // 200, or 206 from the requested offset
    DropOnce,      // the first request for the file stops after half of the body, then Normal
    IgnoreRange,   // always 200 with the whole file
    Always206,     // 206 with the whole file even without Range
    NotFound,      // 404
    Slow,          // Normal, in small pieces with a pause before each
  };
  struct Request {
    std::string path;
    std::string range;  // "" when none
  };

  ModelServer() {
    server_.Get(R"(/model/(.+))", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ModelServer() {
    server_.stop();
    thread_.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/model"; }

  void put(const std::string& name, std::string content, Mode mode = Mode::Normal) {
    std::lock_guard lock(mutex_);
    files_[name] = {std::make_shared<const std::string>(std::move(content)), mode, 0};
  }
  void set_mode(const std::string& name, Mode mode) {
    std::lock_guard lock(mutex_);
    files_[name].mode = mode;
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  void clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }
  /// Called (on the server thread) before each piece of a Slow body.
  std::function<void()> on_slow_piece;
  std::chrono::milliseconds slow_pause{20};

 private:
  struct File {
    std::shared_ptr<const std::string> content;
    Mode mode = Mode::Normal;
    int served = 0;
  };

  void serve(const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    const std::string range = req.has_header("Range") ? req.get_header_value("Range") : "";
    // Ranges are answered here, each mode its own way; the library must not slice again.
    const_cast<httplib::Request&>(req).ranges.clear();
    File file;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back({name, range});
      auto it = files_.find(name);
      if (it == files_.end() || it->second.mode == Mode::NotFound) {
        res.status = 404;
        res.set_content("no such file", "text/plain");
        return;
      }
      file = it->second;
      ++it->second.served;
      if (file.mode == Mode::DropOnce && file.served > 0) file.mode = Mode::Normal;
    }
    const auto content = file.content;
    std::size_t offset = 0;
    if (!range.empty() && file.mode != Mode::IgnoreRange && range.starts_with("bytes=")) offset = std::stoull(range.substr(6));
    if (file.mode == Mode::Always206) offset = 0;
    offset = std::min(offset, content->size());
    const bool partial = (offset > 0 && file.mode != Mode::IgnoreRange) || file.mode == Mode::Always206;
    res.status = partial ? 206 : 200;
    if (partial)
      res.set_header("Content-Range", "bytes " + std::to_string(offset) + "-" + std::to_string(content->size() - 1) + "/" +
                                          std::to_string(content->size()));
    const Mode mode = file.mode;
    const std::size_t length = content->size() - offset;
    res.set_content_provider(length, "application/octet-stream",
                             [this, content, offset, length, mode](std::size_t at, std::size_t want, httplib::DataSink& sink) {
                               if (mode == Mode::DropOnce && at >= length / 2) return false;  // connection drops
                               std::size_t piece = std::min<std::size_t>(want, 1024 * 1024);
                               if (mode == Mode::DropOnce) piece = std::min(piece, length / 2 - at);
                               if (mode == Mode::Slow) {
                                 piece = std::min<std::size_t>(piece, 64);
                                 if (on_slow_piece) on_slow_piece();
                                 std::this_thread::sleep_for(slow_pause);
                               }
                               return sink.write(content->data() + offset + at, piece);
                             });
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, File> files_;
  std::vector<Request> requests_;
};

}  // namespace mirelo::testing_support
