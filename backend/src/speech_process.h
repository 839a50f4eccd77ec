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
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "sample_list.h"

namespace mirelo::engine {

inline constexpr std::string_view SPEECH_PROGRAM_NAME = "mirelo-speech";

/// The speech program beside the running executable.
std::filesystem::path default_speech_program();

/// How long one decode may take before its process is taken as hung: a floor, so that a short
/// recording is never cut off by a process that is slow to get going, plus a share of the
/// recording's length. The longest recording (390 s) decodes in about 77 s on a machine of today
/// (a fifth of its length); the default allows 2.5 times that share and ends a 390-second decode
/// at 225 s, before the page gives up on it at 240 s.
struct DecodeDeadline {
  std::chrono::milliseconds floor = std::chrono::seconds(30);
  double per_recorded_second = 0.5;
  /// The deadline of a decode of `count` samples at `sample_rate`.
  std::chrono::milliseconds for_samples(std::size_t count, std::int32_t sample_rate) const;
};

/// What the recognizer is made of: the model files and the settings handed to the library.
struct RecognizerSetup {
  std::string encoder, decoder, joiner, tokens;
  std::int32_t sample_rate = 0, feature_dim = 0, threads = 0;
};

class SpeechProcess {
 public:
  /// Starts the program; its libraries load while the caller goes on. Unless a load is asked
  /// for before it is ready, it then warms its library up with `threads` threads, the count the
  /// load will ask for. The error is the reason it could not be started.
  static std::expected<std::unique_ptr<SpeechProcess>, std::string> start(const std::filesystem::path& program,
                                                                          std::int32_t threads);
  /// Closes the channel and ends the process.
  ~SpeechProcess();
  SpeechProcess(const SpeechProcess&) = delete;
  SpeechProcess& operator=(const SpeechProcess&) = delete;

  /// Whether the process has not ended yet.
  bool running();

  /// Waits up to `limit` for the process to say that it has warmed its library up, which a
  /// process started while no load is asked for does at once. Only before create_recognizer.
  bool wait_warmed(std::chrono::milliseconds limit);

  /// Refused: the library refused the model, or the process ended by itself while it made the
  /// recognizer (the library exits or crashes on some malformed files). Lost: the process was
  /// killed from outside, or made no recognizer within the load's limit (it is then ended).
  /// Unanswered: it did not confirm the request within the time given for that, and used no
  /// processor time meanwhile: stopped or stuck (it is then ended).
  enum class Created { Yes, Refused, LibraryMismatch, Lost, Unanswered };
  /// Creates the process's recognizer within `limit`; when `answer_limit` is given, the process
  /// must confirm the request within it, or within each further span of it for as long as it
  /// keeps using the processor (a process busy warming up). `detail` receives the library's
  /// version for LibraryMismatch, and how the process ended for Lost. Stops a watch.
  Created create_recognizer(const RecognizerSetup& setup, std::optional<std::chrono::milliseconds> answer_limit,
                            std::chrono::milliseconds limit, std::string& detail);

  /// Decodes mono samples at `sample_rate` with a stream of its own, handing the process the
  /// samples' file: the recognizer's result JSON, or none when the library gave no result.
  /// Throws std::runtime_error with the library's exception text (or why the process could not
  /// read the file), or with how the process ended when it ends during the decode. A process
  /// that has not answered within `limit` is taken as hung: it is killed (which fails every
  /// decode it holds and reaches `watch`) and the error says the decode timed out. Several
  /// decodes may run at once.
  std::optional<std::string> decode(std::int32_t sample_rate, const SampleList& samples, std::chrono::milliseconds limit);

  pid_t pid() const { return pid_; }

  /// Calls `on_end` with how the process ended when it ends by itself (crashed, killed), from a
  /// thread of its own, and reaps it; not when it is closed. `on_end` may drop the last owner
  /// of this object. The watch reads nothing from the channel.
  void watch(std::function<void(std::string how)> on_end);
  /// Ends the watch, if any; `on_end` is not called after this returns.
  void stop_watching();

 private:
  SpeechProcess(pid_t pid, int control) : pid_(pid), control_(control) {}
  /// How the process ended, once it has (reaps it).
  std::string ended();
  /// A load whose channel closed before its answer: how the process ended goes to `detail`.
  Created load_ended(std::string& detail);
  /// Ends the process now and reaps it.
  void kill_now();
  /// Ends a process that gave a decode no answer within `limit`; the error for that decode.
  std::runtime_error give_up(std::chrono::milliseconds limit);

  const pid_t pid_;
  const int control_;
  std::mutex send_mutex_;  // one descriptor at a time on the control channel
  std::mutex reap_mutex_;
  std::optional<int> status_;  // the wait status once reaped
  std::optional<std::string> given_up_;  // why the program ended it, when it did for a hang
  bool warmed_ = false;
  std::thread watcher_;
  int stop_watching_ = -1;  // an eventfd that ends the watch
};

}  // namespace mirelo::engine
