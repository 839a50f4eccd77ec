#pragma once
// Shared pieces of the speech tests: an App on the fakes with the engine state registered, a
// private copy of the tiny model, an accepted EULA and synthetic recordings.
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "app.h"
#include "commands.h"
#include "config.h"
#include "engine.h"
#include "eula.h"
#include "keychain.h"
#include "logging.h"
#include "platform/fake/fake_credentials.h"
#include "platform/fake/fake_shell.h"

namespace mirelo::testing_support {

/// A fresh directory under the system temp dir, removed with the object.
class TempDir {
 public:
  explicit TempDir(std::string_view tag) {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / fmt::format("mirelo-{}-{:08x}", tag, rd());
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::filesystem::path tiny_model_dir() { return std::filesystem::path(MIRELO_FIXTURES) / "tiny-model"; }

/// The four files of the tiny model in `dir`.
inline void install_tiny_model(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  for (const char* name : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"})
    std::filesystem::copy_file(tiny_model_dir() / name, dir / name, std::filesystem::copy_options::overwrite_existing);
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

/// The lower-case hex SHA-256 of `data`, as the model's digests are written.
inline std::string sha256_hex(std::string_view data) {
  std::array<std::uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return hex_lower(digest);
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// Samples as the page sends them: little-endian float bytes.
inline Bytes pcm_bytes(const std::vector<float>& samples) {
  Bytes out(samples.size() * 4);
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

/// A tone with speech-like loudness; the tiny model hears "hello world" in anything this loud.
inline std::vector<float> tone(double seconds, double amplitude = 0.3) {
  std::vector<float> out(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * 440.0 * i / 16000.0));
  return out;
}

/// The samples as the command holds them for the decode.
inline engine::SampleList sample_list(const std::vector<float>& samples) {
  auto list = engine::SampleList::copy_of(std::as_bytes(std::span(samples)));
  if (!list) throw std::runtime_error(list.error());
  return std::move(*list);
}

struct SpeechApp {
  explicit SpeechApp(std::filesystem::path model_dir) : app(platform::Platform{.shell = &shell, .credentials = &credentials}) {
    config = std::make_shared<ConfigStore>(model_dir.parent_path() / "config.json");
    app.manage(config);
    engine = std::make_shared<engine::AppState>(std::move(model_dir));
#ifdef MIRELO_SPEECH_PROGRAM
    engine->speech_program = MIRELO_SPEECH_PROGRAM;  // a benchmark, built away from the program
#endif
    app.manage(engine);
  }
  ~SpeechApp() { app.join_pools(); }

  void accept_eula() {
    credentials.put(KEYCHAIN_SERVICE, EULA_ITEM,
                    fmt::format(R"({{"hash":"{}","accepted_at_unix":0,"app_version":"2.4.0"}})", current_eula_hash()));
  }

  fake::FakeShell shell;
  fake::FakeCredentialStore credentials;
  App app;
  std::shared_ptr<ConfigStore> config;
  std::shared_ptr<engine::AppState> engine;
};

/// Sends the log to a file of its own and reads back the lines of one topic tag ("[engine]").
class LogCapture {
 public:
  explicit LogCapture(const std::filesystem::path& dir) : file_(dir / "logs" / "Mirelo.log") {
    (void)logging::init(dir / "logs", "Mirelo");
  }
  std::vector<std::string> lines(std::string_view tag) const {
    std::vector<std::string> out;
    std::istringstream in(read_file(file_));
    for (std::string line; std::getline(in, line);) {
      // "[date][time][target][LEVEL] message": keep "LEVEL message".
      const auto level = line.find("][", line.find("][mirelo_lib") + 1);
      if (level == std::string::npos || line.find(tag) == std::string::npos) continue;
      out.push_back(line.substr(level + 2).replace(line.substr(level + 2).find("] "), 2, " "));
    }
    return out;
  }

 private:
  std::filesystem::path file_;
};

inline cmd::Args bytes_args(const CallBody& body) { return cmd::Args({}, &body); }

/// Polls `condition` until it holds (true) or `limit` has passed (false).
inline bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

/// Runs a task on the application's worker pool, as the dispatcher does, and waits for its end.
template <class T>
T run_task(App& app, boost::asio::awaitable<T> task) {
  return app.spawn(std::move(task)).get();
}

}  // namespace mirelo::testing_support
