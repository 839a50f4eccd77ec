#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <sstream>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "engine.h"
#include "speech_fixture.h"
#include "transcribe.h"

namespace mirelo {
namespace {

using testing_support::SpeechApp;
using testing_support::TempDir;

nlohmann::ordered_json status(bool running, bool loading, std::optional<std::string> error = std::nullopt) {
  return {{"available", true}, {"running", running}, {"loading", loading},
          {"loadError", error ? nlohmann::json(*error) : nlohmann::json(nullptr)}};
}

std::vector<nlohmann::json> status_events(const fake::FakeShell& shell) {
  std::vector<nlohmann::json> out;
  for (const auto& event : shell.events()) {
    EXPECT_EQ(event.name, "engine-status-changed");
    out.push_back(event.payload);
  }
  return out;
}

class EngineTest : public ::testing::Test {
 protected:
  TempDir dir{"engine"};
  testing_support::LogCapture log{dir.path()};
  std::filesystem::path model = dir.path() / "model";
  SpeechApp speech{model};
};

TEST_F(EngineTest, LoadSendsTwoEventsInstallsTheRecognizerAndRemovesEncoderParts) {
  testing_support::install_tiny_model(model);
  for (const char* part : {"encoder.int8.onnx.part1", "encoder.int8.onnx.part2", "encoder.int8.onnx.part3"})
    testing_support::write_file(model / part, "x");

  EXPECT_EQ(engine::engine_status_snapshot(*speech.engine), (engine::EngineStatus{true, false, false, std::nullopt}));
  ASSERT_EQ(testing_support::run_task(speech.app, cmd::load_model(speech.app, cmd::Args({}, nullptr))), Answer(nlohmann::json(nullptr)));
  EXPECT_EQ(status_events(speech.shell), (std::vector<nlohmann::json>{status(false, true), status(true, false)}));
  EXPECT_NE(speech.engine->current_recognizer(), nullptr);
  for (const char* part : {"encoder.int8.onnx.part1", "encoder.int8.onnx.part2", "encoder.int8.onnx.part3"})
    EXPECT_FALSE(std::filesystem::exists(model / part)) << part;

  // Every call loads anew and replaces the recognizer; the old one lives on while referenced.
  auto before = speech.engine->current_recognizer();
  speech.shell.clear_events();
  ASSERT_EQ(testing_support::run_task(speech.app, cmd::load_model(speech.app, cmd::Args({}, nullptr))), Answer(nlohmann::json(nullptr)));
  EXPECT_EQ(status_events(speech.shell), (std::vector<nlohmann::json>{status(true, true), status(true, false)}));
  EXPECT_NE(speech.engine->current_recognizer(), before);
  auto text = decode_utterance(before, testing_support::sample_list(testing_support::tone(1.0)));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "hello world");
}

TEST_F(EngineTest, MissingFilesAreNamedInOrderWithoutEvents) {
  struct Case {
    std::vector<std::string> present;
    std::string missing;
  };
  const std::vector<Case> cases = {
      {{}, "encoder.int8.onnx"},
      {{"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx"}, "tokens.txt"},
      {{"encoder.int8.onnx", "tokens.txt"}, "decoder.int8.onnx"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(model);
    std::filesystem::create_directories(model);
    for (const auto& name : c.present) std::filesystem::copy_file(testing_support::tiny_model_dir() / name, model / name);
    auto answer = testing_support::run_task(speech.app, cmd::load_model(speech.app, cmd::Args({}, nullptr)));
    EXPECT_EQ(answer, Answer(Rejection{"missing model file: " + (model / c.missing).string()})) << c.missing;
  }
  EXPECT_TRUE(speech.shell.events().empty());
  EXPECT_TRUE(log.lines("[engine]").empty());
  EXPECT_EQ(engine::engine_status_snapshot(*speech.engine), (engine::EngineStatus{true, false, false, std::nullopt}));
}

TEST_F(EngineTest, SecondLoadWhileOneRunsIsRefusedAtOnce) {
  testing_support::install_tiny_model(model);
  speech.engine->loading = true;  // a load is between its busy check and the end of creation
  EXPECT_EQ(testing_support::run_task(speech.app, cmd::load_model(speech.app, cmd::Args({}, nullptr))), Answer(Rejection{"model load already in progress"}));
  EXPECT_TRUE(speech.shell.events().empty());
  EXPECT_TRUE(speech.engine->loading);
}

TEST_F(EngineTest, RejectedModelsAreRecordedAndTheProcessSurvives) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const std::vector<Case> cases = {
      // The presence test passes for any kind of entry; the library then refuses the path.
      {"directory as encoder", [&] {
         std::filesystem::remove(model / "encoder.int8.onnx");
         std::filesystem::create_directory(model / "encoder.int8.onnx");
       }},
      // The library calls exit() for these; only the checking child may die of it.
      {"tokens without <blk>", [&] { testing_support::write_file(model / "tokens.txt", "\u2581hello 0\n\u2581world 1\nx 2\n"); }},
      {"tokens of another size", [&] { testing_support::write_file(model / "tokens.txt", "\u2581hello 0\n<blk> 1\n"); }},
      {"not a model", [&] { testing_support::write_file(model / "joiner.int8.onnx", "garbage"); }},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(model);
    testing_support::install_tiny_model(model);
    c.spoil();
    speech.shell.clear_events();
    auto answer = testing_support::run_task(speech.app, cmd::load_model(speech.app, cmd::Args({}, nullptr)));
    EXPECT_EQ(answer, Answer(Rejection{"OfflineRecognizer::create returned None"})) << c.name;
    EXPECT_EQ(status_events(speech.shell),
              (std::vector<nlohmann::json>{status(false, true), status(false, false, "OfflineRecognizer::create returned None")}))
        << c.name;
    const auto logged = log.lines("model load failed");
    EXPECT_EQ(logged.back(), "ERROR [engine] model load failed: OfflineRecognizer::create returned None") << c.name;
  }
  // The failure line is all that is logged: no word of how the library's process ended.
  EXPECT_EQ(log.lines("[engine]"),
            std::vector<std::string>(cases.size(), "ERROR [engine] model load failed: OfflineRecognizer::create returned None"));
}

// Whether the process still runs (a zombie, ended but not yet reaped by its new parent, does not).
bool process_runs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto end_of_name = stat.rfind(") ");
  return end_of_name != std::string::npos && stat[end_of_name + 2] != 'Z';
}

using testing_support::eventually;

// The speech processes this test program started, each with its state letter ('Z': ended, not
// yet reaped; 'T': stopped).
std::vector<std::pair<pid_t, char>> speech_children() {
  std::vector<std::pair<pid_t, char>> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    if (pid <= 0) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('('), close = stat.rfind(") ");
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && stat.substr(open + 1, close - open - 1) == engine::SPEECH_PROGRAM_NAME) out.emplace_back(pid, state);
  }
  return out;
}

// A load whose process never answers is given up at its limit. The process was lost, not the
// model refused: the model is loaded again on its own, in a new process, and decodes. (That the
// hung process itself is ended is shown where its id is known, on the speech process.)
TEST_F(EngineTest, AHungLoadIsGivenUpAndItsProcessEnded) {
  testing_support::install_tiny_model(model);
  speech.accept_eula();
  // The first speech process never answers; every later one is the real program.
  const auto program = dir.path() / "hung-once-speech";
  testing_support::write_file(program, "#!/bin/sh\nmkdir '" + (dir.path() / "hung").string() +
                                           "' 2>/dev/null && exec sleep 600\nexec '" +
                                           engine::default_speech_program().string() + "' \"$@\"\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  speech.engine->speech_program = program;
  speech.engine->load_limit = std::chrono::seconds(2);

  const std::string hung = "model load task failed: the speech process gave the load no answer within 2 s and was ended";
  EXPECT_EQ(testing_support::run_task(speech.app, cmd::load_model(speech.app, cmd::Args({}, nullptr))), Answer(Rejection{hung}));
  ASSERT_TRUE(eventually([&] {
    const auto events = speech.shell.events();
    return !events.empty() && events.back().payload == status(true, false);
  })) << "the model was not loaded again";
  const auto events = status_events(speech.shell);
  EXPECT_EQ(std::vector<nlohmann::json>(events.begin(), events.begin() + 2), (std::vector<nlohmann::json>{status(false, true), status(false, false, hung)}));
  const auto logged = log.lines("[engine]");
  ASSERT_GE(logged.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(logged.begin(), logged.begin() + 2),
            (std::vector<std::string>{"ERROR [engine] model load failed: " + hung, "INFO [engine] loading the model again"}));
  // On a busy machine the real program may need more than the short limit for a load of its own:
  // that load is given up and tried again in the same way.
  for (std::size_t i = 2; i < logged.size(); ++i)
    EXPECT_TRUE(logged[i] == "ERROR [engine] model load failed: " + hung || logged[i].starts_with("INFO [engine] loading the model again in "))
        << logged[i];
  const CallBody body(testing_support::pcm_bytes(testing_support::tone(1.0)));
  auto result = testing_support::run_task(speech.app, transcribe_pcm_command(speech.app, testing_support::bytes_args(body)));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, "hello world ");
}

TEST_F(EngineTest, AMissingSpeechProgramFailsTheLoadTask) {
  testing_support::install_tiny_model(model);
  speech.engine->speech_program = dir.path() / "no-such-program";
  auto answer = testing_support::run_task(speech.app, cmd::load_model(speech.app, cmd::Args({}, nullptr)));
  ASSERT_TRUE(std::holds_alternative<Rejection>(answer));
  EXPECT_TRUE(std::get<Rejection>(answer).text.starts_with("model load task failed: ")) << std::get<Rejection>(answer).text;
  EXPECT_EQ(engine::engine_status_snapshot(*speech.engine).load_error, std::get<Rejection>(answer).text);
}

// A forked child would inherit the standard error stream's lock held by another thread, and the
// library, which reports a bad model there, would wait for it forever.
TEST_F(EngineTest, ALoadIsNotHeldUpByLocksOtherThreadsHold) {
  testing_support::install_tiny_model(model);
  testing_support::write_file(model / "joiner.int8.onnx", "garbage");
  std::promise<void> locked, release;
  std::thread holder([&] {
    flockfile(stderr);
    locked.set_value();
    release.get_future().wait();
    funlockfile(stderr);
  });
  locked.get_future().wait();
  // Loaded on a thread of its own, so that a load that hangs fails the test instead of ending it.
  auto outcome = std::make_shared<std::promise<Answer>>();
  auto answer = outcome->get_future();
  std::thread([outcome, app = &speech.app] { outcome->set_value(testing_support::run_task(*app, cmd::load_model(*app, cmd::Args({}, nullptr)))); }).detach();
  const bool finished = answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release.set_value();
  holder.join();
  ASSERT_TRUE(finished) << "the load hung";
  EXPECT_EQ(answer.get(), Answer(Rejection{"OfflineRecognizer::create returned None"}));
}

TEST_F(EngineTest, TheRecognizersProcessEndsWithTheProgram) {
  testing_support::install_tiny_model(model);
  // The death test's child runs this body again in a fresh process, with directories of its
  // own; it finds the parent's file through the environment.
  if (!std::getenv("MIRELO_TEST_SPEECH_PID_FILE"))
    ::setenv("MIRELO_TEST_SPEECH_PID_FILE", (dir.path() / "speech.pid").c_str(), 1);
  const std::filesystem::path pid_file = std::getenv("MIRELO_TEST_SPEECH_PID_FILE");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The program (here a child of the test) is killed with a recognizer loaded.
  EXPECT_EXIT(
      {
        SpeechApp program(model);
        if (!testing_support::run_task(program.app, engine::load_model(program.app))) std::_Exit(1);
        std::ofstream(pid_file) << program.engine->current_recognizer()->process_id();
        ::raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  ::unsetenv("MIRELO_TEST_SPEECH_PID_FILE");
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return !process_runs(pid); })) << "the speech process " << pid << " outlived its program";
}

// The application's end takes the recognizer's process with the pool thread that started it.
// That end is no loss: nothing is reported or loaded again into an application whose pools have
// stopped (which crashed it), also when the recognizer was put in place while the pools ended.
TEST_F(EngineTest, TheApplicationsEndIsNotTakenForALostRecognizer) {
  testing_support::install_tiny_model(model);
  for (const bool under_way : {false, true}) {
    {
      SpeechApp program(model);
      std::future<Answer> load;
      if (under_way)
        load = program.app.spawn(cmd::load_model(program.app, cmd::Args({}, nullptr)));
      else
        ASSERT_EQ(testing_support::run_task(program.app, cmd::load_model(program.app, cmd::Args({}, nullptr))), Answer(nlohmann::json(nullptr)));

      program.app.join_pools();
      if (under_way) ASSERT_EQ(load.get(), Answer(nlohmann::json(nullptr)));
      const auto recognizer = program.engine->current_recognizer();
      ASSERT_NE(recognizer, nullptr) << "load under way: " << under_way;
      const pid_t pid = recognizer->process_id();
      const auto events = program.shell.events().size();
      // Reaped by the watch, which reports right after.
      ASSERT_TRUE(eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; })) << "the speech process outlived the pools";
      EXPECT_EQ(program.shell.events().size(), events);
      EXPECT_EQ(program.engine->current_recognizer(), recognizer);
    }
    // The recognizer went with the application, and its watch with it: whatever it had to report,
    // it has.
    EXPECT_EQ(log.lines("[engine]"), std::vector<std::string>{}) << "load under way: " << under_way;
  }
}

TEST_F(EngineTest, FailedReloadKeepsTheOldRecognizerServing) {
  testing_support::install_tiny_model(model);
  ASSERT_EQ(testing_support::run_task(speech.app, cmd::load_model(speech.app, cmd::Args({}, nullptr))), Answer(nlohmann::json(nullptr)));
  auto loaded = speech.engine->current_recognizer();
  testing_support::write_file(model / "tokens.txt", "broken 0\n");
  EXPECT_EQ(testing_support::run_task(speech.app, cmd::load_model(speech.app, cmd::Args({}, nullptr))), Answer(Rejection{"OfflineRecognizer::create returned None"}));
  EXPECT_EQ(speech.engine->current_recognizer(), loaded);
  EXPECT_EQ(std::get<nlohmann::ordered_json>(cmd::engine_status(speech.app, cmd::Args({}, nullptr))),
            status(true, false, "OfflineRecognizer::create returned None"));

  // The next good load clears the error.
  testing_support::install_tiny_model(model);
  ASSERT_EQ(testing_support::run_task(speech.app, cmd::load_model(speech.app, cmd::Args({}, nullptr))), Answer(nlohmann::json(nullptr)));
  EXPECT_EQ(engine::engine_status_snapshot(*speech.engine), (engine::EngineStatus{true, true, false, std::nullopt}));
}

// The spare process makes its first recognizer from the model built into it while nothing
// waits; a load then uses that process, whether it comes after the warm-up or during it.
TEST_F(EngineTest, TheSpareProcessWarmsUpAndServesTheNextLoad) {
  testing_support::install_tiny_model(model);
  speech.accept_eula();
  for (const bool wait_for_warm_up : {true, false}) {
    SCOPED_TRACE(wait_for_warm_up ? "after the warm-up" : "during the warm-up");
    speech.engine->prepare_speech_process();
    if (wait_for_warm_up) {
      ASSERT_TRUE(speech.engine->wait_spare_warmed(std::chrono::seconds(60)));
    }
    ASSERT_EQ(testing_support::run_task(speech.app, cmd::load_model(speech.app, cmd::Args({}, nullptr))), Answer(nlohmann::json(nullptr)));
    const CallBody body(testing_support::pcm_bytes(testing_support::tone(1.0)));
    auto result = testing_support::run_task(speech.app, transcribe_pcm_command(speech.app, testing_support::bytes_args(body)));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->text, "hello world ");
  }
}

// The process of the recognizer is killed (as the kernel does when memory runs out) between two
// dictations: the engine reads as failed, loads the same model again on its own, announcing it
// as a load does, and the next dictation is decoded.
TEST_F(EngineTest, ARecognizerWhoseProcessIsKilledIsLoadedAgainOnItsOwn) {
  testing_support::install_tiny_model(model);
  speech.accept_eula();
  const CallBody speech_body(testing_support::pcm_bytes(testing_support::tone(1.0)));
  ASSERT_EQ(testing_support::run_task(speech.app, cmd::load_model(speech.app, cmd::Args({}, nullptr))), Answer(nlohmann::json(nullptr)));
  const pid_t killed = speech.engine->current_recognizer()->process_id();
  speech.shell.clear_events();

  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  const std::string how = "the speech process was ended by signal 9 (Killed)";
  ASSERT_TRUE(eventually([&] { return speech.shell.events().size() >= 3; }));
  EXPECT_EQ(status_events(speech.shell),
            (std::vector<nlohmann::json>{status(false, false, how), status(false, true), status(true, false)}));
  EXPECT_EQ(std::get<nlohmann::ordered_json>(cmd::engine_status(speech.app, cmd::Args({}, nullptr))), status(true, false));
  EXPECT_EQ(log.lines("[engine]"),
            (std::vector<std::string>{"ERROR [engine] recognizer lost: " + how, "INFO [engine] loading the model again"}));
  const auto restored = speech.engine->current_recognizer();
  ASSERT_NE(restored, nullptr);
  EXPECT_NE(restored->process_id(), killed);
  auto result = testing_support::run_task(speech.app, transcribe_pcm_command(speech.app, testing_support::bytes_args(speech_body)));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, "hello world ");
}

// A process that keeps dying is loaded again each time, after a wait that doubles with each end
// that comes soon after the restart before it.
TEST_F(EngineTest, AProcessThatKeepsDyingIsLoadedAgainAfterLongerWaits) {
  testing_support::install_tiny_model(model);
  speech.accept_eula();
  speech.engine->restart_backoff = std::chrono::milliseconds(200);
  const CallBody speech_body(testing_support::pcm_bytes(testing_support::tone(1.0)));
  ASSERT_EQ(testing_support::run_task(speech.app, cmd::load_model(speech.app, cmd::Args({}, nullptr))), Answer(nlohmann::json(nullptr)));
  const std::vector<std::string> waits = {"INFO [engine] loading the model again",
                                          "INFO [engine] loading the model again in 0.2 s",
                                          "INFO [engine] loading the model again in 0.4 s"};
  for (std::size_t round = 0; round < waits.size(); ++round) {
    SCOPED_TRACE(round);
    const pid_t killed = speech.engine->current_recognizer()->process_id();
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] {
      auto now = speech.engine->current_recognizer();
      return now && now->process_id() != killed;
    }));
    auto result = testing_support::run_task(speech.app, transcribe_pcm_command(speech.app, testing_support::bytes_args(speech_body)));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->text, "hello world ");
  }
  EXPECT_EQ(log.lines("loading the model again"), waits);
}

// Every speech process is killed as soon as it shows (as the kernel's out-of-memory killer does
// under memory pressure): the recognizer's, the spare's and those of the loads that follow. A load
// that loses its process is one more end of it and is tried again after the growing wait; once
// the killing stops the model is back and decodes, and every ended process has been reaped.
TEST_F(EngineTest, LoadsWhoseProcessesAreKilledAreTriedAgainUntilOneHolds) {
  testing_support::install_tiny_model(model);
  speech.accept_eula();
  speech.engine->restart_backoff = std::chrono::milliseconds(100);
  speech.engine->restart_backoff_limit = std::chrono::milliseconds(400);
  ASSERT_EQ(testing_support::run_task(speech.app, cmd::load_model(speech.app, cmd::Args({}, nullptr))), Answer(nlohmann::json(nullptr)));

  std::atomic<bool> storming = true;
  std::thread storm([&] {
    while (storming) {
      for (auto [pid, state] : speech_children())
        if (state != 'Z') ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the storm's pace
    }
  });
  // The storm lasts until it has ended a load of the model again.
  const bool load_ended = eventually([&] { return !log.lines("model load failed").empty(); }, std::chrono::seconds(120));
  storming = false;
  storm.join();
  ASSERT_TRUE(load_ended) << "no load of the model again was ended by the storm";
  for (const auto& line : log.lines("model load failed"))
    EXPECT_EQ(line, "ERROR [engine] model load failed: model load task failed: the speech process was ended by signal 9 (Killed)");

  ASSERT_TRUE(eventually([&] { return engine::engine_status_snapshot(*speech.engine).running; }, std::chrono::seconds(60)))
      << "the model was not loaded again after the storm";
  EXPECT_EQ(engine::engine_status_snapshot(*speech.engine), (engine::EngineStatus{true, true, false, std::nullopt}));
  const CallBody body(testing_support::pcm_bytes(testing_support::tone(1.0)));
  auto result = testing_support::run_task(speech.app, transcribe_pcm_command(speech.app, testing_support::bytes_args(body)));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, "hello world ");
  EXPECT_TRUE(eventually([] {
    return std::ranges::none_of(speech_children(), [](auto child) { return child.second == 'Z'; });
  })) << "an ended speech process was left unreaped";
}

// A spare process that is stopped (SIGSTOP) does not take a load it is handed: the load gives it
// a moment, ends it and goes to a new process, instead of waiting out the load's limit.
TEST_F(EngineTest, AStoppedSpareProcessIsReplacedNotWaitedOn) {
  testing_support::install_tiny_model(model);
  speech.accept_eula();
  speech.engine->spare_answer_limit = std::chrono::seconds(1);
  speech.engine->load_limit = std::chrono::seconds(60);
  speech.engine->prepare_speech_process();
  ASSERT_TRUE(speech.engine->wait_spare_warmed(std::chrono::seconds(60)));
  const auto children = speech_children();
  ASSERT_EQ(children.size(), 1u);
  const pid_t stopped = children.front().first;
  ASSERT_EQ(::kill(stopped, SIGSTOP), 0);

  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(testing_support::run_task(speech.app, cmd::load_model(speech.app, cmd::Args({}, nullptr))), Answer(nlohmann::json(nullptr)));
  EXPECT_LT(std::chrono::steady_clock::now() - began, speech.engine->load_limit) << "the load waited for the stopped process";
  EXPECT_NE(speech.engine->current_recognizer()->process_id(), stopped);
  // Ended and reaped.
  EXPECT_TRUE(::kill(stopped, 0) != 0 && errno == ESRCH);
  EXPECT_EQ(log.lines("[engine]"),
            std::vector<std::string>{"WARN [engine] the waiting speech process did not take the load within 1 s; a new one takes it"});
  const CallBody body(testing_support::pcm_bytes(testing_support::tone(1.0)));
  auto result = testing_support::run_task(speech.app, transcribe_pcm_command(speech.app, testing_support::bytes_args(body)));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, "hello world ");
}

// What the tries to load the model again log, in order, with a wait of 0.1 s doubling up to 0.4 s:
// none before the first.
std::vector<std::string> growing_waits(std::size_t tries) {
  std::vector<std::string> out;
  for (const char* wait : {"", " in 0.1 s", " in 0.2 s"}) out.push_back(std::string("INFO [engine] loading the model again") + wait);
  out.resize(tries, "INFO [engine] loading the model again in 0.4 s");
  return out;
}

// After its process is killed the model is loaded again, but that load fails for another reason
// than a lost process: the model folder is gone for a while, or the encoder was overwritten. It
// is tried again after the growing waits until the model is back; meanwhile the engine reads as
// failed with the last load's error, and then the model decodes again.
TEST_F(EngineTest, ALoadAgainThatFailsIsTriedAgainUntilTheModelIsBack) {
  testing_support::install_tiny_model(model);
  const auto away = dir.path() / "model-away";
  const std::string killed = "the speech process was ended by signal 9 (Killed)";
  struct Case {
    const char* name;
    std::function<void()> spoil, mend;
    std::string failed_try;  // what each failed try logs
    bool announced;          // whether a failed try began a load, which the page is told of
  };
  const std::vector<Case> cases = {
      {"model folder gone", [&] { std::filesystem::rename(model, away); }, [&] { std::filesystem::rename(away, model); },
       "WARN [engine] model not loaded again: missing model file: " + (model / "encoder.int8.onnx").string(), false},
      {"encoder overwritten with random bytes",
       [&] {
         std::string noise(1000, '\0');
         std::mt19937 random(7);
         for (auto& byte : noise) byte = static_cast<char>(random());
         testing_support::write_file(model / "encoder.int8.onnx", noise);
       },
       [&] { testing_support::install_tiny_model(model); },
       "ERROR [engine] model load failed: OfflineRecognizer::create returned None", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpeechApp program(model);
    program.accept_eula();
    program.engine->restart_backoff = std::chrono::milliseconds(100);
    program.engine->restart_backoff_limit = std::chrono::milliseconds(400);
    const auto logged_before = log.lines("[engine]").size();
    const auto logged = [&] {
      auto all = log.lines("[engine]");
      return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(logged_before), all.end());
    };
    ASSERT_EQ(testing_support::run_task(program.app, cmd::load_model(program.app, cmd::Args({}, nullptr))), Answer(nlohmann::json(nullptr)));
    program.shell.clear_events();
    c.spoil();
    ASSERT_EQ(::kill(program.engine->current_recognizer()->process_id(), SIGKILL), 0);

    ASSERT_TRUE(eventually([&] { return std::ranges::count(logged(), c.failed_try) >= 4; })) << "the load was not tried again";
    c.mend();
    // The load's second announcement comes right after its recognizer is in place.
    ASSERT_TRUE(eventually([&] {
      const auto events = program.shell.events();
      return !events.empty() && events.back().payload == status(true, false);
    })) << "the model was not loaded again once it was back";

    // Lost; then each try after its wait, failing until one holds.
    const auto lines = logged();
    ASSERT_GE(lines.size(), 10u);
    EXPECT_EQ(lines.front(), "ERROR [engine] recognizer lost: " + killed);
    std::vector<std::string> tries, failures;
    for (std::size_t i = 1; i < lines.size(); ++i) (i % 2 ? tries : failures).push_back(lines[i]);
    EXPECT_EQ(tries, growing_waits(tries.size()));
    EXPECT_EQ(failures, std::vector<std::string>(tries.size() - 1, c.failed_try));
    // A try that finds no model changes nothing; one that is refused is told as any load is.
    std::vector<nlohmann::json> expected = {status(false, false, killed)};
    for (std::size_t i = 0; c.announced && i < failures.size(); ++i) {
      expected.push_back(status(false, true));
      expected.push_back(status(false, false, "OfflineRecognizer::create returned None"));
    }
    expected.push_back(status(false, true));
    expected.push_back(status(true, false));
    EXPECT_EQ(status_events(program.shell), expected);

    const CallBody body(testing_support::pcm_bytes(testing_support::tone(1.0)));
    auto result = testing_support::run_task(program.app, transcribe_pcm_command(program.app, testing_support::bytes_args(body)));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->text, "hello world ");
  }
}

// Every load of the model again hangs until its limit, as on a machine that swaps hard or reads
// from a stuck mount. Each try that fails is one more end in a row, however long the try itself
// took: the waits grow up to their limit instead of loading back to back. Once loads hold again
// the model is back.
TEST_F(EngineTest, LoadsAgainThatKeepHangingWaitLongerEachTime) {
  testing_support::install_tiny_model(model);
  speech.accept_eula();
  const auto hang = dir.path() / "hang";
  const auto program = dir.path() / "hanging-speech";
  testing_support::write_file(program, "#!/bin/sh\n[ -e '" + hang.string() + "' ] && exec sleep 600\nexec '" +
                                           engine::default_speech_program().string() + "' \"$@\"\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  speech.engine->speech_program = program;
  speech.engine->restart_backoff = std::chrono::milliseconds(100);
  speech.engine->restart_backoff_limit = std::chrono::milliseconds(400);
  // Shorter than a try, which lasts the load's whole limit.
  speech.engine->restart_settled = std::chrono::milliseconds(500);
  ASSERT_EQ(testing_support::run_task(speech.app, cmd::load_model(speech.app, cmd::Args({}, nullptr))), Answer(nlohmann::json(nullptr)));
  const pid_t holder = speech.engine->current_recognizer()->process_id();
  // The spare started after the load is a real one: it goes, and every process from now on hangs.
  ASSERT_TRUE(eventually([&] { return speech.engine->wait_spare_warmed(std::chrono::seconds(1)); }));
  speech.engine->load_limit = std::chrono::seconds(1);
  speech.engine->spare_answer_limit = std::chrono::milliseconds(200);
  testing_support::write_file(hang, "");
  speech.engine->take_spare().reset();
  ASSERT_EQ(speech_children().size(), 1u);
  speech.shell.clear_events();
  ASSERT_EQ(::kill(holder, SIGKILL), 0);

  const std::string hung = "model load task failed: the speech process gave the load no answer within 1 s and was ended";
  ASSERT_TRUE(eventually([&] { return log.lines("model load failed").size() >= 4; })) << "the load was not tried again";
  std::filesystem::remove(hang);
  ASSERT_TRUE(eventually([&] {
    const auto events = speech.shell.events();
    return !events.empty() && events.back().payload == status(true, false);
  }, std::chrono::seconds(60))) << "the model was not loaded again once loads held";

  const auto tries = log.lines("loading the model again");
  ASSERT_GE(tries.size(), 5u);
  EXPECT_EQ(tries, growing_waits(tries.size()));
  // The first tries hung; on a busy machine a real load may also need more than the short limit.
  const auto failures = log.lines("model load failed");
  EXPECT_EQ(failures, std::vector<std::string>(tries.size() - 1, "ERROR [engine] model load failed: " + hung));
  const auto events = status_events(speech.shell);
  ASSERT_EQ(events.size(), 1 + 2 * failures.size() + 2);
  EXPECT_EQ(events.front(), status(false, false, "the speech process was ended by signal 9 (Killed)"));
  for (std::size_t i = 0; i < failures.size(); ++i) {
    EXPECT_EQ(events[1 + 2 * i], status(false, true)) << i;
    EXPECT_EQ(events[2 + 2 * i], status(false, false, hung)) << i;
  }
  EXPECT_EQ(events.back(), status(true, false));
  const CallBody body(testing_support::pcm_bytes(testing_support::tone(1.0)));
  auto result = testing_support::run_task(speech.app, transcribe_pcm_command(speech.app, testing_support::bytes_args(body)));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, "hello world ");
}

TEST(EngineRestart, TheWaitDoublesFromTheSecondEndUpToItsLimit) {
  using std::chrono::milliseconds;
  const std::vector<std::pair<int, milliseconds>> cases = {
      {1, milliseconds(0)}, {2, milliseconds(1000)}, {3, milliseconds(2000)}, {4, milliseconds(4000)},
      {7, milliseconds(32000)}, {8, milliseconds(60000)}, {40, milliseconds(60000)}};
  for (auto [ends, wait] : cases)
    EXPECT_EQ(engine::restart_backoff_delay(ends, milliseconds(1000), milliseconds(60000)), wait) << ends;
}

TEST(EngineDecodeDeadline, AFloorAndHalfTheRecordingsLength) {
  const engine::DecodeDeadline deadline;
  const std::vector<std::pair<std::size_t, std::chrono::milliseconds>> cases = {
      {0, std::chrono::seconds(30)},
      {16000, std::chrono::milliseconds(30500)},
      {60 * 16000, std::chrono::seconds(60)},
      // The longest recording, which decodes in about 77 s, is given up only after 225 s.
      {390 * 16000, std::chrono::seconds(225)}};
  for (auto [samples, limit] : cases) EXPECT_EQ(deadline.for_samples(samples, 16000), limit) << samples;
}

// A decode whose process stops answering (here: stopped, as by SIGSTOP) is given up at its
// deadline with an error the page shows as a dictation that took too long; the process is
// ended and replaced, and the next dictation is decoded by the new one.
TEST_F(EngineTest, ADecodeWhoseProcessHangsTimesOutAndTheProcessIsReplaced) {
  testing_support::install_tiny_model(model);
  speech.accept_eula();
  speech.engine->decode_deadline = {std::chrono::seconds(2), 0.0};
  const CallBody speech_body(testing_support::pcm_bytes(testing_support::tone(1.0)));
  ASSERT_EQ(testing_support::run_task(speech.app, cmd::load_model(speech.app, cmd::Args({}, nullptr))), Answer(nlohmann::json(nullptr)));
  const pid_t stopped = speech.engine->current_recognizer()->process_id();
  ASSERT_EQ(::kill(stopped, SIGSTOP), 0);

  // On a thread of its own, so that a decode that never ends fails the test instead of hanging it.
  std::promise<Answer> outcome;
  auto answer = outcome.get_future();
  std::thread dictation([&] { outcome.set_value(testing_support::run_task(speech.app, cmd::transcribe_pcm(speech.app, testing_support::bytes_args(speech_body)))); });
  const bool answered = answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!answered) ::kill(stopped, SIGKILL);  // lets the decode go, so that the test can end
  dictation.join();
  ASSERT_TRUE(answered) << "the decode waited for the stopped process";
  EXPECT_EQ(answer.get(), Answer(Rejection{"decode task: timed out after 2 s without an answer from the speech process"}));
  EXPECT_FALSE(process_runs(stopped));

  ASSERT_TRUE(eventually([&] {
    auto now = speech.engine->current_recognizer();
    return now && now->process_id() != stopped;
  }));
  EXPECT_EQ(log.lines("[engine]"),
            (std::vector<std::string>{
                "ERROR [engine] recognizer lost: the speech process gave a decode no answer within 2 s and was ended",
                "INFO [engine] loading the model again"}));
  auto result = testing_support::run_task(speech.app, transcribe_pcm_command(speech.app, testing_support::bytes_args(speech_body)));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, "hello world ");
}

TEST(EngineStatus, KeysInOrderAndThreadCount) {
  EXPECT_EQ(engine::engine_status_json({true, true, false, "boom"}).dump(),
            R"({"available":true,"running":true,"loading":false,"loadError":"boom"})");
  EXPECT_EQ(engine::engine_status_json({}).dump(), R"({"available":true,"running":false,"loading":false,"loadError":null})");
  const std::vector<std::pair<long, int>> threads = {{-1, 2}, {0, 2}, {1, 1}, {2, 2}, {4, 4}, {10, 4}};
  for (auto [online, expected] : threads) EXPECT_EQ(engine::recognizer_threads(online), expected) << online;
}

TEST(EnginePaths, InvalidUtf8IsReplaced) {
  EXPECT_EQ(engine::path_text(std::filesystem::path("/tmp/caf\xC3\xA9/\xFF" "x")), "/tmp/caf\u00E9/\uFFFDx");
}

}  // namespace
}  // namespace mirelo
