// How long a dictation's paste and transcription take to answer, through the dispatcher with the
// program's own pool sizes, alone and while update checks hang on a network that takes requests
// and never answers (more of them than the runtime has workers and blocking threads). Each
// repetition starts from a fresh application; the time is the call's answer time.
//   build/bench/slow_network_bench --benchmark_repetitions=3
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "app.h"
#include "commands.h"
#include "config.h"
#include "engine.h"
#include "model.h"
#include "platform/fake/fake_pasteboard.h"
#include "speech_fixture.h"
#include "stub_server.h"
#include "updater.h"

namespace {

using namespace mirelo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// More than the program's 4 workers and 8 blocking threads together.
constexpr int HANGING_CHECKS = 13;

struct Dictation {
  Dictation() {
    ::setenv("HTTPS_PROXY", network.address().c_str(), 1);
    ::unsetenv("ALL_PROXY");
    ::unsetenv("NO_PROXY");
    ::unsetenv("no_proxy");
    app->manage(std::make_shared<ConfigStore>(dir.path() / "config.json"));
    auto engine = std::make_shared<engine::AppState>(dir.path() / "model");
    engine->speech_program = MIRELO_SPEECH_PROGRAM;
    app->manage(engine);
    app->manage(std::make_shared<DownloadController>());
    app->manage(std::make_shared<PendingUpdate>());
    credentials.put(KEYCHAIN_SERVICE, EULA_ITEM,
                    fmt::format(R"({{"hash":"{}","accepted_at_unix":0,"app_version":"2.4.0"}})", current_eula_hash()));
    testing_support::install_tiny_model(dir.path() / "model");
  }
  ~Dictation() {
    network.close();
    app->join_pools();
  }

  /// Dispatches the call and waits for its answer; the seconds it took.
  double answer_time(std::string name, CallBody body, bool* ok) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    const auto start = Clock::now();
    dispatch_command(*app, Call{std::move(name), std::move(body), [promise](Answer a) { promise->set_value(std::move(a)); }});
    const Answer value = answer.get();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    *ok = !std::holds_alternative<Rejection>(value);
    return seconds;
  }

  /// Starts `count` update checks and waits a moment for them to reach the network.
  int hang_checks(int count) {
    for (int i = 0; i < count; ++i)
      dispatch_command(*app, Call{"check_for_updates", nlohmann::json{{"manual", true}}, [](Answer) {}});
    network.wait_for_requests(static_cast<std::size_t>(count), 2s);
    return static_cast<int>(network.requests());
  }

  testing_support::TempDir dir{"slow-network-bench"};
  testing_support::SilentServer network;
  fake::FakeShell shell;
  fake::FakeCredentialStore credentials;
  fake::FakeAccessibility accessibility;
  fake::FakePasteboard pasteboard;
  fake::FakeKeySynth keys;
  std::unique_ptr<App> app = std::make_unique<App>(platform::Platform{.shell = &shell,
                                                                      .credentials = &credentials,
                                                                      .pasteboard = &pasteboard,
                                                                      .keys = &keys,
                                                                      .accessibility = &accessibility});
};

void BM_PasteAnswer(benchmark::State& state) {
  for (auto _ : state) {
    Dictation dictation;
    state.counters["reached_network"] = dictation.hang_checks(static_cast<int>(state.range(0)));
    bool ok = false;
    state.SetIterationTime(dictation.answer_time("paste_text", nlohmann::json{{"text", "hello world "}}, &ok));
    if (!ok) state.SkipWithError("paste failed");
  }
}
BENCHMARK(BM_PasteAnswer)->ArgName("hanging_checks")->Arg(0)->Arg(HANGING_CHECKS)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_TranscribeAnswer(benchmark::State& state) {
  const CallBody speech(testing_support::pcm_bytes(testing_support::tone(3.0)));
  for (auto _ : state) {
    Dictation dictation;
    bool ok = false;
    dictation.answer_time("load_model", nlohmann::json::object(), &ok);
    if (!ok) return state.SkipWithError("model load failed");
    state.counters["reached_network"] = dictation.hang_checks(static_cast<int>(state.range(0)));
    state.SetIterationTime(dictation.answer_time("transcribe_pcm", speech, &ok));
    if (!ok) state.SkipWithError("transcription failed");
  }
}
BENCHMARK(BM_TranscribeAnswer)->ArgName("hanging_checks")->Arg(0)->Arg(HANGING_CHECKS)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
