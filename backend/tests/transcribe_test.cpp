/*
 * Drives the transcribe command through the app's task runner with a tiny model and generated
 * samples, and checks the text and JSON helpers on their own. A transcription needs the EULA
 * accepted first and then a loaded model, and the tests compare the resulting Answer as a whole.
 * Several of them disturb the run on purpose, with a descriptor limit, an unfit model file, a
 * killed process or a reload, and expect a definite answer each time.
 */
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model.h"
#include "speech_fixture.h"
#include "transcribe.h"
#include "vocabulary.h"

namespace mirelo {
namespace {

using testing_support::SpeechApp;
using testing_support::TempDir;

class TranscribeTest : public ::testing::Test {
 protected:
  Answer transcribe(const CallBody& body) { return testing_support::run_task(speech.app, cmd::transcribe_pcm(speech.app, testing_support::bytes_args(body))); }
  Answer transcribe(const std::vector<float>& samples) { return transcribe(CallBody(testing_support::pcm_bytes(samples))); }
  // ASSERT_EQ leaves only the function it stands in, so a failed load ends load() and not the test
  // that called it.
  void load() {
    testing_support::install_tiny_model(model);
    ASSERT_EQ(testing_support::run_task(speech.app, cmd::load_model(speech.app, cmd::Args({}, nullptr))), Answer(nlohmann::json(nullptr)));
  }
  static Answer result(TranscribeResult r) { return (r.to_json()); }

  // Members are built in this order and destroyed in reverse: log and model need the directory's
  // path, speech needs the model's, and the directory goes last.
  TempDir dir{"transcribe"};
  testing_support::LogCapture log{dir.path()};
  std::filesystem::path model = dir.path() / "model";
  SpeechApp speech{model};
};

TEST_F(TranscribeTest, RequestChecksComeInOrderBeforeAnyModelIsLoaded) {
  struct Case {
    const char* name;
    bool accepted;
    CallBody body;
    Answer answer;
  };
  // The order of the rows matters, because acceptance stays in force once given. The first row
  // fails two checks and shows that the body's kind is tested before the EULA. Four bytes are one
  // float sample, the shortest input that gets as far as the model.
  const std::vector<Case> cases = {
      {"json body, no EULA", false, CallBody(nlohmann::json::object()), Rejection{"expected raw binary PCM body"}},
      {"no EULA", false, CallBody(Bytes{}), Rejection{"EULA not accepted"}},
      {"empty", true, CallBody(Bytes{}), result(TranscribeResult::hint("No audio captured"))},
      {"6 bytes", true, CallBody(Bytes(6, 0)), Rejection{"pcm byte length 6 is not a multiple of 4"}},
      {"4 bytes, no model", true, CallBody(Bytes(4, 0)), Rejection{"model not loaded"}},
  };
  for (const auto& c : cases) {
    if (c.accepted) speech.accept_eula();
    EXPECT_EQ(transcribe(c.body), c.answer) << c.name;
  }
}

TEST_F(TranscribeTest, DecodesSpeechAndSilenceAndAppliesTheVocabulary) {
  speech.accept_eula();
  load();
  // At 16000 samples a second, 1.5 seconds make the 24000 samples that the log line below reports.
  // The expected text includes the trailing space.
  EXPECT_EQ(transcribe(testing_support::tone(1.5)), result(TranscribeResult::transcript("hello world ")));
  // One second of zeros succeeds with a hint instead of failing, and it is logged like any other
  // transcription, hence two lines.
  EXPECT_EQ(transcribe(std::vector<float>(16000, 0.0f)), result(TranscribeResult::hint("No speech detected")));
  const auto logged = log.lines("[transcribe]");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_TRUE(std::regex_match(logged[0], std::regex(R"(INFO \[transcribe\] 24000 samples @ 16000Hz in \d+\.\d\ds)"))) << logged[0];

  // The entry is set after the model was loaded, so the next transcription must pick it up without
  // a reload.
  ASSERT_TRUE(speech.config->set("vocabulary", vocabulary_json({{{"hello world"}, "Hi, World!"}})).has_value());
  EXPECT_EQ(transcribe(testing_support::tone(1.5)), result(TranscribeResult::transcript("Hi, World! ")));
}

TEST_F(TranscribeTest, SamplesThatCannotBeHeldFailTheTranscriptionWithoutACrash) {
  speech.accept_eula();
  // No descriptor is left for the samples' file: the lowest free one is beyond the limit.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // dup returns the lowest unused descriptor, and closing it frees that number again. If it is 12,
  // a limit of 12 allows 0 to 11, which are all taken.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = before;
  // Only the soft limit goes down. The hard limit stays, so the process may raise the soft one
  // again.
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const auto answer = transcribe(testing_support::tone(0.5));
  // The limit is restored before the answer is checked, so that whatever follows can open files
  // again.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_EQ(answer, result(TranscribeResult::failure("cannot hold the samples: memfd_create: Too many open files")));
}

TEST_F(TranscribeTest, AnswerHasAllFourKeysInOrder) {
  // Comparing the dumped text rather than the parsed values checks the key order too, and that
  // unused keys appear as null instead of being left out.
  EXPECT_EQ(TranscribeResult::transcript("a ").to_json().dump(), R"({"success":true,"text":"a ","message":null,"error":null})");
  EXPECT_EQ(TranscribeResult::failure("no result").to_json().dump(),
            R"({"success":false,"text":null,"message":null,"error":"no result"})");
}

TEST_F(TranscribeTest, ExceptionFromTheLibraryBecomesADecodeTaskRejection) {
  speech.accept_eula();
  testing_support::install_tiny_model(model);
  // The file is swapped between installing and loading, which is why load() can't be used here.
  // Loading still succeeds, and the mismatch shows only when a decode runs.
  std::filesystem::copy_file(testing_support::tiny_model_dir() / "mismatched-joiner.onnx", model / "joiner.int8.onnx",
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(testing_support::run_task(speech.app, cmd::load_model(speech.app, cmd::Args({}, nullptr))), Answer(nlohmann::json(nullptr)));
  auto answer = transcribe(testing_support::tone(1.0));
  ASSERT_TRUE(std::holds_alternative<Rejection>(answer));
  EXPECT_TRUE(std::get<Rejection>(answer).text.starts_with("decode task: ")) << std::get<Rejection>(answer).text;
  EXPECT_NE(std::get<Rejection>(answer).text.find("decoder_outputs"), std::string::npos);
}

TEST_F(TranscribeTest, ARecognizerWhoseProcessDiedRejectsAsAFailedDecodeTask) {
  speech.accept_eula();
  load();
  // The old process id is kept, because a different id is what later proves that the recognizer
  // runs in a new process.
  const pid_t pid = speech.engine->current_recognizer()->process_id();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The engine's watch may drop the recognizer before the decode starts, or the decode may find the
  // process gone first: either way the transcription is refused, never answered or left hanging.
  const auto refused = transcribe(testing_support::tone(1.0));
  EXPECT_THAT(refused, testing::AnyOf(Answer(Rejection{"decode task: the speech process was ended by signal 9 (Killed)"}),
                                      Answer(Rejection{"model not loaded"})));
  // The engine loads the model again into a new process on its own, and transcription comes back.
  ASSERT_TRUE(testing_support::eventually([&] {
    // The recognizer can be null while none is loaded, so it is tested before its process id is
    // read.
    auto now = speech.engine->current_recognizer();
    return now && now->process_id() != pid;
  }));
  EXPECT_EQ(transcribe(testing_support::tone(1.5)), result(TranscribeResult::transcript("hello world ")));
}

TEST_F(TranscribeTest, ReloadDuringADecodeDoesNotDisturbIt) {
  speech.accept_eula();
  load();
  // A long recording keeps the decode busy while the recognizer is replaced under it.
  Answer long_answer;
  // The thread writes long_answer and the test reads it only after join, so the two never touch it
  // at once.
  std::thread decode([&] { long_answer = transcribe(testing_support::tone(120.0)); });
  // Until the decode holds its own reference (the slot's, the decode's and this probe's).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (speech.engine->current_recognizer().use_count() < 3 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::yield();
  // This replaces the recognizer in the engine's slot; the decode keeps the old one alive through
  // its own reference and must finish on it.
  ASSERT_EQ(testing_support::run_task(speech.app, cmd::load_model(speech.app, cmd::Args({}, nullptr))), Answer(nlohmann::json(nullptr)));
  decode.join();
  EXPECT_EQ(long_answer, result(TranscribeResult::transcript("hello world ")));
}

TEST(FinishTranscript, TrimsTheEndOnlyAndAppendsOneSpace) {
  // Leading blanks stay, while a no-break space and an ideographic space at the end are removed
  // like ordinary ones. One space is added whether or not something was trimmed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" good morning", " good morning "},
      {"see you   \n", "see you "},
      {"end\u00A0\u3000", "end "},
      {"a\u200B", "a\u200B "},  // not White_Space
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(finish_transcript(in), out) << in;
  for (const char* blank : {"", " ", "\t\n\u2028\u00A0"}) EXPECT_TRUE(is_blank(blank)) << blank;
  EXPECT_FALSE(is_blank(" x "));
}

TEST(RecognizerResult, ReadsTextAndRefusesBadShapes) {
  struct Case {
    const char* json;
    std::optional<std::string> text;
  };
  // Both text and tokens are required, and a known key of the wrong type or given twice at the top
  // level refuses the whole result. Inside an unknown key a repeated name does no harm.
  const std::vector<Case> cases = {
      {R"({"lang":"","text":" hi","timestamps":[0.1],"durations":[0.2],"tokens":[" hi"],"words":[],"ys_log_probs":[-1]})", " hi"},
      {R"({"text":"x","tokens":[]})", "x"},
      {R"({"text":"x"})", std::nullopt},
      {R"({"tokens":[]})", std::nullopt},
      {R"({"text":"x","tokens":[],"text":"y"})", std::nullopt},
      {R"({"text":1,"tokens":[]})", std::nullopt},
      {R"({"text":"x","tokens":[],"timestamps":"soon"})", std::nullopt},
      {R"({"text":"x","tokens":[],"other":{"text":"a","text":"b"}})", "x"},
      {R"(not json)", std::nullopt},
      {R"(["text"])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_recognizer_result(c.json), c.text) << c.json;
}

}  // namespace
}  // namespace mirelo
