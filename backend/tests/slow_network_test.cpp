// Tasks that wait on the network must not hold the async runtime's threads: a dictation's paste
// and transcription answer at their usual pace while more requests than there are threads hang.
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app.h"
#include "commands.h"
#include "config.h"
#include "engine.h"
#include "model.h"
#include "platform/fake/fake_credentials.h"
#include "platform/fake/fake_pasteboard.h"
#include "platform/fake/fake_shell.h"
#include "speech_fixture.h"
#include "stub_server.h"
#include "transcribe.h"
#include "updater.h"

namespace mirelo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// The one answer of a dispatched call and when it came.
struct Pending {
  std::shared_ptr<std::promise<Answer>> promise = std::make_shared<std::promise<Answer>>();
  std::shared_future<Answer> answer = promise->get_future().share();

  Responder responder(std::shared_ptr<std::atomic<int>> answered = nullptr) {
    return [promise = promise, answered](Answer value) {
      if (answered) ++*answered;
      promise->set_value(std::move(value));
    };
  }
  /// Waits until `until` at the latest; whether the answer came.
  bool wait_until(Clock::time_point until) const { return answer.wait_until(until) == std::future_status::ready; }
};

/// The environment variable set for the test's length, then put back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class SlowNetwork : public ::testing::Test {
 protected:
  SlowNetwork() {
    config = std::make_shared<ConfigStore>(dir.path() / "config.json");
    app->manage(config);
    app->manage(std::make_shared<engine::AppState>(dir.path() / "model"));
    app->manage(std::make_shared<DownloadController>());
    app->manage(std::make_shared<PendingUpdate>());
    credentials.put(KEYCHAIN_SERVICE, EULA_ITEM,
                    fmt::format(R"({{"hash":"{}","accepted_at_unix":0,"app_version":"2.4.0"}})", current_eula_hash()));
  }
  ~SlowNetwork() override {
    network.close();  // every waiting request fails at once and its task answers
    app->join_pools();
  }

  Pending dispatch(std::string name, CallBody body, std::shared_ptr<std::atomic<int>> answered = nullptr) {
    Pending pending;
    EXPECT_TRUE(dispatch_command(*app, Call{std::move(name), std::move(body), pending.responder(std::move(answered))}));
    return pending;
  }

  testing_support::TempDir dir{"slow-network"};
  testing_support::SilentServer network;
  // The update check's host is reached through this proxy, which never answers.
  ScopedEnv proxy{"HTTPS_PROXY", network.address()};
  ScopedEnv all_proxy{"ALL_PROXY", std::nullopt};
  ScopedEnv no_proxy{"NO_PROXY", std::nullopt};
  ScopedEnv lower_no_proxy{"no_proxy", std::nullopt};
  fake::FakeShell shell;
  fake::FakeCredentialStore credentials;
  fake::FakeAccessibility accessibility;
  fake::FakePasteboard pasteboard;
  fake::FakeKeySynth keys;
  std::shared_ptr<ConfigStore> config;
  // The pool sizes the program runs with.
  std::unique_ptr<App> app = std::make_unique<App>(platform::Platform{.shell = &shell,
                                                                      .credentials = &credentials,
                                                                      .pasteboard = &pasteboard,
                                                                      .keys = &keys,
                                                                      .accessibility = &accessibility});
};

TEST_F(SlowNetwork, PasteTranscriptionAndEngineStatusAnswerWhileMoreUpdateChecksThanThreadsHang) {
  testing_support::install_tiny_model(dir.path() / "model");
  ASSERT_EQ(dispatch("load_model", nlohmann::json::object()).answer.get(), Answer(nlohmann::ordered_json(nullptr)));

  // More hanging requests than the runtime has workers and blocking threads together.
  const std::size_t checks = RUNTIME_WORKERS + RUNTIME_BLOCKING_THREADS + 1;
  auto checks_answered = std::make_shared<std::atomic<int>>(0);
  const auto started = Clock::now();
  std::vector<Pending> pending_checks;
  for (std::size_t i = 0; i < checks; ++i)
    pending_checks.push_back(dispatch("check_for_updates", nlohmann::json{{"manual", true}}, checks_answered));
  // Each check gives up on its own after its 10-second limit; everything below happens before.
  const auto checks_give_up = started + std::chrono::seconds(ONLINE_FETCH_TIMEOUT_SECS) - 1s;
  ASSERT_TRUE(network.wait_for_requests(checks, checks_give_up - 1s - Clock::now()))
      << network.requests() << " of " << checks << " update checks reached the network; the others wait for a thread";

  auto paste = dispatch("paste_text", nlohmann::json{{"text", "hello world "}});
  auto transcription = dispatch("transcribe_pcm", testing_support::pcm_bytes(testing_support::tone(1.0)));
  auto status = dispatch("engine_status", nlohmann::json::object());

  ASSERT_TRUE(status.wait_until(checks_give_up));
  EXPECT_EQ(status.answer.get(), Answer(engine::engine_status_json({true, true, false, std::nullopt})));
  ASSERT_TRUE(paste.wait_until(checks_give_up)) << "the paste waited behind the network";
  EXPECT_EQ(paste.answer.get(), Answer(nlohmann::ordered_json(nullptr)));
  EXPECT_EQ(keys.journal->entries(), std::vector<std::string>{"keystroke"});
  ASSERT_TRUE(transcription.wait_until(checks_give_up)) << "the transcription waited behind the network";
  EXPECT_EQ(transcription.answer.get(), Answer(TranscribeResult::transcript("hello world ").to_json()));

  // All of that happened while every update check was still waiting on the network.
  EXPECT_EQ(*checks_answered, 0);

  // Once the network drops them, each check answers its failure once.
  network.close();
  for (auto& check : pending_checks) {
    ASSERT_TRUE(check.wait_until(Clock::now() + 30s));
    const auto* rejected = std::get_if<Rejection>(&check.answer.get());
    ASSERT_NE(rejected, nullptr);
    EXPECT_TRUE(rejected->text.starts_with("error sending request for url (" + std::string(VERSION_URL) + "): "))
        << rejected->text;
  }
}

}  // namespace
}  // namespace mirelo
