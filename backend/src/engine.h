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

#include "speech_process.h"

namespace mirelo {
class App;
}

namespace mirelo::engine {

inline constexpr std::string_view LOG_TARGET = "mirelo_lib::engine";
inline constexpr std::string_view ENGINE_STATUS_EVENT = "engine-status-changed";
inline constexpr std::string_view CREATE_FAILED = "OfflineRecognizer::create returned None";
inline constexpr std::int32_t RECOGNIZER_SAMPLE_RATE = 16000;
inline constexpr std::int32_t RECOGNIZER_FEATURE_DIM = 80;

/// One recognizer, held by the speech process that made it; the last shared reference ends the
/// process, which frees the recognizer.
class Recognizer {
 public:
  explicit Recognizer(std::unique_ptr<SpeechProcess> process) : process_(std::move(process)) {}
  /// The recognizer's result JSON for the samples, or none; throws as SpeechProcess::decode.
  std::optional<std::string> decode(std::int32_t sample_rate, std::span<const float> samples) const {
    return process_->decode(sample_rate, samples);
  }
  pid_t process_id() const { return process_->pid(); }

 private:
  std::unique_ptr<SpeechProcess> process_;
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

  /// The speech program that makes recognizers (beside the running executable).
  std::filesystem::path speech_program = default_speech_program();
  /// A load whose process has not answered by then is taken as hung and ended.
  std::chrono::milliseconds load_limit = std::chrono::minutes(5);

  /// A reference of its own to the current recognizer (null when none); the lock is held only
  /// for the copy.
  RecognizerHandle current_recognizer();

  /// Starts a speech process ahead of the next load unless one is waiting already, so that a
  /// load finds the libraries loaded. Blocking (it starts a process): not for the main thread.
  void prepare_speech_process();
  /// The waiting speech process, or a new one.
  std::expected<std::unique_ptr<SpeechProcess>, std::string> take_speech_process();

 private:
  std::mutex spare_mutex_;
  std::unique_ptr<SpeechProcess> spare_;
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

/// Creates a recognizer for the four model files of the state's model directory in a speech
/// process. A process that refuses the files, dies or hangs reads like the library's refusal.
std::expected<RecognizerHandle, std::string> create_recognizer(AppState& state);

/// The whole `load_model` command: replaces the recognizer or says why not.
std::expected<void, std::string> load_model(App& app);

}  // namespace mirelo::engine
