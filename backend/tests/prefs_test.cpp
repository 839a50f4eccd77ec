/*
 * Calls the preference commands directly on a ShellFixture and compares their answers with what
 * the fixture's config, autostart and launcher hold afterwards. The overlay and autostart commands
 * answer at once, whereas open_url is a task whose future becomes ready when the launcher settles.
 * Tests with a running opener therefore start it, wait until the launcher lists it, and only then
 * finish it or hand it over.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "commands.h"
#include "logging.h"
#include "prefs.h"
#include "support/shell_fixture.h"

namespace mirelo {
namespace {

using testing::ShellFixture;

// std::any keeps the exact type put in, so text has to be passed as std::string and not as a
// literal.
cmd::Args args(std::vector<std::any> values) { return cmd::Args(std::move(values), nullptr); }
const Answer NULL_ANSWER = nlohmann::json(nullptr);

/// open_url as the dispatcher runs it: a task whose answer comes once the opener has settled.
std::future<Answer> open_url(ShellFixture& f, std::string url) {
  // The task refers to the fixture's app, so the fixture must outlive the returned future.
  return f.app->spawn(cmd::open_url(*f.app, args({std::move(url)})));
}

/// Waits (a few seconds at most) until the launcher has `count` openers running.
void wait_until_running(ShellFixture& f, std::size_t count) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10); f.launcher.running() < count;) {
    // Gives up on this helper only; the calling test continues after the failure.
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the opener was not started";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(AlwaysShowOverlay, AnythingButABooleanReadsAsTrue) {
  struct Case {
    // No value means the setting is never written, which must read as true. Of the stored values
    // only a JSON false reads as false; 0 and the text "false" do not.
    std::optional<nlohmann::json> stored;
    bool expected;
  } cases[] = {
      {std::nullopt, true}, {false, false}, {true, true}, {"false", true}, {0, true}, {nlohmann::json::object(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored->dump() : "absent");
    ShellFixture f;
    if (c.stored) ASSERT_TRUE(f.config->set("alwaysShowOverlay", *c.stored).has_value());
    EXPECT_EQ(cmd::get_always_show_overlay(*f.app, args({})), Answer(nlohmann::json(c.expected)));
  }
}

TEST(AlwaysShowOverlay, SetStoresTheBoolean) {
  ShellFixture f;
  EXPECT_EQ(cmd::set_always_show_overlay(*f.app, args({false})),
            Answer(nlohmann::ordered_json::parse(R"({"success":true,"error":null})")));
  // Reads the config directly, so the check does not depend on the getter's own default.
  EXPECT_EQ(f.config->get("alwaysShowOverlay"), nlohmann::json(false));
  EXPECT_EQ(cmd::get_always_show_overlay(*f.app, args({})), Answer(nlohmann::json(false)));
}

TEST(AutoStart, QueryFailureReadsFalseAndChangeFailureGoesIntoTheResult) {
  ShellFixture f;
  EXPECT_EQ(cmd::set_auto_start(*f.app, args({true})), Answer(SimpleResult::ok().to_json()));
  EXPECT_EQ(cmd::get_auto_start(*f.app, args({})), Answer(nlohmann::json(true)));
  EXPECT_EQ(cmd::set_auto_start(*f.app, args({false})), Answer(SimpleResult::ok().to_json()));
  EXPECT_EQ(cmd::get_auto_start(*f.app, args({})), Answer(nlohmann::json(false)));

  // Enabled on purpose: the false answer below can then come only from the failed query.
  f.autostart.enabled = true;
  f.autostart.query_failure = "unreadable";
  EXPECT_EQ(cmd::get_auto_start(*f.app, args({})), Answer(nlohmann::json(false)));
  f.autostart.change_failure = "Permission denied";
  // The failure arrives as an ordinary answer holding the error text, not as a Rejection.
  EXPECT_EQ(cmd::set_auto_start(*f.app, args({false})), Answer(SimpleResult::failure("Permission denied").to_json()));
}

TEST(OpenUrl, OpensOnlyTrimmedHttpAddressesWithTheirCaseKept) {
  struct Case {
    std::string url;
    // The scheme matches in any case, but the address is passed on as typed. Trimming also removes
    // Unicode spaces such as U+00A0, U+3000 and U+2028, while "http:/example.com" is refused for
    // its missing slash.
    std::optional<std::string> opened;  // none: refused before anything ran
  } cases[] = {
      {"  HTTPS://Example.com/Path?q=A  ", "HTTPS://Example.com/Path?q=A"},
      {"http://localhost:1420", "http://localhost:1420"},
      {"\u00a0\u3000https://example.com\u2028\n", "https://example.com"},
      {"HtTp://x", "HtTp://x"},
      {"file:///etc/passwd", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
      {"ftp://example.com", std::nullopt},
      {"http:/example.com", std::nullopt},
      {"https//example.com", std::nullopt},
      {"", std::nullopt},
      {"x https://example.com", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ShellFixture f;
    auto answer = open_url(f, c.url).get();
    if (c.opened) {
      EXPECT_EQ(answer, NULL_ANSWER);
      ASSERT_EQ(f.launcher.runs.size(), 1u);
      EXPECT_EQ(f.launcher.runs[0].target, *c.opened);
    } else {
      EXPECT_EQ(answer, Answer(Rejection{"refusing to open a non-http(s) URL"}));
      EXPECT_TRUE(f.launcher.runs.empty());
    }
  }
}

TEST(OpenUrl, ReportsAnOpenerThatFailsToStartOrFails) {
  ShellFixture f;
  f.launcher.start_failure = "No such file or directory (os error 2)";
  EXPECT_EQ(open_url(f, "https://example.com").get(), Answer(Rejection{"No such file or directory (os error 2)"}));
  // Cleared so that the second call gets past the start and reaches the exit status.
  f.launcher.start_failure.reset();
  f.launcher.exit_status = 4;
  EXPECT_EQ(open_url(f, "https://example.com").get(),
            Answer(Rejection{"Launcher \"xdg-open\" \"https://example.com\" failed with exit status: 4"}));
}

TEST(OpenUrl, AnOpenerThatFailsAMomentAfterItStartedIsReportedToo) {
  ShellFixture f;
  f.launcher.keeps_running = true;
  auto answer = open_url(f, "https://example.com");
  wait_until_running(f, 1);
  // The opener has started but not settled, so an answer at this point would come too early to
  // carry its failure.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "answered before the opener settled";
  f.launcher.finish(4);
  EXPECT_EQ(answer.get(), Answer(Rejection{"Launcher \"xdg-open\" \"https://example.com\" failed with exit status: 4"}));
}

TEST(OpenUrl, AnOpenerStillRunningIsNotWaitedForAndItsLaterFailureIsLogged) {
  ShellFixture f;
  // The process id keeps test processes running at the same time out of each other's log
  // directory.
  const auto dir = std::filesystem::temp_directory_path() / ("mirelo-prefs-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(logging::init(dir, "Mirelo"));
  f.launcher.keeps_running = true;
  auto a = open_url(f, "https://example.com/a");
  // Waiting before the second start fixes the order of the openers, which the finish() calls below
  // rely on: the last one started ends first.
  wait_until_running(f, 1);
  auto b = open_url(f, "https://example.com/b");
  wait_until_running(f, 2);
  f.launcher.hand_over();  // both still run: the addresses count as handed over
  EXPECT_EQ(a.get(), NULL_ANSWER);
  EXPECT_EQ(b.get(), NULL_ANSWER);
  f.launcher.finish(0);  // b: nothing to say
  f.launcher.finish(5);  // a
  std::ifstream in(dir / "Mirelo.log");
  std::vector<std::string> lines;
  // Drops the varying start of each line and keeps the text from the module name on. A line
  // without that marker would make substr throw.
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find("][mirelo_lib")));
  // Exactly one line is expected, since the opener that ended with 0 logs nothing.
  EXPECT_EQ(lines, std::vector<std::string>{
                       "][mirelo_lib::prefs][WARN] [prefs] open_url: Launcher \"xdg-open\" \"https://example.com/a\" "
                       "failed with exit status: 5"});
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mirelo
