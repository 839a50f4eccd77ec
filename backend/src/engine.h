#pragma once
// The offline recognizer: loading it from the model directory, holding it for transcriptions
// and reporting the engine's state to the page.
#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

struct SherpaOnnxOfflineRecognizer;

namespace mirelo {
class App;
}

namespace mirelo::engine {

inline constexpr std::string_view LOG_TARGET = "mirelo_lib::engine";
inline constexpr std::string_view ENGINE_STATUS_EVENT = "engine-status-changed";
inline constexpr std::string_view CREATE_FAILED = "OfflineRecognizer::create returned None";
inline constexpr std::int32_t RECOGNIZER_SAMPLE_RATE = 16000;
inline constexpr std::int32_t RECOGNIZER_FEATURE_DIM = 80;

/// Owns one library recognizer; the last shared reference frees it.
class Recognizer {
 public:
  explicit Recognizer(const SherpaOnnxOfflineRecognizer* raw) : raw_(raw) {}
  ~Recognizer();
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;
  const SherpaOnnxOfflineRecognizer* get() const { return raw_; }

 private:
  const SherpaOnnxOfflineRecognizer* raw_;
};
using RecognizerHandle = std::shared_ptr<const Recognizer>;

struct AppState {
  explicit AppState(std::filesystem::path dir) : model_dir(std::move(dir)) {}

  const std::filesystem::path model_dir;
  std::mutex recognizer_mutex;
  RecognizerHandle recognizer;
  std::mutex load_error_mutex;
  std::optional<std::string> load_error;
  std::atomic<bool> loading{false};

  /// A reference of its own to the current recognizer (null when none); the lock is held only
  /// for the copy.
  RecognizerHandle current_recognizer();
};

struct EngineStatus {
  bool available = true;
  bool running = false;
  bool loading = false;
  std::optional<std::string> load_error;
  bool operator==(const EngineStatus&) const = default;
};

EngineStatus engine_status_snapshot(AppState& state);
/// {"available", "running", "loading", "loadError"} in this order.
nlohmann::ordered_json engine_status_json(const EngineStatus& status);
void emit_engine_status(App& app, const EngineStatus& status);

/// The recognizer's thread count from the number of online processors (negative: unknown).
std::int32_t recognizer_threads(long online_processors);

/// The path as UTF-8, invalid bytes replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);
std::string lossy_utf8(std::string_view bytes);

/// Creates a recognizer for the four model files. The files are first tried in a short-lived
/// child process, because the library ends the whole process on some malformed models; a child
/// that fails or dies reads like the library's own refusal.
std::expected<RecognizerHandle, std::string> create_recognizer(const std::filesystem::path& model_dir);

/// The whole `load_model` command: replaces the recognizer or says why not.
std::expected<void, std::string> load_model(App& app);

}  // namespace mirelo::engine
