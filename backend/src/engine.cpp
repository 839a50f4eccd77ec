#include "engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <unicode/utf8.h>

#include "app.h"
#include "commands.h"
#include "logging.h"
#include "model.h"
#include "sherpa.h"

namespace mirelo::engine {

RecognizerHandle AppState::current_recognizer() {
  std::lock_guard lock(recognizer_mutex);
  return recognizer;
}

void AppState::prepare_speech_process() {
  std::lock_guard lock(spare_mutex_);
  if (spare_ && spare_->running()) return;
  auto started = SpeechProcess::start(speech_program, recognizer_threads(sysconf(_SC_NPROCESSORS_ONLN)));
  spare_ = started ? std::move(*started) : nullptr;
  // A waiting process that is killed is reaped at once, not left as a zombie until a load.
  if (spare_) spare_->watch([](const std::string&) {});
}

std::unique_ptr<SpeechProcess> AppState::take_spare() {
  std::lock_guard lock(spare_mutex_);
  if (spare_ && spare_->running()) return std::move(spare_);
  spare_.reset();
  return nullptr;
}

bool AppState::wait_spare_warmed(std::chrono::milliseconds limit) {
  std::lock_guard lock(spare_mutex_);
  return spare_ && spare_->wait_warmed(limit);
}

namespace {

// Step 1 of a load: the four files are there (any kind of entry will do).
std::expected<void, std::string> check_model_files(const AppState& state) {
  for (auto name : MODEL_FINAL_FILES) {
    const auto path = state.model_dir / name;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::unexpected("missing model file: " + path_text(path));
  }
  return {};
}

constexpr std::string_view LOAD_IN_PROGRESS = "model load already in progress";

// Steps 1 and 2 of a load: with the files there and no other load under way, the engine reads as
// loading, which is announced.
std::expected<void, std::string> begin_load(App& app, AppState& state) {
  if (auto present = check_model_files(state); !present) return present;
  bool expected = false;
  if (!state.loading.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
    return std::unexpected(std::string(LOAD_IN_PROGRESS));
  {
    std::lock_guard lock(state.load_error_mutex);
    state.load_error.reset();
  }
  emit_engine_status(app, engine_status_snapshot(state));
  return {};
}

void schedule_restore(App& app, AppState& state);
void schedule_restore_now(App& app, AppState& state);

// The end of a load once its recognizer is made or not: the new recognizer replaces the old one,
// or the error is recorded while the old one keeps serving; the engine's state is announced. A
// load that lost its process and left no recognizer is one more end of the process, and while
// the model is being brought back any load that fails is one more failed try: either way the
// model is loaded again after the growing wait.
void finish_load(App& app, AppState& state, std::expected<RecognizerHandle, LoadFailure>& created) {
  state.loading.store(false, std::memory_order_release);
  // The next load finds a process with its libraries loaded.
  app.spawn_blocking([shared = app.try_state<AppState>()] {
    if (shared) shared->prepare_speech_process();
  });

  if (created) {
    const RecognizerHandle installed = *created;
    RecognizerHandle previous;
    {
      std::lock_guard lock(state.recognizer_mutex);
      previous = std::exchange(state.recognizer, std::move(*created));
    }
    // Before the watch, which may report the new recognizer lost at once.
    state.load_held();
    // Watched once in place, so that an end at any time after the load is seen.
    state.watch_recognizer(app, installed);
    // Freed outside the lock and off this worker: ending a process that holds a large model
    // takes the system a moment. The last decode still using it frees it otherwise.
    if (previous) app.spawn_blocking([previous = std::move(previous)]() mutable { previous.reset(); });
    remove_encoder_parts(state.model_dir);
  } else {
    logging::error(LOG_TARGET, "[engine] model load failed: {}", logging::quote(created.error().error));
    std::lock_guard lock(state.load_error_mutex);
    state.load_error = created.error().error;
  }
  emit_engine_status(app, engine_status_snapshot(state));
  if (created || state.current_recognizer()) return;
  if (created.error().process_lost) state.begin_restoring();
  if (state.restoring()) schedule_restore(app, state);
}

// The recognizer's process ended by itself, and the model is loaded again as `load_model` would
// load it, with the same two announcements; nothing is done when a recognizer is in place again
// by then, which the user's own load put there. A load under way (the user's) decides by itself
// whether to try again. A model whose files are missing now is looked for again after the
// growing wait, with the engine's state unchanged, as a load that finds no files leaves it. Runs
// on the blocking pool.
void restore_recognizer(App& app, AppState& state) {
  state.restore_begun();
  if (state.current_recognizer()) return;
  if (auto begun = begin_load(app, state); !begun) {
    if (begun.error() != LOAD_IN_PROGRESS) {
      logging::warn(LOG_TARGET, "[engine] model not loaded again: {}", logging::quote(begun.error()));
      schedule_restore(app, state);
    }
    return;
  }
  std::expected<RecognizerHandle, LoadFailure> created;
  try {
    created = create_recognizer(state);
  } catch (const std::exception& e) {
    created = std::unexpected(LoadFailure{std::string("model load task failed: ") + e.what()});
  }
  finish_load(app, state, created);
}

// The process of the current recognizer ended by itself: there is no recognizer any more. The
// engine reads as failed, with how the process ended as the error, until the same model is loaded
// again on its own; a load under way decides by itself instead.
void lose_recognizer(App& app, AppState& state, const Recognizer* lost_one, const std::string& how) {
  RecognizerHandle lost;  // released after the locks, perhaps as the last owner
  {
    std::lock_guard lock(state.recognizer_mutex);
    if (state.recognizer.get() != lost_one) return;  // replaced meanwhile
    lost = std::exchange(state.recognizer, nullptr);
  }
  logging::error(LOG_TARGET, "[engine] recognizer lost: {}", logging::quote(how));
  state.begin_restoring();
  bool restore = false;
  {
    std::lock_guard lock(state.load_error_mutex);
    if (!state.loading.load(std::memory_order_acquire)) {
      state.load_error = how;
      restore = true;
    }
  }
  emit_engine_status(app, engine_status_snapshot(state));
  // Under the watch's lock, which holds off the application's end.
  if (restore) schedule_restore_now(app, state);
}

// Loads the model again after the wait that the ends of its process and failed tries in a row
// call for, unless a try is scheduled already. For a caller that holds off the application's end
// (a watch's report), or knows it has not begun.
void schedule_restore_now(App& app, AppState& state) {
  auto shared = app.try_state<AppState>();
  if (shared.get() != &state) return;
  const auto delay = state.claim_restore();
  if (!delay) return;
  if (delay->count() == 0) {
    logging::info(LOG_TARGET, "[engine] loading the model again");
    app.spawn_blocking([app = &app, shared] { restore_recognizer(*app, *shared); });
  } else {
    logging::info(LOG_TARGET, "[engine] loading the model again in {:g} s", delay->count() / 1000.0);
    app.spawn_after(*delay, [app = &app, shared] {
      app->spawn_blocking([app, shared] { restore_recognizer(*app, *shared); });
    });
  }
}

// As schedule_restore_now, but nothing is scheduled once the application has begun to end: its
// end would wait for the timer, and the try would load into a torn-down application.
void schedule_restore(App& app, AppState& state) {
  state.unless_ended(app, [&] { schedule_restore_now(app, state); });
}

}  // namespace

std::chrono::milliseconds restart_backoff_delay(int ends_in_a_row, std::chrono::milliseconds backoff,
                                                std::chrono::milliseconds limit) {
  if (ends_in_a_row <= 1) return std::chrono::milliseconds(0);
  auto delay = backoff;
  for (int i = 2; i < ends_in_a_row && delay < limit; ++i) delay *= 2;
  return std::min(delay, limit);
}

void AppState::begin_restoring() {
  std::lock_guard lock(restart_mutex_);
  restoring_ = true;
}

void AppState::load_held() {
  std::lock_guard lock(restart_mutex_);
  restoring_ = false;
  // A user's load that replaces a recognizer in place does not restart its time.
  if (!held_since_) held_since_ = std::chrono::steady_clock::now();
}

bool AppState::restoring() {
  std::lock_guard lock(restart_mutex_);
  return restoring_;
}

std::optional<std::chrono::milliseconds> AppState::claim_restore() {
  std::lock_guard lock(restart_mutex_);
  if (std::exchange(restore_scheduled_, true)) return std::nullopt;
  return restart_delay();
}

void AppState::restore_begun() {
  std::lock_guard lock(restart_mutex_);
  restore_scheduled_ = false;
}

std::chrono::milliseconds AppState::restart_delay() {
  // Only a recognizer that stayed in place for a while ends the row. Counted from when it was
  // put in place, not from when its load was asked for: a load that takes long, or hangs until
  // its limit, is no sign that the model came back. Each end or failed try in the row waits
  // longer.
  const bool settled = held_since_ && std::chrono::steady_clock::now() - *held_since_ >= restart_settled;
  held_since_.reset();
  ends_in_a_row_ = settled ? 1 : ends_in_a_row_ + 1;
  return restart_backoff_delay(ends_in_a_row_, restart_backoff, restart_backoff_limit);
}

AppState::~AppState() {
  std::unique_lock lock(watches_->mutex);
  watches_->ended = true;
}

void AppState::hook_close(App& app) {
  bool first = false;
  {
    std::unique_lock lock(watches_->mutex);
    first = !std::exchange(watches_->closing_hooked, true);
  }
  if (first)
    app.on_close([watches = watches_] {
      std::unique_lock lock(watches->mutex);
      watches->ended = true;
    });
}

void AppState::watch_recognizer(App& app, const RecognizerHandle& installed) {
  // The application's end stops the reports before its pools stop: the recognizer's process
  // dies with the pool thread that started it, and its end is no loss to recover from then.
  hook_close(app);
  // The watch keeps neither this state nor the recognizer alive.
  installed->watch([watches = watches_, app = &app, state = this, lost_one = installed.get()](const std::string& how) {
    std::shared_lock lock(watches->mutex);
    if (!watches->ended) lose_recognizer(*app, *state, lost_one, how);
  });
}

bool AppState::unless_ended(App& app, const std::function<void()>& fn) {
  hook_close(app);
  std::shared_lock lock(watches_->mutex);
  if (watches_->ended) return false;
  fn();
  return true;
}

EngineStatus engine_status_snapshot(AppState& state) {
  EngineStatus status;
  {
    std::lock_guard lock(state.recognizer_mutex);
    status.running = state.recognizer != nullptr;
  }
  status.loading = state.loading.load(std::memory_order_acquire);
  {
    std::lock_guard lock(state.load_error_mutex);
    status.load_error = state.load_error;
  }
  return status;
}

nlohmann::ordered_json engine_status_json(const EngineStatus& status) {
  nlohmann::ordered_json out;
  out["available"] = status.available;
  out["running"] = status.running;
  out["loading"] = status.loading;
  out["loadError"] = status.load_error ? nlohmann::ordered_json(*status.load_error) : nlohmann::ordered_json(nullptr);
  return out;
}

void emit_engine_status(App& app, const EngineStatus& status) {
  app.emit(ENGINE_STATUS_EVENT, (engine_status_json(status)));
}

std::int32_t recognizer_threads(long online_processors) {
  if (online_processors <= 0) return 2;
  return static_cast<std::int32_t>(std::min(online_processors, 4L));
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto n = static_cast<std::int32_t>(bytes.size());
  std::int32_t i = 0;
  while (i < n) {
    const auto start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0)
      out += "\uFFFD";
    else
      out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::expected<RecognizerHandle, LoadFailure> create_recognizer(AppState& state) {
  const auto& dir = state.model_dir;
  const RecognizerSetup setup{path_text(dir / "encoder.int8.onnx"), path_text(dir / "decoder.int8.onnx"),
                              path_text(dir / "joiner.int8.onnx"),  path_text(dir / "tokens.txt"),
                              RECOGNIZER_SAMPLE_RATE,               RECOGNIZER_FEATURE_DIM,
                              recognizer_threads(sysconf(_SC_NPROCESSORS_ONLN))};
  std::string detail;
  std::unique_ptr<SpeechProcess> process = state.take_spare();
  auto created = SpeechProcess::Created::Unanswered;
  if (process) {
    // A waiting process that is stopped or stuck would hold the load for its whole limit.
    created = process->create_recognizer(setup, state.spare_answer_limit, state.load_limit, detail);
    if (created == SpeechProcess::Created::Unanswered)
      logging::warn(LOG_TARGET, "[engine] the waiting speech process did not take the load within {:g} s; a new one takes it",
                    state.spare_answer_limit.count() / 1000.0);
  }
  if (created == SpeechProcess::Created::Unanswered) {
    auto started = SpeechProcess::start(state.speech_program, recognizer_threads(sysconf(_SC_NPROCESSORS_ONLN)));
    if (!started) return std::unexpected(LoadFailure{"model load task failed: " + started.error()});
    process = std::move(*started);
    created = process->create_recognizer(setup, std::nullopt, state.load_limit, detail);
  }
  switch (created) {
    case SpeechProcess::Created::Yes:
      return std::make_shared<const Recognizer>(std::move(process), state.decode_deadline);
    case SpeechProcess::Created::Lost:
    case SpeechProcess::Created::Unanswered:
      return std::unexpected(LoadFailure{"model load task failed: " + detail, true});
    case SpeechProcess::Created::LibraryMismatch:
      logging::error(LOG_TARGET, "[engine] sherpa-onnx {} found, {} expected", logging::quote(detail), sherpa::PINNED_VERSION);
      break;
    case SpeechProcess::Created::Refused:
      break;
  }
  return std::unexpected(LoadFailure{std::string(CREATE_FAILED)});
}

boost::asio::awaitable<std::expected<void, std::string>> load_model(App& app) {
  auto& state = app.state<AppState>();
  if (auto begun = begin_load(app, state); !begun) co_return std::unexpected(begun.error());

  std::expected<RecognizerHandle, LoadFailure> created;
  try {
    created = co_await app.blocking([&state] { return create_recognizer(state); });
  } catch (const std::exception& e) {
    created = std::unexpected(LoadFailure{std::string("model load task failed: ") + e.what()});
  } catch (...) {
    created = std::unexpected(LoadFailure{"model load task failed: unknown error"});
  }
  finish_load(app, state, created);
  if (!created) co_return std::unexpected(created.error().error);
  co_return std::expected<void, std::string>();
}

}  // namespace mirelo::engine

namespace mirelo {

boost::asio::awaitable<Answer> cmd::load_model(App& app, Args) {
  auto loaded = co_await engine::load_model(app);
  if (!loaded) co_return Rejection{loaded.error()};
  co_return nlohmann::json(nullptr);
}

Answer cmd::engine_status(App& app, const Args&) {
  return (engine::engine_status_json(engine::engine_status_snapshot(app.state<engine::AppState>())));
}

}  // namespace mirelo
