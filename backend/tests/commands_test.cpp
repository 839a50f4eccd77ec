/*
 * Runs command calls through the dispatcher against fake platform services and checks the answers.
 * Calls go either through the program's own command table, on an app with a config store in a
 * temporary directory, or through a small table defined here that isolates argument reading,
 * thread choice and exception handling. A reply collector hands each call a responder and turns
 * its answer into a future, so synchronous and pooled commands are checked the same way. Bodies
 * from the small table leave traces in shared globals, which the fixture resets before a test and
 * tests read once the answer has arrived.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <thread>

#include "app.h"
#include "commands.h"
#include "config.h"
#include "platform/fake/fake_credentials.h"
#include "platform/fake/fake_shell.h"

namespace mirelo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

/// Collects the one answer of a call, from whichever thread gives it.
struct Reply {
  // Shared ownership lets a responder outlive its Reply: if get() gives up after five seconds and
  // the Reply is destroyed, a late answer still lands in live state.
  std::shared_ptr<std::promise<Answer>> promise = std::make_shared<std::promise<Answer>>();
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  // Initialised from promise, so it has to stay declared after it; members are initialised in
  // declaration order.
  std::future<Answer> future = promise->get_future();

  // fetch_add returns the previous value, so the first answer sees 0 and fulfils the promise. A
  // second answer sees 1 and is merely counted, because a second set_value would throw instead of
  // leaving a count of 2 for the test to inspect.
  Responder responder() {
    return [promise = promise, count = count](Answer answer) {
      if (count->fetch_add(1) == 0) promise->set_value(std::move(answer));
    };
  }
  // Call this once per Reply: future.get() consumes the shared state, after which neither get()
  // nor answered() may touch the future. A command that stays silent becomes an ordinary
  // Rejection, so the test fails on a comparison instead of hanging.
  Answer get() {
    if (future.wait_for(5s) != std::future_status::ready) return Rejection{"no answer"};
    return future.get();
  }
  // A zero wait polls without blocking, which lets a test ask whether the answer came before
  // dispatch returned.
  bool answered() const { return future.wait_for(0s) == std::future_status::ready; }
};

// Drives the program's own command table. The app is declared last and so destroyed first, while
// the fakes whose addresses it was given still exist.
struct RealTable : ::testing::Test {
  fake::FakeShell shell;
  fake::FakeCredentialStore credentials;
  std::filesystem::path dir;
  std::shared_ptr<ConfigStore> config;
  std::unique_ptr<App> app;

  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable string and not
    // a literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "mirelo-commands-XXXXXX").string();
    dir = mkdtemp(pattern.data());
    config = ConfigStore::load(dir / "config.json");
    app = std::make_unique<App>(platform::Platform{.shell = &shell, .credentials = &credentials});
    // The fixture keeps its own shared_ptr to the store, so a test can look directly at what a
    // command did or did not save.
    app->manage(config);
  }
  // Pools are joined before the directory goes, so that pooled work does not meet a half-removed
  // directory.
  void TearDown() override {
    app->join_pools();
    std::filesystem::remove_all(dir);
  }

  // Sends one call and waits for its answer. An unknown name returns at once, since waiting for a
  // reply that nobody will give would cost the full five seconds.
  Answer call(std::string name, CallBody body, bool* handled = nullptr) {
    Reply reply;
    bool found = dispatch_command(*app, Call{std::move(name), std::move(body), reply.responder()});
    if (handled) *handled = found;
    if (!found) return Rejection{"not handled"};
    Answer answer = reply.get();
    // Reply ignores a second answer, so the counter is what reveals one given by this point.
    EXPECT_EQ(*reply.count, 1);
    return answer;
  }
};

// The near misses differ by case, a trailing space or a missing suffix. Being left to the shell
// means two things together: dispatch returns false, and the responder has not been used, so
// someone else can still answer.
TEST_F(RealTable, NamesMatchExactlyAndUnknownOnesAreLeftToTheShell) {
  for (std::string name : {"quit_App", "quit", "get_version ", "", "is_enhancer_enabled ", "Check_for_updates",
                           "initiate_openrouter_oauth", "cancel_openrouter_oauth"}) {
    Reply reply;
    EXPECT_FALSE(dispatch_command(*app, Call{name, json::object(), reply.responder()})) << name;
    EXPECT_FALSE(reply.answered()) << name;
  }
  // An empty optional here shows that neither "quit_App" nor "quit" reached the quit command.
  EXPECT_FALSE(shell.exit_code);
}

TEST_F(RealTable, PlatformAndVersionAnswerAtAnyTime) {
  // No licence record stored: neither is gated. Unused keys and raw bodies are ignored.
  EXPECT_EQ(call("get_platform", json::object()), Answer(json("linux")));
  EXPECT_EQ(call("get_version", json{{"unused", 1}}), Answer(json("2.4.0")));
  EXPECT_EQ(call("get_version", Bytes{1, 2, 3}), Answer(json("2.4.0")));
}

TEST_F(RealTable, QuitAsksTheShellToExitWithZero) {
  // Success without a value is a JSON null answer, which is distinct from a Rejection.
  EXPECT_EQ(call("quit_app", json::object()), Answer(json(nullptr)));
  EXPECT_EQ(shell.exit_code, 0);
}

// Makes exit() report failure, which forces quit_app onto its fallback of ending the process
// itself.
struct RefusingShell : fake::FakeShell {
  platform::Result<> exit(int) override { return std::unexpected(std::string("event loop gone")); }
};

TEST(QuitApp, EndsTheProcessWithZeroWhenTheShellRefuses) {
  // The threadsafe style starts the test binary afresh for the child instead of continuing from a
  // plain fork, which matters because other threads may exist by now.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in a child process. If dispatch merely returned, the child would leave with 3
  // and fail the check for 0, so the two ways of ending cannot be confused.
  EXPECT_EXIT(
      {
        RefusingShell shell;
        App app(platform::Platform{.shell = &shell});
        dispatch_command(app, Call{"quit_app", json::object(), [](Answer) {}});
        std::exit(3);  // not reached when quit_app ends the process itself
      },
      ::testing::ExitedWithCode(0), "");
}

// Compares whole rejection texts, so wording, quoting and number format are all part of the
// contract with the page.
TEST_F(RealTable, ArgumentErrorsRejectWithTheirTextBeforeTheBodyRuns) {
  struct Case {
    std::string name;
    CallBody body;
    std::string text;
  };
  // The i32 rows separate two failures. An integer just outside the range, such as 2147483648 or
  // -2147483649, is an "invalid value", while a number held as floating point is an "invalid type"
  // even when it is whole, as with 2.0 or 1e9. A bytes payload has its own text, but a JSON array
  // body counts as an object lacking the key. With x absent and y null, x is reported because it
  // is read first.
  const std::vector<Case> cases = {
      {"start_capture", json{{"deviceId", 7}},
       "invalid args `deviceId` for command `start_capture`: invalid type: integer `7`, expected a string"},
      {"start_capture", json{{"deviceId", {{"id", "x"}}}},
       "invalid args `deviceId` for command `start_capture`: invalid type: map, expected a string"},
      {"start_capture", Bytes{0},
       "invalid args `deviceId` for command `start_capture`: command start_capture expected a value for key "
       "deviceId but the IPC call used a bytes payload"},
      {"save_pill_position", json{{"x", 10}},
       "invalid args `y` for command `save_pill_position`: command save_pill_position missing required key y"},
      {"save_pill_position", json{{"x", 1.5}, {"y", 0}},
       "invalid args `x` for command `save_pill_position`: invalid type: floating point `1.5`, expected i32"},
      {"save_pill_position", json::parse(R"({"x": 1e9, "y": 0})"),
       "invalid args `x` for command `save_pill_position`: invalid type: floating point `1000000000.0`, expected i32"},
      {"save_pill_position", json::parse(R"({"x": 0, "y": 2.0})"),
       "invalid args `y` for command `save_pill_position`: invalid type: floating point `2.0`, expected i32"},
      {"save_pill_position", json{{"x", 3000000000u}, {"y", 0}},
       "invalid args `x` for command `save_pill_position`: invalid value: integer `3000000000`, expected i32"},
      {"save_pill_position", json{{"x", 2147483648}, {"y", 0}},
       "invalid args `x` for command `save_pill_position`: invalid value: integer `2147483648`, expected i32"},
      {"save_pill_position", json{{"x", 0}, {"y", -2147483649}},
       "invalid args `y` for command `save_pill_position`: invalid value: integer `-2147483649`, expected i32"},
      {"save_pill_position", json{{"x", "5"}, {"y", 0}},
       "invalid args `x` for command `save_pill_position`: invalid type: string \"5\", expected i32"},
      {"save_pill_position", json{{"y", nullptr}},
       "invalid args `x` for command `save_pill_position`: command save_pill_position missing required key x"},
      {"set_click_through", json{{"enable", "true"}},
       "invalid args `enable` for command `set_click_through`: invalid type: string \"true\", expected a boolean"},
      {"set_click_through", json{{"enable", nullptr}},
       "invalid args `enable` for command `set_click_through`: invalid type: unit value, expected a boolean"},
      {"set_click_through", json{{"enable", 1}},
       "invalid args `enable` for command `set_click_through`: invalid type: integer `1`, expected a boolean"},
      {"set_window_mode", json{{"mode", "full"}},
       "invalid args `mode` for command `set_window_mode`: unknown variant `full`, expected one of `pill`, "
       "`settings`, `error`"},
      {"set_window_mode", json::array({"pill"}),
       "invalid args `mode` for command `set_window_mode`: command set_window_mode missing required key mode"},
      {"set_vocabulary", json::object(),
       "invalid args `entries` for command `set_vocabulary`: command set_vocabulary missing required key entries"},
      {"paste_text", Bytes{'h', 'i'},
       "invalid args `text` for command `paste_text`: command paste_text expected a value for key text but the "
       "IPC call used a bytes payload"},
      {"paste_text", json{{"text", json::array({"a"})}},
       "invalid args `text` for command `paste_text`: invalid type: sequence, expected a string"},
      {"paste_text", json{{"text", true}},
       "invalid args `text` for command `paste_text`: invalid type: boolean `true`, expected a string"},
      {"update_hotkey", json{{"hotkey", -3}},
       "invalid args `hotkey` for command `update_hotkey`: invalid type: integer `-3`, expected a string"},
      {"open_url", json{{"url", nullptr}},
       "invalid args `url` for command `open_url`: invalid type: unit value, expected a string"},
      {"set_auto_start", json{{"enabled", "yes"}},
       "invalid args `enabled` for command `set_auto_start`: invalid type: string \"yes\", expected a boolean"},
      {"set_always_show_overlay", json::object(),
       "invalid args `enabled` for command `set_always_show_overlay`: command set_always_show_overlay missing "
       "required key enabled"},
  };
  for (const auto& c : cases) {
    // Names the command in a failure message, since the loop shares one assertion among the cases.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.name, c.body), Answer(Rejection{c.text}));
  }
  // None of the bodies ran: nothing stored, no window touched, nothing sent to the page.
  EXPECT_EQ(config->get("pillPosition"), std::nullopt);
  EXPECT_EQ(config->get("vocabulary"), std::nullopt);
  EXPECT_EQ(config->get("alwaysShowOverlay"), std::nullopt);
  EXPECT_TRUE(shell.main->calls().empty());
  EXPECT_TRUE(shell.events().empty());
}

// --- the dispatcher's mechanics, on a table of its own ------------------------------------

struct Seen {
  std::mutex mutex;
  std::thread::id thread;
  Bytes bytes;
  int runs = 0;
};
// Tests read this without the lock, which works because they first receive the answer: the body
// finishes writing before its result is handed to the promise, and fetching the future orders that
// write before the read.
Seen seen;
// Must point to a live latch before "task" is dispatched with valid arguments, because
// waiting_body dereferences it unchecked. The latch has to stay alive until that body has finished
// waiting.
std::latch* release_task = nullptr;

Answer record_body(App&, const cmd::Args& args) {
  std::lock_guard lock(seen.mutex);
  ++seen.runs;
  seen.thread = std::this_thread::get_id();
  seen.bytes = args.bytes();
  return json("done");
}

// Reads arguments by column index and echoes them in the same order, so a mixed-up column shows in
// the answer. An absent optional is echoed as null: flag true, name "a", no maybe and count 7 give
// [true, "a", null, 7].
Answer typed_body(App&, const cmd::Args& args) {
  json out = json::array();
  out.push_back(args.get<bool>(0));
  out.push_back(args.get<std::string>(1));
  auto optional = args.get<std::optional<std::string>>(2);
  out.push_back(optional ? json(*optional) : json(nullptr));
  out.push_back(args.get<std::int32_t>(3));
  return out;
}

// Waits before record_body takes the mutex, so a blocked task does not hold up anything else that
// needs the shared record.
Answer waiting_body(App& app, const cmd::Args& args) {
  release_task->wait();
  return record_body(app, args);
}

// Serves as both a synchronous and a pooled command, to show that an exception becomes a rejection
// on either path.
Answer throwing_body(App&, const cmd::Args&) { throw std::runtime_error("state not managed: Engine"); }

// The table is a function-local static, so its rows outlive the dispatch call; a task may still be
// running after dispatch has returned.
const std::vector<cmd::Command>& test_table() {
  using enum cmd::Kind;
  // The third field of an argument, set for "maybe", lets it be absent. "raw" has no argument
  // columns, so it accepts a bytes body without an argument error.
  static const std::vector<cmd::Command> table = {
      {"typed", Sync,
       {{"flag", cmd::read_bool_arg},
        {"name", cmd::read_text_arg},
        {"maybe", cmd::read_optional_text_arg, true},
        {"count", cmd::read_i32_arg}},
       typed_body},
      {"raw", Sync, {}, record_body},
      {"task", Task, {{"name", cmd::read_text_arg}}, waiting_body},
      {"throws", Sync, {}, throwing_body},
      {"throws_later", Task, {}, throwing_body},
  };
  return table;
}

// Uses the table above instead of the program's own. The shared record is global and survives from
// one test to the next, so SetUp clears the run count and bytes that later tests compare.
struct OwnTable : ::testing::Test {
  fake::FakeShell shell;
  App app{platform::Platform{.shell = &shell}};
  void SetUp() override {
    std::lock_guard lock(seen.mutex);
    seen.runs = 0;
    seen.bytes.clear();
  }
  Answer call(std::string name, CallBody body) {
    Reply reply;
    if (!cmd::dispatch(app, Call{std::move(name), std::move(body), reply.responder()}, test_table()))
      return Rejection{"not handled"};
    return reply.get();
  }
};

TEST_F(OwnTable, ReadsEveryKindInColumnOrder) {
  struct Case {
    json body;
    json answer;
  };
  // An absent "maybe" and an explicit null both read as no value, and unknown keys such as "extra"
  // are ignored. The counts include both ends of the i32 range, and a literal -0 is accepted as
  // the integer 0.
  const std::vector<Case> cases = {
      {{{"flag", true}, {"name", "a"}, {"maybe", "b"}, {"count", 7}}, {true, "a", "b", 7}},
      {{{"flag", false}, {"name", ""}, {"count", -2147483648}}, {false, "", nullptr, -2147483648}},
      {{{"flag", false}, {"name", "x"}, {"maybe", nullptr}, {"count", 2147483647}, {"extra", {1, 2}}},
       {false, "x", nullptr, 2147483647}},
      {json::parse(R"({"flag": true, "name": "\u00e9", "count": -0})"), {true, "\xC3\xA9", nullptr, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(call("typed", c.body), Answer(c.answer)) << c.body;

  // The first failing argument decides the text, in column order.
  EXPECT_EQ(call("typed", json{{"count", 1.5}, {"name", 3}}),
            Answer(Rejection{"invalid args `flag` for command `typed`: command typed missing required key flag"}));
  // "name" is missing while "maybe" and "count" are also wrong; the earlier column wins.
  EXPECT_EQ(call("typed", json{{"flag", true}, {"maybe", 3}, {"count", 1.5}}),
            Answer(Rejection{"invalid args `name` for command `typed`: command typed missing required key name"}));
  // Optional means absent or null, not lenient: a value of the wrong type is still rejected.
  EXPECT_EQ(call("typed", json{{"flag", true}, {"name", "n"}, {"maybe", 3}, {"count", 1.5}}),
            Answer(Rejection{"invalid args `maybe` for command `typed`: invalid type: integer `3`, expected a string"}));
}

TEST_F(OwnTable, SynchronousCommandsAnswerOnTheCallingThreadWithTheRawBody) {
  Reply reply;
  ASSERT_TRUE(cmd::dispatch(app, Call{"raw", Bytes{0, 0, 0x80, 0x3f}, reply.responder()}, test_table()));
  // Asserted before get(), because get() would also wait for a late answer and hide a command that
  // had moved to another thread.
  ASSERT_TRUE(reply.answered());  // before dispatch returned
  EXPECT_EQ(reply.get(), Answer(json("done")));
  EXPECT_EQ(seen.thread, std::this_thread::get_id());
  EXPECT_EQ(seen.bytes, (Bytes{0, 0, 0x80, 0x3f}));

  // A JSON body yields empty bytes, replacing the four recorded by the previous call.
  EXPECT_EQ(call("raw", json::object()), Answer(json("done")));
  EXPECT_TRUE(seen.bytes.empty());
}

TEST_F(OwnTable, TasksReturnAtOnceAndAnswerFromTheWorkerPool) {
  // Holds the task's body back until the checks below have seen the dispatcher return without an
  // answer.
  std::latch release(1);
  release_task = &release;
  Reply reply;
  ASSERT_TRUE(cmd::dispatch(app, Call{"task", json{{"name", "n"}}, reply.responder()}, test_table()));
  // The body is still waiting, so the dispatcher cannot have waited for it.
  EXPECT_FALSE(reply.answered());
  release.count_down();
  EXPECT_EQ(reply.get(), Answer(json("done")));
  EXPECT_NE(seen.thread, std::this_thread::get_id());
  EXPECT_EQ(*reply.count, 1);

  // A task reads its own arguments: the failure is answered by the task, and its body never runs.
  EXPECT_EQ(call("task", Bytes{1}),
            Answer(Rejection{"invalid args `name` for command `task`: command task expected a value for key name but "
                             "the IPC call used a bytes payload"}));
  // The single run belongs to the first task. The latch is already open, so a wrongly started
  // second body would not block but would raise this to 2.
  EXPECT_EQ(seen.runs, 1);
}

// The exception's what() text becomes the rejection text unchanged.
TEST_F(OwnTable, AFailingBodyStillAnswersOnce) {
  EXPECT_EQ(call("throws", json::object()), Answer(Rejection{"state not managed: Engine"}));
  EXPECT_EQ(call("throws_later", json::object()), Answer(Rejection{"state not managed: Engine"}));
}

TEST(DescribeUnexpected, NamesValuesAsTheJsonReaderDoes) {
  struct Case {
    json value;
    std::string text;
  };
  // Floats keep a decimal point and avoid exponents, so 1e16 is written out and 2.0 does not look
  // like an integer. 0.1 + 0.2 shows the digits needed to read back the same double. The
  // twenty-one-digit literal exceeds 64 bits and therefore parses as a float. The string with an
  // embedded NUL needs its explicit length of 5, or it would end after "a".
  const std::vector<Case> cases = {
      {json(nullptr), "unit value"},
      {json(true), "boolean `true`"},
      {json(false), "boolean `false`"},
      {json(7), "integer `7`"},
      {json(-7), "integer `-7`"},
      {json(18446744073709551615u), "integer `18446744073709551615`"},
      {json(1.5), "floating point `1.5`"},
      {json(-0.5), "floating point `-0.5`"},
      {json(1e9), "floating point `1000000000.0`"},
      {json(2.0), "floating point `2.0`"},
      {json(0.0), "floating point `0.0`"},
      {json(-0.0), "floating point `-0.0`"},
      {json(0.1 + 0.2), "floating point `0.30000000000000004`"},
      {json(123.456), "floating point `123.456`"},
      {json(1e15), "floating point `1000000000000000.0`"},
      {json(1e16), "floating point `10000000000000000.0`"},
      {json(1.5e17), "floating point `150000000000000000.0`"},
      {json(0.0001), "floating point `0.0001`"},
      {json(0.00001), "floating point `0.00001`"},
      {json(0.000001), "floating point `0.000001`"},
      {json(-2.5e-7), "floating point `-0.00000025`"},
      {json::parse("100000000000000000000"), "floating point `100000000000000000000.0`"},
      {json("true"), "string \"true\""},
      {json("say \"hi\"\\ \n\t\r"), "string \"say \\\"hi\\\"\\\\ \\n\\t\\r\""},
      {json(std::string("a\0b\x01\x7f", 5)), "string \"a\\0b\\u{1}\\u{7f}\""},
      {json("caf\xC3\xA9 \xE2\x9C\x93 it's"), "string \"caf\xC3\xA9 \xE2\x9C\x93 it's\""},
      {json::array({1}), "sequence"},
      {json::array(), "sequence"},
      {json::object(), "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(cmd::describe_unexpected(c.value), c.text) << c.value.dump();
}

TEST(SimpleResult, AlwaysCarriesBothKeys) {
  // On success the error key is present as null, so a reader can look at both keys without testing
  // for them. The ordered JSON type also makes key order part of the comparison.
  EXPECT_EQ(SimpleResult::ok().to_json(), (nlohmann::ordered_json{{"success", true}, {"error", nullptr}}));
  EXPECT_EQ(SimpleResult::failure("download already in progress").to_json(),
            (nlohmann::ordered_json{{"success", false}, {"error", "download already in progress"}}));
}

}  // namespace
}  // namespace mirelo
