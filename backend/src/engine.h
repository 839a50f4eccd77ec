#pragma once
// The offline recognizer: loading it from the model directory, holding it for transcriptions
// and reporting the engine's state to the page.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <utility>  // before asio's awaitable.hpp, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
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
  explicit Recognizer(std::unique_ptr<SpeechProcess> process, DecodeDeadline deadline = {})
      : process_(std::move(process)), deadline_(deadline) {}
  /// The recognizer's result JSON for the samples, or none; throws as SpeechProcess::decode,
  /// whose limit is the deadline for the recording's length.
  std::optional<std::string> decode(std::int32_t sample_rate, const SampleList& samples) const {
    return process_->decode(sample_rate, samples, deadline_.for_samples(samples.size(), sample_rate));
  }
  pid_t process_id() const { return process_->pid(); }
  /// Calls `on_end` with how the process ended if it ends while this recognizer lives.
  void watch(std::function<void(std::string how)> on_end) const { process_->watch(std::move(on_end)); }

 private:
  std::unique_ptr<SpeechProcess> process_;
  DecodeDeadline deadline_;
};
using RecognizerHandle = std::shared_ptr<const Recognizer>;

struct AppState {
  explicit AppState(std::filesystem::path dir) : model_dir(std::move(dir)) {}
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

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
  /// A waiting process that has not confirmed a load's request by then, and has used no
  /// processor time meanwhile, is taken as stopped or stuck: it is ended and the load goes to a
  /// new process. A live one confirms at once, or when it has warmed up; while it is busy warming
  /// up the time counts again.
  std::chrono::milliseconds spare_answer_limit = std::chrono::seconds(5);
  /// The deadline of each decode of the recognizers made from now on.
  DecodeDeadline decode_deadline;
  /// The wait before the model is loaded again after its process ended by itself, and before
  /// each try again when such a load fails: it doubles with each end or failed try in a row, from
  /// `restart_backoff` up to `restart_backoff_limit`. A first end is met at once, and so is an
  /// end of a recognizer that had been in place for `restart_settled`, which ends the row.
  std::chrono::milliseconds restart_backoff = std::chrono::seconds(1);
  std::chrono::milliseconds restart_backoff_limit = std::chrono::minutes(1);
  std::chrono::milliseconds restart_settled = std::chrono::minutes(1);

  /// A reference of its own to the current recognizer (null when none); the lock is held only
  /// for the copy.
  RecognizerHandle current_recognizer();

  /// Starts a speech process ahead of the next load unless one is waiting already, so that a
  /// load finds the libraries loaded. Blocking (it starts a process): not for the main thread.
  void prepare_speech_process();
  /// The waiting speech process, or null when none is waiting or it has ended.
  std::unique_ptr<SpeechProcess> take_spare();
  /// Watches the process of a recognizer just put in place: when it ends by itself (killed,
  /// crashed, or ended by the program for a decode that hung) the recognizer is gone, the engine
  /// reads as failed, and the same model is loaded again on its own, tried again whatever makes
  /// a try fail until a load holds (see `restart_backoff`).
  void watch_recognizer(App& app, const RecognizerHandle& installed);
  /// Runs `fn` unless the application or this state has begun to end, which waits for it.
  /// False when it did not run.
  bool unless_ended(App& app, const std::function<void()>& fn);

  /// A recognizer was lost, or a load lost its process with none in place: from now on every
  /// load that fails is tried again, until one holds.
  void begin_restoring();
  /// A load put a recognizer in place: no more tries, and the recognizer's time in place counts.
  void load_held();
  /// Whether loads are being tried again until one holds.
  bool restoring();
  /// The wait before the next try, counting it in the row of ends; none when a try is scheduled
  /// already and has not begun (`restore_begun`).
  std::optional<std::chrono::milliseconds> claim_restore();
  void restore_begun();

  /// Waits up to `limit` until the waiting speech process has warmed up (false when there is
  /// none or it did not). For measurements and tests, which compare loads in a steady state.
  bool wait_spare_warmed(std::chrono::milliseconds limit);

 private:
  std::mutex spare_mutex_;
  std::unique_ptr<SpeechProcess> spare_;
  /// How long to wait before loading the model again after an end or failed try now; under
  /// `restart_mutex_`.
  std::chrono::milliseconds restart_delay();
  std::mutex restart_mutex_;
  int ends_in_a_row_ = 0;  // ends and failed tries with no recognizer settled in between
  // When the last load put its recognizer in place, unless a restart was asked for since.
  std::optional<std::chrono::steady_clock::time_point> held_since_;
  bool restoring_ = false;
  bool restore_scheduled_ = false;
  // Watches run on threads of their own and may report while the application is being torn
  // down; a report is acted on only before the application's end (App::on_close) and this
  // state's, each of which waits for one under way.
  struct Watches {
    std::shared_mutex mutex;
    bool ended = false;
    bool closing_hooked = false;  // the application's end sets `ended` too
  };
  std::shared_ptr<Watches> watches_ = std::make_shared<Watches>();
  /// Has the application's end set `ended` too.
  void hook_close(App& app);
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

/// Why no recognizer was made: the error text, and whether the speech process was lost (killed
/// from outside, or hung) rather than the model refused, which a new process may get past.
struct LoadFailure {
  std::string error;
  bool process_lost = false;
};

/// Creates a recognizer for the four model files of the state's model directory in a speech
/// process. A process that refuses the files or ends by itself reads as the library's refusal.
std::expected<RecognizerHandle, LoadFailure> create_recognizer(AppState& state);

/// The whole `load_model` command, a task that awaits the recognizer's creation on the blocking
/// pool: replaces the recognizer or says why not.
boost::asio::awaitable<std::expected<void, std::string>> load_model(App& app);

/// The wait before the `ends_in_a_row`-th restart of a row (1 for the first): none for the first,
/// then `backoff`, doubling each time, at most `limit`.
std::chrono::milliseconds restart_backoff_delay(int ends_in_a_row, std::chrono::milliseconds backoff,
                                                std::chrono::milliseconds limit);

}  // namespace mirelo::engine
