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
  ASSERT_EQ(cmd::load_model(speech.app, cmd::Args({}, nullptr)), Answer(nlohmann::json(nullptr)));
  EXPECT_EQ(status_events(speech.shell), (std::vector<nlohmann::json>{status(false, true), status(true, false)}));
  EXPECT_NE(speech.engine->current_recognizer(), nullptr);
  for (const char* part : {"encoder.int8.onnx.part1", "encoder.int8.onnx.part2", "encoder.int8.onnx.part3"})
    EXPECT_FALSE(std::filesystem::exists(model / part)) << part;

  // Every call loads anew and replaces the recognizer; the old one lives on while referenced.
  auto before = speech.engine->current_recognizer();
  speech.shell.clear_events();
  ASSERT_EQ(cmd::load_model(speech.app, cmd::Args({}, nullptr)), Answer(nlohmann::json(nullptr)));
  EXPECT_EQ(status_events(speech.shell), (std::vector<nlohmann::json>{status(true, true), status(true, false)}));
  EXPECT_NE(speech.engine->current_recognizer(), before);
  auto text = decode_utterance(before, testing_support::tone(1.0));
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
    auto answer = cmd::load_model(speech.app, cmd::Args({}, nullptr));
    EXPECT_EQ(answer, Answer(Rejection{"missing model file: " + (model / c.missing).string()})) << c.missing;
  }
  EXPECT_TRUE(speech.shell.events().empty());
  EXPECT_TRUE(log.lines("[engine]").empty());
  EXPECT_EQ(engine::engine_status_snapshot(*speech.engine), (engine::EngineStatus{true, false, false, std::nullopt}));
}

TEST_F(EngineTest, SecondLoadWhileOneRunsIsRefusedAtOnce) {
  testing_support::install_tiny_model(model);
  speech.engine->loading = true;  // a load is between its busy check and the end of creation
  EXPECT_EQ(cmd::load_model(speech.app, cmd::Args({}, nullptr)), Answer(Rejection{"model load already in progress"}));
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
    auto answer = cmd::load_model(speech.app, cmd::Args({}, nullptr));
    EXPECT_EQ(answer, Answer(Rejection{"OfflineRecognizer::create returned None"})) << c.name;
    EXPECT_EQ(status_events(speech.shell),
              (std::vector<nlohmann::json>{status(false, true), status(false, false, "OfflineRecognizer::create returned None")}))
        << c.name;
    const auto logged = log.lines("model load failed");
    EXPECT_EQ(logged.back(), "ERROR [engine] model load failed: OfflineRecognizer::create returned None") << c.name;
  }
  EXPECT_EQ(log.lines("model load failed").size(), cases.size());
}

TEST_F(EngineTest, FailedReloadKeepsTheOldRecognizerServing) {
  testing_support::install_tiny_model(model);
  ASSERT_EQ(cmd::load_model(speech.app, cmd::Args({}, nullptr)), Answer(nlohmann::json(nullptr)));
  auto loaded = speech.engine->current_recognizer();
  testing_support::write_file(model / "tokens.txt", "broken 0\n");
  EXPECT_EQ(cmd::load_model(speech.app, cmd::Args({}, nullptr)), Answer(Rejection{"OfflineRecognizer::create returned None"}));
  EXPECT_EQ(speech.engine->current_recognizer(), loaded);
  EXPECT_EQ(std::get<nlohmann::ordered_json>(cmd::engine_status(speech.app, cmd::Args({}, nullptr))),
            status(true, false, "OfflineRecognizer::create returned None"));

  // The next good load clears the error.
  testing_support::install_tiny_model(model);
  ASSERT_EQ(cmd::load_model(speech.app, cmd::Args({}, nullptr)), Answer(nlohmann::json(nullptr)));
  EXPECT_EQ(engine::engine_status_snapshot(*speech.engine), (engine::EngineStatus{true, true, false, std::nullopt}));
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
