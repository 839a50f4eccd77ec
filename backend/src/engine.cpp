#include "engine.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include <unicode/utf8.h>

#include "app.h"
#include "commands.h"
#include "logging.h"
#include "model.h"
#include "sherpa.h"

namespace mirelo::engine {
namespace {

// A child that has not finished loading by then is taken as hung (a deadlock inherited from a
// lock another thread held at fork time) rather than as a slow disk.
constexpr auto CHILD_CHECK_TIMEOUT = std::chrono::minutes(5);

struct ModelPaths {
  std::string encoder, decoder, joiner, tokens;
};

ModelPaths model_paths(const std::filesystem::path& dir) {
  return {path_text(dir / "encoder.int8.onnx"), path_text(dir / "decoder.int8.onnx"), path_text(dir / "joiner.int8.onnx"),
          path_text(dir / "tokens.txt")};
}

const SherpaOnnxOfflineRecognizer* create_in_this_process(const ModelPaths& paths, std::int32_t threads) {
  sherpa::SherpaConfigBuffer buffer;
  auto& config = buffer.config();
  config.feat_config.sample_rate = RECOGNIZER_SAMPLE_RATE;
  config.feat_config.feature_dim = RECOGNIZER_FEATURE_DIM;
  config.model_config.transducer.encoder = paths.encoder.c_str();
  config.model_config.transducer.decoder = paths.decoder.c_str();
  config.model_config.transducer.joiner = paths.joiner.c_str();
  config.model_config.tokens = paths.tokens.c_str();
  config.model_config.num_threads = threads;
  config.model_config.debug = 0;
  config.model_config.provider = "cpu";
  return SherpaOnnxCreateOfflineRecognizer(&config);
}

// Whether the library accepts the files, asked in a child so that a library that ends the
// process (it calls exit() on some malformed models) ends only the child.
bool child_accepts(const ModelPaths& paths, std::int32_t threads) {
  const pid_t pid = fork();
  if (pid < 0) {
    logging::error(LOG_TARGET, "[engine] model check: fork failed: {}", std::strerror(errno));
    return false;
  }
  if (pid == 0) {
    const auto* recognizer = create_in_this_process(paths, threads);
    // No destructors, no atexit handlers: they belong to the parent.
    _exit(recognizer ? 0 : 1);
  }
  const auto deadline = std::chrono::steady_clock::now() + CHILD_CHECK_TIMEOUT;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      logging::error(LOG_TARGET, "[engine] model check did not finish in time");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (WIFEXITED(status))
    logging::warn(LOG_TARGET, "[engine] model check exited with status {}", WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    logging::warn(LOG_TARGET, "[engine] model check ended by signal {}", WTERMSIG(status));
  return false;
}

bool library_is_pinned() {
  const char* version = SherpaOnnxGetVersionStr();
  if (version && std::string_view(version) == sherpa::PINNED_VERSION) return true;
  logging::error(LOG_TARGET, "[engine] sherpa-onnx {} found, {} expected", version ? version : "(none)",
                 sherpa::PINNED_VERSION);
  return false;
}

}  // namespace

Recognizer::~Recognizer() {
  if (raw_) SherpaOnnxDestroyOfflineRecognizer(raw_);
}

RecognizerHandle AppState::current_recognizer() {
  std::lock_guard lock(recognizer_mutex);
  return recognizer;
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

std::expected<RecognizerHandle, std::string> create_recognizer(const std::filesystem::path& model_dir) {
  if (!library_is_pinned()) return std::unexpected(std::string(CREATE_FAILED));
  const auto paths = model_paths(model_dir);
  const auto threads = recognizer_threads(sysconf(_SC_NPROCESSORS_ONLN));
  if (!child_accepts(paths, threads)) return std::unexpected(std::string(CREATE_FAILED));
  const auto* raw = create_in_this_process(paths, threads);
  if (!raw) return std::unexpected(std::string(CREATE_FAILED));
  return std::make_shared<const Recognizer>(raw);
}

std::expected<void, std::string> load_model(App& app) {
  auto& state = app.state<AppState>();
  for (auto name : MODEL_FINAL_FILES) {
    const auto path = state.model_dir / name;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::unexpected("missing model file: " + path_text(path));
  }
  bool expected = false;
  if (!state.loading.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
    return std::unexpected("model load already in progress");
  {
    std::lock_guard lock(state.load_error_mutex);
    state.load_error.reset();
  }
  emit_engine_status(app, engine_status_snapshot(state));

  std::expected<RecognizerHandle, std::string> created;
  try {
    created = app.spawn_blocking([dir = state.model_dir] { return create_recognizer(dir); }).get();
  } catch (const std::exception& e) {
    created = std::unexpected(std::string("model load task failed: ") + e.what());
  } catch (...) {
    created = std::unexpected(std::string("model load task failed: unknown error"));
  }
  state.loading.store(false, std::memory_order_release);

  if (created) {
    RecognizerHandle previous;  // freed outside the lock (or later, by the last decode using it)
    {
      std::lock_guard lock(state.recognizer_mutex);
      previous = std::exchange(state.recognizer, std::move(*created));
    }
    previous.reset();
    remove_encoder_parts(state.model_dir);
  } else {
    logging::error(LOG_TARGET, "[engine] model load failed: {}", created.error());
    std::lock_guard lock(state.load_error_mutex);
    state.load_error = created.error();
  }
  emit_engine_status(app, engine_status_snapshot(state));
  if (!created) return std::unexpected(created.error());
  return {};
}

}  // namespace mirelo::engine

namespace mirelo {

Answer cmd::load_model(App& app, const Args&) {
  auto loaded = engine::load_model(app);
  if (!loaded) return Rejection{loaded.error()};
  return nlohmann::json(nullptr);
}

Answer cmd::engine_status(App& app, const Args&) {
  return (engine::engine_status_json(engine::engine_status_snapshot(app.state<engine::AppState>())));
}

}  // namespace mirelo
