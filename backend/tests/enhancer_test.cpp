/*
 * Checks the rewriting of dictated text by a chat model, from the pure parts up to the whole
 * transcription command. The first tests compare prompts, limits, request JSON and reply reading
 * with fixed expected values and need no app. Fixtures then build on one another: one holds
 * settings and credentials in a temporary directory, one adds an accepted EULA, a key and a local
 * HTTP server, and one captures the log. Tests with a server set the reply first, then call the
 * enhancer, and only then look at what the server recorded.
 */
#include "enhancer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "speech_fixture.h"
#include "stub_server.h"
#include "transcribe.h"
#include "updater.h"

namespace mirelo {
namespace {

using testing_support::StubServer;
using testing_support::TempDir;

// Digests of the two prompt texts, taken from the product's own wording with an independent tool.
constexpr std::string_view SYSTEM_PROMPT_SHA256 = "d2adb470d5b78a04f9ddba47841bd175b7204a4bb2325122ba0b4188b8b40c26";
constexpr std::string_view VOCABULARY_PROMPT_SHA256 = "5e0595b87d3d0f0bb717c9266703830de00e5a28f1a7b9dafa6750bb6c4046d5";

// Size and digest together pin each byte of both texts, so a change of wording must update the
// matching size and digest here too. The prefix checks add nothing to that strictness but make a
// failure easier to read. The vocabulary text starts with a blank line of its own because it is
// appended straight onto the system prompt.
TEST(EnhancerPrompt, FixedTextsAreWordForWord) {
  EXPECT_EQ(SYSTEM_PROMPT.size(), 1960u);
  EXPECT_EQ(testing_support::sha256_hex(SYSTEM_PROMPT), SYSTEM_PROMPT_SHA256);
  EXPECT_EQ(VOCABULARY_PROMPT.size(), 349u);
  EXPECT_EQ(testing_support::sha256_hex(VOCABULARY_PROMPT), VOCABULARY_PROMPT_SHA256);
  EXPECT_TRUE(SYSTEM_PROMPT.starts_with("You are a dictation post-processor."));
  EXPECT_TRUE(VOCABULARY_PROMPT.starts_with("\n\nVocabulary: "));
}

// With no entries the system prompt stays bare, without the vocabulary header. In an entry the
// first member lists the misheard forms and the second is the right spelling, while the printed
// line puts the right spelling first. Each line starts with its line feed, so the result does not
// end in one.
TEST(EnhancerPrompt, VocabularyLinesFollowTheInstructions) {
  EXPECT_EQ(build_system_prompt({}), SYSTEM_PROMPT);
  const std::vector<VocabularyEntry> entries = {
      {{"cube cuttle", "cube control"}, "kubectl"},
      {{"say \"hi\""}, "Hi \"there\""},  // quotation marks go in as they are
  };
  EXPECT_EQ(build_system_prompt(entries),
            std::string(SYSTEM_PROMPT) + std::string(VOCABULARY_PROMPT) +
                "\n- \"kubectl\" (misheard as: \"cube cuttle\", \"cube control\")"
                "\n- \"Hi \"there\"\" (misheard as: \"say \"hi\"\")");
}

// A slug needs exactly one slash with something on both sides, ASCII characters only, and at most
// 128 bytes in total. The two long rows sit on that edge: "a/" plus 126 letters is 128 bytes and
// passes, one letter more fails. The row with a trailing line feed guards against a match that
// tolerates a line end.
TEST(EnhancerModel, SlugRule) {
  const std::pair<std::string, bool> cases[] = {
      {"google/gemini-3.1-flash-lite", true},
      {"x/y:free", true},
      {"A_b.c/D-e:9", true},
      {"model-4", false},
      {"/model", false},
      {"model/", false},
      {"a/b/c", false},
      {"a b/c", false},
      {"a/b\n", false},
      {"a/é", false},
      {"", false},
      {"/", false},
      {"a/" + std::string(126, 'b'), true},   // 128 bytes
      {"a/" + std::string(127, 'b'), false},  // 129 bytes
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(is_valid_model_slug(id), valid) << id;
}

// The rows fit 2 * (length / 4) + 258 tokens with whole-number division, held between 1024 and
// 8192, and 15 + length / 200 seconds, at most 90. For 1540 bytes that is 2 * 385 + 258 = 1028
// tokens and 15 + 7 = 22 seconds. Neighbouring rows such as 1539 and 1540, or 14999 and 15000,
// catch a change in rounding or in either bound.
TEST(EnhancerLimits, TokensAndSecondsFromTheByteLength) {
  const std::tuple<std::size_t, std::uint32_t, std::uint64_t> cases[] = {
      {0, 1024, 15},       {199, 1024, 15},      {200, 1024, 16},      {1535, 1024, 22},
      {1536, 1026, 22},    {1539, 1026, 22},     {1540, 1028, 22},     {14999, 7756, 89},
      {15000, 7758, 90},   {15867, 8190, 90},    {15868, 8192, 90},    {1000000, 8192, 90},
  };
  for (const auto& [length, tokens, seconds] : cases) {
    EXPECT_EQ(max_tokens(length), tokens) << length;
    EXPECT_EQ(enhancement_time_limit(length), seconds) << length;
  }
}

// The body is compared as text, not as parsed JSON, so member order and the absence of spaces
// count. Names are sorted at both levels: max_tokens, messages, model, temperature, and content
// before role. The blank before "Hi" must survive, since the user's text is sent untrimmed.
TEST(EnhancerRequest, BodyIsCompactWithMembersInNameOrder) {
  const ChatRequest request{max_tokens(3), build_system_prompt({}), " Hi", "google/gemini-3.1-flash-lite"};
  EXPECT_EQ(request.to_json(), R"({"max_tokens":1024,"messages":[{"content":)" + nlohmann::json(SYSTEM_PROMPT).dump() +
                                   R"(,"role":"system"},{"content":" Hi","role":"user"}],"model":"google/gemini-3.1-flash-lite","temperature":0})");
  // Line feeds, quotation marks and non-ASCII text are escaped the JSON way, not dropped.
  EXPECT_NE(request.to_json().find(R"(\"can you draft me an email\" stays a request to you — never)"), std::string::npos);
}

TEST(EnhancerReply, EveryReplyForm) {
  struct Case {
    std::string_view reply;
    std::expected<std::string, std::string> result;
  };
  const auto fail = [](std::string text) { return std::unexpected(std::move(text)); };
  const std::string empty = "Empty response from OpenRouter";
  // An error object wins even when choices are present, and a null error counts as absent. Only
  // the first choice is read: an empty first one fails although the second has text. A
  // finish_reason of "length" fails even with content there, because a cut-off rewrite would lose
  // dictated words. In the array forms position replaces the name: a reply is [choices, error], a
  // choice is [message, finish_reason], and a message is [content]. Control characters go before
  // the ends are trimmed, so an escape character in front of a no-break space does not shield it.
  const Case cases[] = {
      {R"({"error":{"message":"Invalid model"},"choices":[{"message":{"content":"x"}}]})", fail("Invalid model")},
      {R"({"error":{}})", fail("OpenRouter API error")},
      {R"({"error":{"message":null,"code":401}})", fail("OpenRouter API error")},
      {R"({"error":null,"choices":[]})", fail(empty)},
      {R"({})", fail(empty)},
      {R"({"choices":null})", fail(empty)},
      {R"({"id":"gen-1","choices":[{"finish_reason":"stop","message":{"role":"assistant","content":"  word  "}}],"usage":{"total_tokens":3}})",
       "word"},
      {R"({"choices":[{"finish_reason":"length","message":{"content":"complete"}},{"message":{"content":"second"}}]})",
       fail("OpenRouter response truncated at max_tokens")},
      {R"({"choices":[{"message":{"content":""}},{"message":{"content":"second"}}]})", fail(empty)},
      {R"({"choices":[{"message":{"role":"assistant","content":null}}]})", fail(empty)},
      {R"({"choices":[{"message":{"content":" \u2003\n"}}]})", fail(empty)},
      {R"({"choices":[{"finish_reason":"stop"}]})", fail(empty)},
      {R"({"choices":[{"message":null,"finish_reason":"length"}]})", fail("OpenRouter response truncated at max_tokens")},
      // The array forms of each record, null members read as absent.
      {R"([[[["\u00a0Hello\u3000"],"stop"]],null])", "Hello"},
      {R"([null,["array error"]])", fail("array error")},
      {" \n{\"choices\":[{\"message\":{\"content\":\"ok\"}}]}\n\t", "ok"},
      // Control characters never reach the paste, and a NUL does not end the text.
      {R"({"choices":[{"message":{"content":"Hello\u001b[2J there\u0007 friend\u0000 and the rest"}}]})",
       "Hello[2J there friend and the rest"},
      {R"({"choices":[{"message":{"content":"\u0085a\u009f\u007fb\r\nc\rd\te\u00a0f\u0080"}}]})", "ab\nc\nd\te\u00a0f"},
      {R"({"choices":[{"message":{"content":"\u0001\u0000\u001b "}}]})", fail(empty)},
      {R"({"choices":[{"message":{"content":"\u001b\u00a0 Kept \r\n"}}]})", "Kept"},
  };
  for (const auto& c : cases) {
    // Reading and judging are two steps. read_chat_response must accept each of these replies,
    // even those carrying an error, and check_chat_response then turns the record into text or a
    // failure message.
    auto read = read_chat_response(c.reply);
    ASSERT_TRUE(read) << c.reply << ": " << read.error();
    EXPECT_EQ(check_chat_response(*read), c.result) << c.reply;
  }
  // These fail in the reading step already: repeated names at either level, a second value after
  // the first, arrays with too few or too many elements, members of the wrong type, and empty
  // input.
  for (std::string_view bad : {R"(not json)", R"({"choices":[],"choices":[]})", R"({"choices":[{"message":{"content":"a","content":"b"}}]})",
                               R"({"choices":[]} {})", R"([[]])", R"([null,null,null])", R"({"choices":[{"message":{"content":5}}]})",
                               R"({"error":"text"})", R"({"choices":{}})", R"("x")", ""}) {
    EXPECT_FALSE(read_chat_response(bad)) << bad;
  }
}

// Member order matters: speech is built from dir.path() and config refers into speech, so dir has
// to come first and config last.
class EnhancerSettings : public ::testing::Test {
 protected:
  // std::any keeps the exact type it is given, which is why callers spell out
  // std::optional<std::string> instead of passing a bare literal, which would be held as a const
  // char*.
  cmd::Args args(std::vector<std::any> values) { return cmd::Args(std::move(values), nullptr); }
  TempDir dir{"enhancer-settings"};
  testing_support::SpeechApp speech{dir.path() / "model"};
  ConfigStore& config = *speech.config;
};

// The three readers differ in strictness. The switch is on only for a JSON true, not for "true" or
// 1. The user's model is returned as stored, blanks and malformed slugs included, with only an
// empty string or a non-string read as none. The remote default must be a valid slug, or the
// built-in model is used.
TEST_F(EnhancerSettings, ReadersTakeOnlyTheirOwnTypes) {
  const std::pair<std::optional<nlohmann::json>, bool> enabled[] = {
      {std::nullopt, false}, {nullptr, false}, {"true", false}, {1, false}, {false, false}, {true, true}};
  for (const auto& [value, expected] : enabled) {
    ASSERT_TRUE(config.set(ENHANCER_ENABLED_KEY, value.value_or(nullptr)));
    EXPECT_EQ(read_enhancer_enabled(config), expected) << (value ? value->dump() : "absent");
  }
  const std::pair<nlohmann::json, std::optional<std::string>> model[] = {
      {nullptr, std::nullopt}, {"", std::nullopt}, {7, std::nullopt}, {" my/model ", " my/model "}, {"no slug", "no slug"}};
  for (const auto& [value, expected] : model) {
    ASSERT_TRUE(config.set(ENHANCER_MODEL_KEY, value));
    EXPECT_EQ(read_enhancer_model(config), expected) << value.dump();
  }
  const std::pair<nlohmann::json, std::string> remote[] = {
      {nullptr, "google/gemini-3.1-flash-lite"}, {"bad model", "google/gemini-3.1-flash-lite"},
      {42, "google/gemini-3.1-flash-lite"},      {"lab/model-2:free", "lab/model-2:free"}};
  for (const auto& [value, expected] : remote) {
    ASSERT_TRUE(config.set(REMOTE_DEFAULT_MODEL_KEY, value));
    EXPECT_EQ(enhancer_default_model(config), expected) << value.dump();
    EXPECT_EQ(cmd::enhancer_default_model(speech.app, args({})), Answer(expected));
  }
}

TEST_F(EnhancerSettings, CommandsStoreAndClear) {
  using J = nlohmann::ordered_json;
  EXPECT_EQ(cmd::is_enhancer_enabled(speech.app, args({})), Answer(J(false)));
  EXPECT_EQ(cmd::set_enhancer_enabled(speech.app, args({true})), Answer(J(nullptr)));
  EXPECT_EQ(cmd::is_enhancer_enabled(speech.app, args({})), Answer(J(true)));
  // Reads the file back from disk to show that the command saved the setting under this name and
  // did not just change it in memory.
  EXPECT_EQ(nlohmann::json::parse(testing_support::read_file(config.path()))["enhancerEnabled"], true);

  EXPECT_EQ(cmd::set_enhancer_model(speech.app, args({std::optional<std::string>(" my/model ")})), Answer(J(nullptr)));
  EXPECT_EQ(cmd::get_enhancer_model(speech.app, args({})), Answer(J(" my/model ")));
  // Blank text of any of these kinds, including the ideographic space U+3000, removes the setting
  // instead of storing it. A model is put back before each round so that there is something to
  // clear.
  for (std::optional<std::string> cleared : {std::optional<std::string>("  "), std::optional<std::string>(""),
                                             std::optional<std::string>("\u3000\n"), std::optional<std::string>()}) {
    ASSERT_TRUE(config.set(ENHANCER_MODEL_KEY, "a/b"));
    EXPECT_EQ(cmd::set_enhancer_model(speech.app, args({cleared})), Answer(J(nullptr)));
    EXPECT_FALSE(config.get(ENHANCER_MODEL_KEY).has_value());
    EXPECT_EQ(cmd::get_enhancer_model(speech.app, args({})), Answer(J(nullptr)));
  }

  EXPECT_EQ(cmd::enhancer_has_api_key(speech.app, args({})), Answer(J(false)));
  // An empty key still counts as present: the command tells whether the item exists, not whether
  // its text is usable.
  speech.credentials.put(KEYCHAIN_SERVICE, OPENROUTER_KEY_ITEM, "");
  EXPECT_EQ(cmd::enhancer_has_api_key(speech.app, args({})), Answer(J(true)));
  EXPECT_EQ(cmd::enhancer_clear_api_key(speech.app, args({})), Answer(J(nullptr)));
  EXPECT_EQ(cmd::enhancer_has_api_key(speech.app, args({})), Answer(J(false)));
  EXPECT_EQ(cmd::enhancer_clear_api_key(speech.app, args({})), Answer(J(nullptr)));  // nothing to delete
}

TEST_F(EnhancerSettings, SettingsRejectWithTheStoresErrorAndKeepTheValue) {
  // A directory where config.json should be makes every save fail.
  fake::FakeShell shell;
  // A second app with its own store is needed because the fixture's store can save. It borrows the
  // fixture's credentials.
  App app(platform::Platform{.shell = &shell, .credentials = &speech.credentials});
  auto store = std::make_shared<ConfigStore>(dir.path());
  app.manage(store);
  auto answer = cmd::set_enhancer_enabled(app, args({true}));
  ASSERT_TRUE(std::holds_alternative<Rejection>(answer));
  EXPECT_FALSE(std::get<Rejection>(answer).text.empty());
  // The new value stays in memory although the save failed and the command was rejected, so a
  // caller cannot take a rejection to mean that the old value is still in force.
  EXPECT_TRUE(read_enhancer_enabled(*store));
  EXPECT_TRUE(std::holds_alternative<Rejection>(cmd::set_enhancer_model(app, args({std::optional<std::string>("a/b")}))));
}

// Goes through dispatch_command with JSON arguments, where the tests above call the command
// functions directly. This covers the conversion of arguments and the exact error texts, which
// name the argument and the command.
TEST_F(EnhancerSettings, ArgumentsAreReadByTheCommandTable) {
  speech.app.manage(std::make_shared<PendingUpdate>());
  // The callback writes into a local by reference, so this helper suits only commands that answer
  // before dispatch_command returns. If none has come by then, the caller sees the "no answer"
  // rejection.
  auto call = [&](std::string name, nlohmann::json args) {
    std::optional<Answer> answer;
    EXPECT_TRUE(dispatch_command(speech.app, Call{name, CallBody(std::move(args)), [&](Answer a) { answer = std::move(a); }}));
    return answer.value_or(Rejection{"no answer"});
  };
  using J = nlohmann::ordered_json;
  EXPECT_EQ(call("set_enhancer_model", nlohmann::json::object()), Answer(J(nullptr)));  // absent reads as null
  EXPECT_EQ(call("set_enhancer_model", {{"model", 5}}),
            Answer(Rejection{"invalid args `model` for command `set_enhancer_model`: invalid type: integer `5`, expected a string"}));
  EXPECT_EQ(call("set_enhancer_enabled", {{"enabled", "yes"}}),
            Answer(Rejection{"invalid args `enabled` for command `set_enhancer_enabled`: invalid type: string \"yes\", expected a boolean"}));
  // A required argument that is absent gets a text of its own, unlike the optional model above,
  // whose absence clears the setting.
  EXPECT_EQ(call("set_auto_update_enabled", nlohmann::json::object()),
            Answer(Rejection{"invalid args `enabled` for command `set_auto_update_enabled`: command set_auto_update_enabled missing required key enabled"}));
  for (const char* name : {"is_enhancer_enabled", "get_enhancer_model", "enhancer_default_model", "enhancer_has_api_key",
                           "enhancer_clear_api_key", "get_pending_update", "clear_pending_update", "get_auto_update_enabled"})
    EXPECT_FALSE(std::holds_alternative<Rejection>(call(name, nlohmann::json::object()))) << name;
}

// Starts each test with both conditions for sending met, the accepted EULA and a stored key, so a
// test about a failure takes away just the one it is about.
class EnhanceTranscript : public EnhancerSettings {
 protected:
  void SetUp() override {
    speech.accept_eula();
    speech.credentials.put(KEYCHAIN_SERVICE, OPENROUTER_KEY_ITEM, "sk-or-test");
  }
  // Passes the local server's address as the endpoint, so requests stay on this machine.
  std::expected<std::string, std::string> enhance(std::string_view raw, const std::vector<VocabularyEntry>& entries = {}) {
    return enhance_transcript(speech.credentials, config, raw, entries, server.url("/api/v1/chat/completions"));
  }
  // The additional braces around the choice make choices an array holding one object. Without them
  // nlohmann::json would read the name and value pairs as an object, and the reply would have the
  // wrong shape.
  static std::string reply_with(std::string_view content) {
    return nlohmann::json{{"choices", {{{"message", {{"content", content}}}, {"finish_reason", "stop"}}}}}.dump();
  }
  StubServer server;
};

// Blanks are treated differently on the way out and back: the raw text and the chosen model are
// sent with theirs, while the reply loses its outer ones. The expected 1024 tokens are the lower
// bound, since the raw text is only 9 bytes long.
TEST_F(EnhanceTranscript, SendsOneRequestWithTheHeadersAndBody) {
  server.reply(200, reply_with(" Cleaned text. "));
  ASSERT_TRUE(config.set(ENHANCER_MODEL_KEY, " my/model "));
  const std::vector<VocabularyEntry> entries = {{{"cube cuttle"}, "kubectl"}};
  EXPECT_EQ(enhance(" raw text", entries), "Cleaned text.");

  const auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  const auto& request = received[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/api/v1/chat/completions");
  EXPECT_EQ(request.header("Authorization"), "Bearer sk-or-test");
  EXPECT_EQ(request.header("HTTP-Referer"), "https://mirelo.app");
  EXPECT_EQ(request.header("X-Title"), "Mirelo");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("User-Agent"), "Mirelo/1.0");
  EXPECT_EQ(request.body, (ChatRequest{1024, build_system_prompt(entries), " raw text", " my/model "}.to_json()));
}

// No model is set by the user here, since that would take precedence over both defaults. The first
// request is made before a remote default exists and the second after, so the two bodies show each
// step of the fallback.
TEST_F(EnhanceTranscript, ModelFallsBackToTheRemoteDefaultThenTheBuiltIn) {
  server.reply(200, reply_with("x"));
  ASSERT_TRUE(enhance("a"));
  ASSERT_TRUE(config.set(REMOTE_DEFAULT_MODEL_KEY, "lab/model-2:free"));
  ASSERT_TRUE(enhance("a"));
  const auto received = server.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(received[0].body)["model"], "google/gemini-3.1-flash-lite");
  EXPECT_EQ(nlohmann::json::parse(received[1].body)["model"], "lab/model-2:free");
}

// An empty key differs from a missing one: it is sent, whereas a missing key fails before a
// request is made.
TEST_F(EnhanceTranscript, AStoredEmptyKeyIsSentAsIs) {
  speech.credentials.put(KEYCHAIN_SERVICE, OPENROUTER_KEY_ITEM, "");
  server.reply(200, reply_with("x"));
  ASSERT_TRUE(enhance("a"));
  ASSERT_EQ(server.received().size(), 1u);
  // "Bearer " with nothing after the blank; the server drops the trailing blank when reading it.
  EXPECT_EQ(server.received()[0].header("Authorization"), "Bearer");
}

// Each reply carries a body that would be accepted with status 200, which shows that the status is
// judged first and the body ignored. A code without a known phrase, such as 599, gets a
// placeholder in its place.
TEST_F(EnhanceTranscript, StatusesOutsideTwoHundredFailWithTheirReasonPhrase) {
  const std::pair<int, std::string> cases[] = {
      {401, "OpenRouter HTTP 401 Unauthorized"},
      {429, "OpenRouter HTTP 429 Too Many Requests"},
      {500, "OpenRouter HTTP 500 Internal Server Error"},
      {302, "OpenRouter HTTP 302 Found"},  // a redirect without a target ends there
      {599, "OpenRouter HTTP 599 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) {
    server.reply(status, reply_with("never read"));
    EXPECT_EQ(enhance("a"), std::unexpected(text)) << status;
  }
}

TEST_F(EnhanceTranscript, EveryFailureHasItsText) {
  server.reply(200, "not json");
  auto parsed = enhance("a");
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().starts_with("Failed to parse OpenRouter response: ")) << parsed.error();

  server.reply(200, R"({"choices":[{"message":{"content":"a"}}],"choices":[]})");
  EXPECT_TRUE(enhance("a").error().starts_with("Failed to parse OpenRouter response: "));

  server.reply(200, R"({"choices":[{"message":{"content":"x"},"finish_reason":"length"}]})");
  EXPECT_EQ(enhance("a"), std::unexpected(std::string("OpenRouter response truncated at max_tokens")));

  // Nothing is expected to listen on port 1 of the loopback address, so the connection itself
  // fails, not the reply.
  auto refused = enhance_transcript(speech.credentials, config, "a", {}, "http://127.0.0.1:1/api/v1/chat/completions");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("OpenRouter request failed: ")) << refused.error();

  const auto before = server.received().size();
  ASSERT_TRUE(speech.credentials.remove(KEYCHAIN_SERVICE, OPENROUTER_KEY_ITEM));
  EXPECT_EQ(enhance("a"), std::unexpected(std::string("OpenRouter API key not configured")));
  // The key is put back as the EULA is removed, so that each of the two checks is seen with only
  // its own condition missing.
  ASSERT_TRUE(speech.credentials.remove(KEYCHAIN_SERVICE, EULA_ITEM));
  speech.credentials.put(KEYCHAIN_SERVICE, OPENROUTER_KEY_ITEM, "sk-or-test");
  EXPECT_EQ(enhance("a"), std::unexpected(std::string("EULA not accepted")));
  EXPECT_EQ(server.received().size(), before);  // neither sent anything
}

/// A chat endpoint whose reply is a valid chat completion of any size, made as it is sent (with
/// a Content-Length or in chunks), that tells how much of it went out before the transfer ended.
class SizedReplyServer {
 public:
  // The handler is registered and the port bound before the thread starts, so port_ is already
  // known when url() is called. The wait for is_running() keeps a test from using the server
  // before its loop has begun.
  SizedReplyServer() {
    server_.Post(".*", [this](const httplib::Request&, httplib::Response& res) {
      std::size_t size = 0;
      bool chunked = false;
      {
        // Copies the settings under the lock and clears the outcome of the previous reply, so that
        // ended() reports on this transfer and a later serve() cannot change a reply already under
        // way.
        std::lock_guard lock(mutex_);
        size = size_;
        chunked = chunked_;
        sent_ = 0;
        ended_.reset();
      }
      // Sends at most 64 KiB per call, so a 64 MiB reply takes 1024 calls and is never held in
      // memory whole. Bytes are counted only after a successful write, and returning false makes
      // httplib end the transfer. The providers below copy this lambda because they run after the
      // handler has returned.
      auto piece = [this, size](std::size_t offset, httplib::DataSink& sink) {
        const std::size_t length = std::min<std::size_t>(64 * 1024, size - offset);
        const std::string data = body_part(size, offset, length);
        if (!sink.write(data.data(), data.size())) return false;
        std::lock_guard lock(mutex_);
        sent_ += data.size();
        return true;
      };
      // httplib calls this when the transfer is over, with false if it was broken off. It records
      // the outcome and wakes a waiting ended().
      auto released = [this](bool whole) {
        std::lock_guard lock(mutex_);
        ended_ = whole;
        changed_.notify_all();
      };
      if (chunked) {
        res.set_chunked_content_provider("application/json", [this, size, piece](std::size_t offset, httplib::DataSink& sink) {
          // In chunked form httplib does not know the total, so the provider itself must say when
          // the end is reached. With a Content-Length, httplib stops at size on its own.
          if (offset == size) {
            sink.done();
            return true;
          }
          return piece(offset, sink);
        }, released);
      } else {
        res.set_content_provider(size, "application/json", [piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          return piece(offset, sink);
        }, released);
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~SizedReplyServer() {
    // Stopping comes first because the thread stays in listen_after_bind() until then, and join()
    // would wait forever.
    server_.stop();
    thread_.join();
  }

  // The rewrite is short; the reply's size is made up by a member that is skipped.
  static constexpr std::string_view HEAD = R"({"choices":[{"finish_reason":"stop","message":{"content":"Done."}}],"padding":")";
  // A size passed to serve() must be at least HEAD and TAIL together, or the body is not complete
  // JSON.
  static constexpr std::string_view TAIL = R"("})";

  // Takes effect with the next request, so call it before the enhancer.
  void serve(std::size_t size, bool chunked) {
    std::lock_guard lock(mutex_);
    size_ = size;
    chunked_ = chunked;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/chat/completions"; }

  /// Waits until the reply has ended, whole or not; how many bytes of it were sent and whether all.
  std::optional<std::pair<std::size_t, bool>> ended() {
    std::unique_lock lock(mutex_);
    // The earlier outcome is cleared only when a new request arrives, so call this after the
    // request has been made; before it, the previous result would come back at once. Gives nullopt
    // if the transfer has not ended within 60 seconds.
    if (!changed_.wait_for(lock, std::chrono::seconds(60), [this] { return ended_.has_value(); })) return std::nullopt;
    return std::pair(sent_, *ended_);
  }

 private:
  // Works out each byte from its position alone, so pieces can be made independently. For a size
  // of 100, HEAD fills positions 0 to 78, the letter w 79 to 97, and TAIL the last two.
  static std::string body_part(std::size_t size, std::size_t offset, std::size_t length) {
    std::string part;
    for (std::size_t at = offset; at < offset + length; ++at) {
      if (at < HEAD.size())
        part += HEAD[at];
      else if (at >= size - TAIL.size())
        part += TAIL[at - (size - TAIL.size())];
      else
        part += 'w';
    }
    return part;
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Guards size_, chunked_, sent_ and ended_, which the test's thread and the server's threads
  // share.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t size_ = 0;
  bool chunked_ = false;
  std::size_t sent_ = 0;
  // Empty while no transfer has finished, then true if the whole reply went out and false if it
  // was broken off.
  std::optional<bool> ended_;
};

TEST_F(EnhanceTranscript, AReplyPastTheBoundIsRefusedWithoutReadingItAll) {
  SizedReplyServer big;
  struct Case {
    std::size_t size;
    bool taken;
  };
  // The bound itself is still accepted and one byte more is not. The 64 MiB row is there to show
  // that reading stops early.
  const Case cases[] = {
      {CHAT_REPLY_MAX_BYTES, true},
      {CHAT_REPLY_MAX_BYTES + 1, false},
      {64 * 1024 * 1024, false},
  };
  // Both forms are needed because a Content-Length announces the size in advance, while a chunked
  // reply shows it only as the bytes arrive.
  for (const bool chunked : {false, true}) {
    for (const auto& c : cases) {
      const std::string label = std::to_string(c.size) + (chunked ? " bytes in chunks" : " bytes with Content-Length");
      big.serve(c.size, chunked);
      auto enhanced = enhance_transcript(speech.credentials, config, "hello world", {}, big.url());
      const auto ended = big.ended();
      ASSERT_TRUE(ended) << label;
      if (c.taken) {
        ASSERT_TRUE(enhanced) << label << ": " << enhanced.error();
        EXPECT_EQ(*enhanced, "Done.") << label;
        EXPECT_TRUE(ended->second) << label;
        continue;
      }
      ASSERT_FALSE(enhanced) << label << ": taken";
      EXPECT_EQ(enhanced.error(),
                fmt::format("Failed to parse OpenRouter response: the reply is longer than {} bytes", CHAT_REPLY_MAX_BYTES))
          << label;
      // Checked only well past the bound: a reply one byte too long may have been sent completely
      // before the client gives up, so its outcome is not certain.
      if (c.size > 2 * CHAT_REPLY_MAX_BYTES) {
        // The transfer was given up: the server saw the connection go before it had sent it all.
        EXPECT_FALSE(ended->second) << label;
        EXPECT_LT(ended->first, c.size) << label;
      }
    }
  }
}

// The limit grows with the raw text, because the tokens asked for do. A reply can therefore be
// well formed and within the overall size bound and still be refused for being far longer than
// what was dictated.
TEST_F(EnhanceTranscript, ARewriteLongerThanItsTokensAllowIsRefused) {
  struct Case {
    std::size_t raw_bytes;
    std::uint32_t tokens;
  };
  // The shortest transcript gets the fewest tokens, a long one the most.
  for (const auto& c : {Case{12, 1024}, Case{16000, 8192}}) {
    const std::string raw(c.raw_bytes, 'a');
    ASSERT_EQ(max_tokens(raw.size()), c.tokens);
    // Sixteen bytes are allowed per token: 1024 tokens give 16384 bytes and 8192 give 131072. The
    // last rewrite below has exactly that many characters, but its first takes two bytes, so it is
    // one byte over and refused.
    const std::size_t most = std::size_t{c.tokens} * 16;
    // Bytes, not characters: a rewrite of two-byte characters is refused at half as many.
    for (const auto& [rewrite, taken] : {std::pair{std::string(most, 'w'), true}, std::pair{std::string(most + 1, 'w'), false},
                                         std::pair{"\u00e9" + std::string(most - 1, 'w'), false}}) {
      server.reply(200, reply_with(rewrite));
      const auto enhanced = enhance(raw);
      const std::string label = std::to_string(rewrite.size()) + " bytes for " + std::to_string(c.tokens) + " tokens";
      if (taken) {
        ASSERT_TRUE(enhanced) << label << ": " << enhanced.error();
        EXPECT_EQ(enhanced->size(), rewrite.size()) << label;
      } else {
        EXPECT_EQ(enhanced, std::unexpected(fmt::format(
                                "Failed to parse OpenRouter response: the rewrite is longer than {} tokens allow", c.tokens)))
            << label;
      }
    }
  }
}

// Builds on the settings fixture rather than the one with a server, so no key is stored. logs is
// declared before log because the capture is opened on its path.
class EnhancedTranscription : public EnhancerSettings {
 protected:
  TempDir logs{"enhancer-log"};
  testing_support::LogCapture log{logs.path()};
};

// Follows a failure through the whole command: the EULA is accepted, a model loaded and the
// enhancer switched on, but the missing key makes enhancement fail. The user must still get the
// recognised words, so the answer is an ordinary transcript, with the trailing blank that a
// rewrite would have lost.
TEST_F(EnhancedTranscription, FailedEnhancementKeepsTheRawTextWithOneWarning) {
  speech.accept_eula();
  testing_support::install_tiny_model(dir.path() / "model");
  ASSERT_EQ(testing_support::run_task(speech.app, cmd::load_model(speech.app, cmd::Args({}, nullptr))), Answer(nlohmann::json(nullptr)));
  ASSERT_TRUE(config.set(ENHANCER_ENABLED_KEY, true));  // but no key
  const CallBody body(testing_support::pcm_bytes(testing_support::tone(1.5)));
  EXPECT_EQ(testing_support::run_task(speech.app, cmd::transcribe_pcm(speech.app, testing_support::bytes_args(body))),
            Answer(TranscribeResult::transcript("hello world ").to_json()));
  // Comparing the whole list checks the number of lines as well as the wording, so a second
  // warning for the same failure would be noticed.
  EXPECT_EQ(log.lines("enhancement failed"), std::vector<std::string>{"WARN [transcribe] enhancement failed, using raw text"});
}

}  // namespace
}  // namespace mirelo
