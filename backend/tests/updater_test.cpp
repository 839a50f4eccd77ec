/*
 * Checks version ordering, the update check and the remote configuration fetch against an HTTP
 * stub server in the test process. Most update checks get the server's address, the local version
 * and the time passed in, so their result depends only on the reply and the stored settings. A
 * check that succeeds stores its time and, for a newer version, fills PendingUpdate and emits an
 * event; one that fails must leave all three alone. Fetches started in the background are observed
 * through the log file or by waiting for the pools.
 */
#include "updater.h"

#include <condition_variable>

#include <gtest/gtest.h>

#include "enhancer.h"
#include "remote_config.h"
#include "speech_fixture.h"
#include "stub_server.h"

namespace mirelo {
namespace {

using testing_support::StubServer;
using testing_support::TempDir;

// Reduces the comparison to -1, 0 or 1. Both strings must be valid versions, as value() throws on
// a parse error.
int order(std::string_view a, std::string_view b) {
  auto c = compare_semver(parse_semver(a).value(), parse_semver(b).value());
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

TEST(SemVer, Precedence) {
  // Each version is below the next (the Semantic Versioning 2.0.0 example chain and more).
  const std::string_view ascending[] = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.0.0+1",          "1.0.0+2",    "1.0.0+10",     "1.0.0+a",
      "1.0.1",       "1.2.0",         "1.10.0",           "2.0.0-0",    "2.0.0",        "18446744073709551615.0.0"};
  // Neighbours are compared in both directions, so a comparison that is right one way only is
  // caught. The list also fixes a choice beyond the standard's precedence: build metadata decides
  // between otherwise equal versions, which puts 1.0.0 below 1.0.0+1 and +2 below +10.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_EQ(order(ascending[i], ascending[i + 1]), -1) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(order(ascending[i + 1], ascending[i]), 1) << ascending[i + 1] << " > " << ascending[i];
  }
  EXPECT_EQ(order("1.0.0-rc.1+b", "1.0.0-rc.1+b"), 0);
  EXPECT_NE(order("1.0.0+build.1", "1.0.0+build.01"), 0);  // differing build metadata is never equal
  EXPECT_EQ(order("1.0.0-2", "1.0.0-10"), -1);             // numeric identifiers numerically
  // The number has twenty digits and does not fit 64 bits, yet it must still count as numeric and
  // so rank below a word.
  EXPECT_EQ(order("1.0.0-99999999999999999999", "1.0.0-a"), -1);
  EXPECT_EQ(order("1.0.0-Z", "1.0.0-a"), -1);  // ASCII order
}

TEST(SemVer, SyntaxAndNormalForm) {
  // Each version must come back exactly as written. Leading zeros are allowed in build metadata
  // (001) and in an identifier with letters (0a), but not in a numeric pre-release part such as
  // 01.
  for (std::string_view good : {"0.0.0", "2.4.0", "1.2.3-rc.1+build.5", "1.0.0-x-y.0a", "1.0.0+001", "1.0.0-0"})
    EXPECT_EQ(parse_semver(good).value().to_string(), good);
  // The last entry is 2 to the power of 64, one more than the largest number a 64-bit part can
  // hold. A leading v is refused here as well; the update check removes it before parsing.
  for (std::string_view bad : {"", "2.5", "V2.5.0", "v2.5.0", "01.0.0", "1.02.0", "1.0.00", "1.0.0-01", "1.0.0-", "1.0.0+",
                               "1.0.0-a..b", "1.0.0 ", " 1.0.0", "1.0.0-a_b", "1.0", "1..0", "1.0.0.0", "18446744073709551616.0.0"}) {
    auto parsed = parse_semver(bad);
    EXPECT_FALSE(parsed) << bad;
    // EXPECT_FALSE does not stop the loop, so error() is read only if there is one.
    if (!parsed) {
      EXPECT_FALSE(parsed.error().empty()) << bad;
    }
  }
}

class UpdateCheck : public ::testing::Test {
 protected:
  // The check keeps a newer version in the app's PendingUpdate, so that has to be registered
  // before the first check.
  UpdateCheck() { speech.app.manage(std::make_shared<PendingUpdate>()); }
  // The result has two layers: the outer one holds an error if the check failed, and the inner one
  // is empty if no check was due.
  std::expected<std::optional<UpdateInfo>, std::string> check(bool manual, std::optional<std::uint64_t> now = NOW) {
    return testing_support::run_task(speech.app, run_update_check(speech.app, manual, UpdateSource{url, "2.4.0", now}));
  }
  void publish(std::string_view version) { server.reply(200, nlohmann::json{{"version", version}, {"notes", "x"}}.dump()); }
  std::vector<std::string> events() { return speech.shell.event_names(); }

  // A fixed time in seconds that replaces the clock, so the boundary cases are exact.
  static constexpr std::uint64_t NOW = 1800000000;
  TempDir dir{"updater"};
  testing_support::SpeechApp speech{dir.path() / "model"};
  // Refers to the store inside speech and must therefore be declared after it, just as url must
  // follow server.
  ConfigStore& config = *speech.config;
  StubServer server;
  std::string url = server.url("/version.json");
};

TEST_F(UpdateCheck, ThirtyDayRuleAtItsBoundary) {
  publish("2.4.0");
  struct Case {
    std::optional<nlohmann::json> last;
    bool automatic_on;
    bool runs;
  };
  // Thirty days are 30 x 86400 = 2592000 seconds. One second less is too early, exactly that many
  // is due.
  const Case cases[] = {
      {std::nullopt, true, true},
      {NOW - 2591999, true, false},
      {NOW - 2592000, true, true},
      {NOW + 100, true, false},      // a check in the future waits
      {"1700000000", true, true},    // a string counts as no check
      {1700000000.0, true, true},    // so does a float
      {-5, true, true},              // and a negative number
      {std::nullopt, false, false},  // automatic checks off
  };
  for (const auto& c : cases) {
    // Storing null leaves the key unset, so get() answers nullopt afterwards; the last row relies
    // on this.
    ASSERT_TRUE(config.set(LAST_UPDATE_CHECK_KEY, c.last.value_or(nullptr)));
    ASSERT_TRUE(config.set(AUTO_UPDATE_KEY, c.automatic_on ? nlohmann::json(nullptr) : nlohmann::json(false)));
    // The server's list grows over all rows, so each row compares with the count before its own
    // check.
    const auto before = server.received().size();
    auto result = check(false);
    ASSERT_TRUE(result) << result.error();
    const std::string label = (c.last ? c.last->dump() : "none") + (c.automatic_on ? "" : " off");
    EXPECT_EQ(result->has_value(), c.runs) << label;
    EXPECT_EQ(server.received().size(), before + (c.runs ? 1 : 0)) << label;
    // A check that ran replaces the time with NOW, even over a value of the wrong type. One that
    // did not run leaves the old value as it was.
    EXPECT_EQ(config.get(LAST_UPDATE_CHECK_KEY), c.runs ? std::optional<nlohmann::json>(NOW) : c.last) << label;
  }
  // A manual check runs whatever the rule says and moves the time on.
  ASSERT_TRUE(config.set(LAST_UPDATE_CHECK_KEY, NOW + 100));
  // Now both reasons against an automatic check hold, a time in the future and the setting turned
  // off, and the manual one ignores both.
  ASSERT_TRUE(config.set(AUTO_UPDATE_KEY, false));
  EXPECT_TRUE(check(true).value().has_value());
  EXPECT_EQ(config.get(LAST_UPDATE_CHECK_KEY), nlohmann::json(NOW));
  // The published version equals the local one throughout this test, so nothing was announced.
  EXPECT_TRUE(events().empty());
}

TEST_F(UpdateCheck, PublishedVersionsAgainstOurs) {
  struct Case {
    std::string_view published;
    bool available;
    std::string_view latest;
  };
  // Any number of leading v's is removed from the published version. 2.4.0-beta.1 is older than
  // our 2.4.0, while 2.4.0+build.7 counts as newer because of its build metadata.
  const Case cases[] = {
      {"2.4.0", false, "2.4.0"},           {"v2.5.0", true, "2.5.0"},           {"vvv2.5.0", true, "2.5.0"},
      {"2.5.0-beta.1", true, "2.5.0-beta.1"}, {"2.4.0-beta.1", false, "2.4.0-beta.1"}, {"2.4.0+build.7", true, "2.4.0+build.7"},
      {"2.3.9", false, "2.3.9"},
  };
  for (const auto& c : cases) {
    // The pending update and the recorded events outlast a check, so both are cleared or the
    // previous row would show through.
    speech.app.state<PendingUpdate>().clear();
    speech.shell.clear_events();
    publish(c.published);
    auto result = check(true);
    // The first test is for an error, the second for a check that was not due; only then may the
    // result be dereferenced twice.
    ASSERT_TRUE(result && *result) << c.published;
    const UpdateInfo expected{c.available, "2.4.0", std::string(c.latest), "https://mirelo.app/download"};
    EXPECT_EQ(**result, expected) << c.published;
    // An older or equal version is still reported to the caller but is not kept as pending.
    EXPECT_EQ(speech.app.state<PendingUpdate>().get(), c.available ? std::optional(expected) : std::nullopt) << c.published;
    if (c.available) {
      ASSERT_EQ(speech.shell.events().size(), 1u);
      EXPECT_EQ(speech.shell.events()[0].name, "update-available");
      // The exact text fixes the names and order of the keys that the page receives. Doubled
      // braces are how fmt writes a single one.
      EXPECT_EQ(speech.shell.events()[0].payload.dump(),
                fmt::format(R"({{"available":true,"current_version":"2.4.0","latest_version":"{}","download_url":"https://mirelo.app/download"}})",
                            c.latest));
    } else {
      EXPECT_TRUE(events().empty()) << c.published;
    }
  }
}

TEST_F(UpdateCheck, FailuresWriteNothing) {
  struct Case {
    int status;
    std::string body;
    std::string_view starts;
  };
  // The rows follow the stages of a check: the HTTP status, then the shape of the document, then
  // the version's syntax. A key given twice is refused rather than resolved to one of its values.
  const Case cases[] = {
      {404, "{}", "HTTP status client error (404 Not Found)"},
      {503, "{}", "HTTP status server error (503 Service Unavailable)"},
      {200, "<html>", "error decoding response body: "},
      {200, R"({"version":2})", "error decoding response body: "},
      {200, R"({"other":"2.5.0"})", "error decoding response body: "},
      {200, R"(["2.5.0"])", "error decoding response body: "},
      {200, R"({"version":"2.5.0","version":"2.6.0"})", "error decoding response body: "},
      {200, R"({"version":"V2.5.0"})", "invalid version from server: "},
      {200, R"({"version":"2.5"})", "invalid version from server: "},
  };
  for (const auto& c : cases) {
    server.reply(c.status, c.body);
    // An automatic check runs here only because no time is stored. As failures store none, each
    // row leaves the next one due.
    auto result = check(false);
    ASSERT_FALSE(result) << c.body;
    EXPECT_TRUE(result.error().starts_with(c.starts)) << result.error();
    EXPECT_FALSE(config.get(LAST_UPDATE_CHECK_KEY).has_value()) << c.body;
  }
  publish("2.5.0");
  // The published version is valid, so the error can only come from our own version, 2.4, which
  // lacks its third part.
  auto local = testing_support::run_task(speech.app, run_update_check(speech.app, true, UpdateSource{url, "2.4", NOW}));
  ASSERT_FALSE(local);
  EXPECT_TRUE(local.error().starts_with("invalid local version: ")) << local.error();
  EXPECT_FALSE(config.get(LAST_UPDATE_CHECK_KEY).has_value());
  // Nothing is expected to listen on port 1, so the connection fails. Only the failure is checked,
  // since its wording depends on the system.
  auto unreachable = testing_support::run_task(speech.app, run_update_check(speech.app, true, UpdateSource{"http://127.0.0.1:1/version.json", "2.4.0", NOW}));
  ASSERT_FALSE(unreachable);
  EXPECT_FALSE(config.get(LAST_UPDATE_CHECK_KEY).has_value());
  EXPECT_TRUE(events().empty());
}

TEST_F(UpdateCheck, AnOverlongVersionFileIsRefusedAsMalformed) {
  // A valid version whose pre-release runs to 1 MB, 16 times the limit: read whole, it would be
  // announced to the page and kept for the rest of the run. (The program's test against a local
  // host sends 50 MB; an in-process stand-in that large is slow to answer on a loaded machine.)
  publish("2.5.0-" + std::string(1'000'000, 'a'));
  auto result = check(true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), fmt::format("error decoding response body: the document is longer than {} bytes",
                                        ONLINE_DOCUMENT_MAX_BYTES));
  EXPECT_FALSE(config.get(LAST_UPDATE_CHECK_KEY).has_value());
  EXPECT_FALSE(speech.app.state<PendingUpdate>().get().has_value());
  EXPECT_TRUE(events().empty());
  // A document right at the limit is still read.
  const std::string head = R"({"version":"2.5.0","notes":")", tail = R"("})";
  // The filler goes into notes, and its length is the limit less head and tail, which makes the
  // document exactly as long as the limit. One byte more would be refused.
  server.reply(200, head + std::string(ONLINE_DOCUMENT_MAX_BYTES - head.size() - tail.size(), 'n') + tail);
  auto at_limit = check(true);
  // This can also fail with a result that holds no inner value, so error() is read only when there
  // really is an error.
  ASSERT_TRUE(at_limit && *at_limit) << (at_limit ? "" : at_limit.error());
  EXPECT_EQ((*at_limit)->latest_version, "2.5.0");
}

TEST_F(UpdateCheck, AVersionWithControlCharactersLeavesOneLogLine) {
  TempDir logs{"updater-log"};
  testing_support::LogCapture capture{logs.path()};
  const auto file = logs.path() / "logs" / "Mirelo.log";
  struct Case {
    std::string version;
    std::string logged;
  };
  // The message names only the first character that doesn't fit, in escaped form, so the rest of
  // the text never gets into the log. In the first row that rest is written to look like a log
  // record of its own.
  const Case cases[] = {
      {"1.2.3\n[2025-03-01][14:05:09][mirelo_lib][INFO] forged",
       "invalid version from server: unexpected character '\\n' after patch version number"},
      {"1.2.3\x1b]0;owned\x07\x1b[2J", "invalid version from server: unexpected character '\\x1b' after patch version number"},
  };
  std::size_t expected_lines = 0;
  for (const auto& c : cases) {
    publish(c.version);
    // No time may be stored, or the startup check would not be due and would log nothing.
    ASSERT_TRUE(config.set(LAST_UPDATE_CHECK_KEY, nullptr));
    // The check runs in the background after the given delay, here none, so the test has to wait
    // for its line.
    startup_update_check(speech.app, std::chrono::seconds(0), UpdateSource{url, "2.4.0", NOW});
    ++expected_lines;
    ASSERT_TRUE(testing_support::eventually([&] {
      const std::string text = testing_support::read_file(file);
      // A finished record ends in a line feed, so counting those avoids reading half a line. Using
      // >= lets the wait end on surplus lines too, which the exact count below then reports.
      return std::count(text.begin(), text.end(), '\n') >= std::ptrdiff_t(expected_lines);
    }));
    // Every line of the file is one record, and the last holds the version's characters escaped.
    std::vector<std::string> lines;
    std::istringstream text(testing_support::read_file(file));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), expected_lines) << testing_support::read_file(file);
    // The forged text would begin with [20 as well, so it is the line count above that rules it
    // out; this catches other fragments.
    for (const auto& line : lines) EXPECT_TRUE(line.starts_with("[20")) << line;
    EXPECT_TRUE(lines.back().ends_with("[mirelo_lib::updater][WARN] [updater] startup check failed: " + c.logged))
        << lines.back();
    EXPECT_EQ(lines.back().find('\x1b'), std::string::npos);
  }
}

TEST_F(UpdateCheck, CommandsAnswerThePendingUpdateAndTheSetting) {
  using J = nlohmann::ordered_json;
  const cmd::Args none({}, nullptr);
  EXPECT_EQ(cmd::get_pending_update(speech.app, none), Answer(J(nullptr)));
  publish("v2.5.0");
  ASSERT_TRUE(check(true));
  // The pending version is kept without its leading v.
  EXPECT_EQ(std::get<J>(cmd::get_pending_update(speech.app, none))["latest_version"], "2.5.0");
  EXPECT_EQ(cmd::clear_pending_update(speech.app, none), Answer(J(nullptr)));
  EXPECT_EQ(cmd::get_pending_update(speech.app, none), Answer(J(nullptr)));

  // Only a stored boolean false turns automatic checks off. An unset key, the text "false" and the
  // number 0 all leave them on.
  for (const auto& [stored, expected] : std::vector<std::pair<nlohmann::json, bool>>{
           {nullptr, true}, {"false", true}, {0, true}, {false, false}, {true, true}}) {
    ASSERT_TRUE(config.set(AUTO_UPDATE_KEY, stored));
    EXPECT_EQ(cmd::get_auto_update_enabled(speech.app, none), Answer(J(expected))) << stored.dump();
  }
  EXPECT_EQ(cmd::set_auto_update_enabled(speech.app, cmd::Args({false}, nullptr)), Answer(J(nullptr)));
  // The command must store a real boolean, as other values would not turn the checks off.
  EXPECT_EQ(config.get(AUTO_UPDATE_KEY), nlohmann::json(false));
}

TEST_F(UpdateCheck, CheckForUpdatesRunsAsATaskCommandAndAnswersNullWhenNotDue) {
  publish("2.4.0");
  // The command is called without an UpdateSource, so the test can't set its time and relies on a
  // stored one that is still far ahead.
  ASSERT_TRUE(config.set(LAST_UPDATE_CHECK_KEY, 9999999999ull));  // far in the future: not due
  // Guards answers, because the reply may arrive on another thread.
  std::mutex mutex;
  std::condition_variable done;
  std::vector<Answer> answers;
  auto call = [&](bool manual) {
    // The callback refers to the test's local variables, so the test has to wait for the reply
    // before it returns.
    ASSERT_TRUE(dispatch_command(speech.app, Call{"check_for_updates", CallBody(nlohmann::json{{"manual", manual}}), [&](Answer a) {
                                                    std::lock_guard lock(mutex);
                                                    answers.push_back(std::move(a));
                                                    done.notify_all();
                                                  }}));
    std::unique_lock lock(mutex);
    // The condition is checked before waiting, so a reply that came early is not missed. It only
    // tells the first reply from none, which is enough for the single call made here.
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(60), [&] { return !answers.empty(); }));
  };
  call(false);
  ASSERT_EQ(answers.size(), 1u);
  // A check that is not due answers null, not a rejection, and the empty request list shows that
  // it stopped before the network.
  EXPECT_EQ(answers[0], Answer(nlohmann::ordered_json(nullptr)));
  EXPECT_TRUE(server.received().empty());
}

class RemoteConfigFetch : public ::testing::Test {
 protected:
  TempDir dir{"remote-config"};
  testing_support::SpeechApp speech{dir.path() / "model"};
  // Tests read and write the same store that the app's background fetch uses.
  ConfigStore& config = *speech.config;
  StubServer server;
  std::string url = server.url("/remote-config.json");
};

TEST_F(RemoteConfigFetch, StoresValidModelsAndRemovesMissingOnes) {
  struct Case {
    int status;
    std::string body;
    std::optional<nlohmann::json> stored;  // after the fetch, starting from "old/model"
    std::string error;
  };
  // A missing key and an explicit null both remove the stored model. A refused slug, a wrong type,
  // a repeated key or an HTTP error keeps the old one, so a bad reply can't take away a working
  // setting.
  const Case cases[] = {
      {200, R"({"defaultEnhancerModel":"x/y:free","other":[1]})", "x/y:free", ""},
      {200, R"({})", std::nullopt, ""},
      {200, R"({"defaultEnhancerModel":null})", std::nullopt, ""},
      {200, R"({"defaultEnhancerModel":"gpt 4"})", "old/model", R"(rejected invalid model slug: "gpt 4")"},
      {200, R"({"defaultEnhancerModel":"nomodel"})", "old/model", R"(rejected invalid model slug: "nomodel")"},
      {200, R"({"defaultEnhancerModel":"a\"b\n"})", "old/model", R"(rejected invalid model slug: "a\"b\n")"},
      {200, R"({"defaultEnhancerModel":5})", "old/model", "error decoding response body: "},
      {200, R"([])", "old/model", "error decoding response body: "},
      {200, R"({"defaultEnhancerModel":"a/b","defaultEnhancerModel":"c/d"})", "old/model", "error decoding response body: "},
      {404, R"({"defaultEnhancerModel":"x/y"})", "old/model", "HTTP status client error (404 Not Found)"},
  };
  for (const auto& c : cases) {
    // Every row starts from the same stored model, which makes "kept", "replaced" and "removed"
    // three different outcomes.
    ASSERT_TRUE(config.set(REMOTE_DEFAULT_MODEL_KEY, "old/model"));
    server.reply(c.status, c.body);
    auto applied = apply_remote_config(config, url);
    EXPECT_EQ(config.get(REMOTE_DEFAULT_MODEL_KEY), c.stored) << c.body;
    if (c.error.empty()) {
      // The message after << is built only on failure, so error() is not reached when the fetch
      // succeeded.
      EXPECT_TRUE(applied) << c.body << ": " << applied.error();
    } else {
      ASSERT_FALSE(applied) << c.body;
      EXPECT_TRUE(applied.error().starts_with(c.error)) << applied.error();
    }
  }
}

TEST_F(RemoteConfigFetch, BackgroundFetchLogsFailuresAndRespectsTheSetting) {
  TempDir logs{"remote-config-log"};
  testing_support::LogCapture log{logs.path()};
  server.reply(200, R"({"defaultEnhancerModel":"gpt 4"})");
  // Returns before the fetch is done, so the test polls the log until the line appears or time
  // runs out.
  fetch_remote_config(speech.app, std::chrono::seconds(0), url);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (log.lines("[remote-config]").empty() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The whole list is compared, so a second line for the same failure would be noticed.
  EXPECT_EQ(log.lines("[remote-config]"),
            std::vector<std::string>{R"(WARN [remote-config] fetch failed: rejected invalid model slug: "gpt 4")"});
  // The refused id is escaped once in the log line, as in the error: a line feed reads \n, not \\n.
  server.reply(200, R"({"defaultEnhancerModel":"gpt\n4\u2028"})");
  fetch_remote_config(speech.app, std::chrono::seconds(0), url);
  while (log.lines("[remote-config]").size() < 2 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(log.lines("[remote-config]").size(), 2u);
  EXPECT_EQ(log.lines("[remote-config]")[1],
            R"(WARN [remote-config] fetch failed: rejected invalid model slug: "gpt\n4\u{2028}")");

  // Stored as false: the task stops before any request. A second task behind it on the same
  // pool shows when the first has finished.
  ASSERT_TRUE(config.set(AUTO_UPDATE_KEY, false));
  const auto before = server.received().size();
  fetch_remote_config(speech.app, std::chrono::seconds(0), url);
  // Waiting for the pools first makes the unchanged count mean that no request was made, not that
  // it is still to come.
  speech.app.join_pools();
  EXPECT_EQ(server.received().size(), before);
}

TEST_F(RemoteConfigFetch, HostileValuesLeaveLogLinesWithinTheBound) {
  TempDir logs{"remote-config-hostile"};
  testing_support::LogCapture log{logs.path()};
  struct Case {
    const char* name;
    std::string model;
    std::string error_starts;
  };
  // The first value passes the size limit and fails the slug rule for its blank, so the error
  // quotes all 60 kB. The second is refused for its length before the slug is looked at.
  const Case cases[] = {
      // Under the document limit: refused by the slug rule, its value quoted whole in the error.
      {"a slug of 60 kB with a blank", "a/b " + std::string(60'000, 's'), "rejected invalid model slug: \"a/b sss"},
      {"a slug of 1 MB", "a/b " + std::string(1'000'000, 's'), "error decoding response body: the document is longer than"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(config.set(REMOTE_DEFAULT_MODEL_KEY, "old/model"));
    server.reply(200, nlohmann::json{{"defaultEnhancerModel", c.model}}.dump());
    // The same reply is used twice: this direct call gives the full error, and the background
    // fetch below shows what the log makes of it.
    auto applied = apply_remote_config(config, url);
    ASSERT_FALSE(applied) << c.name;
    // Only the first 100 characters are printed, so that a failure doesn't fill the output with
    // the long value.
    EXPECT_TRUE(applied.error().starts_with(c.error_starts)) << c.name << ": " << applied.error().substr(0, 100);
    EXPECT_EQ(config.get(REMOTE_DEFAULT_MODEL_KEY), nlohmann::json("old/model")) << c.name;

    // The log keeps the lines of earlier rows, so the wait and the count are relative to this
    // number.
    const auto before = log.lines("[remote-config]").size();
    fetch_remote_config(speech.app, std::chrono::seconds(0), url);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (log.lines("[remote-config]").size() == before && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto lines = log.lines("[remote-config]");
    // Exactly one new line is allowed, so a long error must not be spread over several records.
    ASSERT_EQ(lines.size(), before + 1) << c.name;
    const std::string prefix = "WARN [remote-config] fetch failed: ";
    EXPECT_TRUE(lines.back().starts_with(prefix + c.error_starts)) << c.name;
    // The bound covers the quoted error with its note about the cut, and the fixed prefix comes on
    // top of it.
    EXPECT_LE(lines.back().size(), prefix.size() + logging::LOG_QUOTE_MAX) << c.name;
    // A cut error says so; the whole one is no longer than the bound.
    if (applied.error().size() > logging::LOG_QUOTE_MAX)
      EXPECT_NE(lines.back().find(" more bytes]"), std::string::npos) << c.name;
    else
      EXPECT_EQ(lines.back(), prefix + applied.error()) << c.name;
  }
}

}  // namespace
}  // namespace mirelo
