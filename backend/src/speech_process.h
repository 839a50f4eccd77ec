#pragma once
// The speech process: the recognizer lives in a process of its own (the program mirelo-speech,
// installed beside the main program), one recognizer per process. A model that makes the library
// end or crash its process, or hang, ends only that process; ONNX Runtime and sherpa-onnx are
// loaded there and never in the main program; and the process is started with exec, never as a
// fork of the multi-threaded program. It ends when its owner closes it or when the program dies.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mirelo::engine {

inline constexpr std::string_view SPEECH_PROGRAM_NAME = "mirelo-speech";

/// The speech program beside the running executable.
std::filesystem::path default_speech_program();

/// What the recognizer is made of: the model files and the settings handed to the library.
struct RecognizerSetup {
  std::string encoder, decoder, joiner, tokens;
  std::int32_t sample_rate = 0, feature_dim = 0, threads = 0;
};

class SpeechProcess {
 public:
  /// Starts the program; its libraries load while the caller goes on. The error is the reason
  /// it could not be started.
  static std::expected<std::unique_ptr<SpeechProcess>, std::string> start(const std::filesystem::path& program);
  /// Closes the channel and ends the process.
  ~SpeechProcess();
  SpeechProcess(const SpeechProcess&) = delete;
  SpeechProcess& operator=(const SpeechProcess&) = delete;

  /// Whether the process has not ended yet.
  bool running();

  enum class Created { Yes, Refused, LibraryMismatch };
  /// Creates the process's recognizer. Refused also when the process ends or does not answer
  /// within `limit` (it is then killed). For LibraryMismatch `found` receives the library's
  /// version.
  Created create_recognizer(const RecognizerSetup& setup, std::chrono::milliseconds limit, std::string& found);

  /// Decodes mono samples at `sample_rate` with a stream of its own: the recognizer's result JSON, or none
  /// when the library gave no result. Throws std::runtime_error with the library's exception
  /// text, or with how the process ended when it ends during the decode. Several decodes may run
  /// at once.
  std::optional<std::string> decode(std::int32_t sample_rate, std::span<const float> samples);

  pid_t pid() const { return pid_; }

 private:
  SpeechProcess(pid_t pid, int control) : pid_(pid), control_(control) {}
  /// How the process ended, once it has (reaps it).
  std::string ended();
  /// Ends the process now and reaps it.
  void kill_now();

  const pid_t pid_;
  const int control_;
  std::mutex send_mutex_;  // one descriptor at a time on the control channel
  std::mutex reap_mutex_;
  std::optional<int> status_;  // the wait status once reaped
};

}  // namespace mirelo::engine
