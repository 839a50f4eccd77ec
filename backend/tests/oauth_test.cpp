/*
 * Tests the OpenRouter sign-in from its PKCE encoding up to the dispatched commands. The plain
 * tests call the helpers directly and trade codes with a KeyServer on 127.0.0.1. The SignIn
 * fixture runs whole attempts: the launcher receives the address and may request the callback port
 * from inside open_url, then the code goes to the KeyServer and the returned key into the
 * credential store. Attempts share OAUTH_ATTEMPT and one callback port, so raising the counter
 * ends an older waiter, and several tests check whether the port is still bound.
 */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <chrono>
#include <set>
#include <future>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "app.h"
#include "commands.h"
#include "enhancer.h"
#include "eula.h"
#include "keychain.h"
#include "loopback_client.h"
#include "oauth.h"
#include "platform/fake/fake_credentials.h"
#include "platform/system.h"

namespace mirelo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::free_port;
using testing_support::raw_get;

// True when no character falls outside the alphabet, so '=' padding fails. Empty text passes,
// which is why callers check the length separately.
bool is_base64url(const std::string& text) {
  return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos;
}

TEST(Pkce, Base64UrlIsUnpaddedWithTheUrlAlphabet) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
  };
  // The lengths cover one, two and three bytes in the last group. For example 0xfb 0xff splits
  // into the six-bit values 62, 63 and 60 (the last one filled up with two zero bits), which gives
  // "-_8" and exercises both characters that differ from plain base64.
  const Case cases[] = {
      {{}, ""},
      {{'f'}, "Zg"},
      {{'f', 'o'}, "Zm8"},
      {{'f', 'o', 'o'}, "Zm9v"},
      {{'f', 'o', 'o', 'b'}, "Zm9vYg"},
      {{0xfb, 0xff}, "-_8"},
      {{0xff, 0xff, 0xfe}, "___-"},
      // RFC 7636 appendix B: the 32 octets and the verifier made of them.
      {{116, 24, 223, 180, 151, 153, 224, 37, 79, 250, 96, 125, 216, 173, 187, 186,
        22, 212, 37, 77, 105, 214, 191, 240, 91, 88, 5, 88, 83, 132, 141, 121},
       "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64url_unpadded(c.bytes), c.text) << c.text;
}

TEST(Pkce, ChallengeMatchesTheRfc7636Example) {
  // The hash is taken over the verifier's text, not over the 32 octets it encodes.
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, EveryVerifierIsNewAnd43UrlSafeCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto verifier = make_code_verifier();
    // Has to be an ASSERT: the lines below dereference the verifier, which is undefined when it
    // holds an error.
    ASSERT_TRUE(verifier) << verifier.error();
    // 43 characters are what 32 bytes need without padding: 256 bits / 6 = 42.67, rounded up. The
    // challenge has the same length because a SHA-256 digest is also 32 bytes.
    EXPECT_EQ(verifier->size(), 43u);
    EXPECT_TRUE(is_base64url(*verifier)) << *verifier;
    const auto challenge = code_challenge(*verifier);
    EXPECT_EQ(challenge.size(), 43u);
    EXPECT_TRUE(is_base64url(challenge)) << challenge;
    seen.insert(*verifier);
  }
  // The set drops duplicates, so a single repeated verifier would leave fewer than 200 entries.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(AuthorizationUrl, CarriesTheEncodedCallbackAndTheChallengeInOrder) {
  EXPECT_EQ(percent_encode("https://mirelo.app/auth/callback"), "https%3A%2F%2Fmirelo.app%2Fauth%2Fcallback");
  // A space becomes %20 rather than '+', a literal '+' is escaped, and a UTF-8 character is
  // escaped byte by byte, so the two bytes of one letter give %C3%A9.
  EXPECT_EQ(percent_encode("aZ09-._~ +/?%\xC3\xA9"), "aZ09-._~%20%2B%2F%3F%25%C3%A9");
  EXPECT_EQ(authorization_url("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"),
            "https://openrouter.ai/auth?callback_url=https%3A%2F%2Fmirelo.app%2Fauth%2Fcallback"
            "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256");
}

TEST(KeyExchange, BodyIsCompactWithMembersInNameOrder) {
  // The fields are filled by position: code, challenge method, verifier.
  const KeyExchangeRequest request{"a b+c", "S256", "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"};
  EXPECT_EQ(request.to_json().dump(),
            R"({"code":"a b+c","code_challenge_method":"S256","code_verifier":"dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"})");
}

TEST(KeyExchange, TokenReplies) {
  struct Case {
    const char* body;
    // Empty both for a reply without a key and for one that does not parse; `valid` tells the two
    // apart. An empty key text still counts as a key here and is refused only by
    // exchange_code_for_key.
    std::optional<std::string> key;  // when the reply reads
    bool valid = true;
  };
  const Case cases[] = {
      {R"({"key":"sk-or-v1-abc"})", "sk-or-v1-abc"},
      {R"({"user_id":"u1","key":"sk-1","extra":{"nested":[1,null]}})", "sk-1"},
      {R"(  {"key":"sk-1"}  )", "sk-1"},
      {"\n{\"key\":\"sk-1\"}\r\n\t", "sk-1"},
      {R"({"key":"   "})", "   "},
      {R"({"key":""})", ""},
      {R"({"key":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"other":"x"})", std::nullopt},
      {R"(["sk-in-array"])", "sk-in-array"},
      {R"([null])", std::nullopt},
      {R"([])", std::nullopt, false},
      {R"(["a","b"])", std::nullopt, false},
      {R"({"key":"a","key":"b"})", std::nullopt, false},
      {R"({"key":null,"key":"b"})", std::nullopt, false},
      {R"({"key":5})", std::nullopt, false},
      {R"({"key":["sk"]})", std::nullopt, false},
      {R"({"key":"sk"} x)", std::nullopt, false},
      {R"({"key":"sk"}{})", std::nullopt, false},
      {R"("sk")", std::nullopt, false},
      {R"(null)", std::nullopt, false},
      {"", std::nullopt, false},
      {R"({"key":"sk")", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto reply = read_token_response(c.body);
    EXPECT_EQ(reply.has_value(), c.valid) << c.body;
    // A disagreement about validity was already reported above; the key is compared only when the
    // reply was read and was meant to be.
    if (reply && c.valid) {
      EXPECT_EQ(reply->key, c.key) << c.body;
    }
  }
}

/// OpenRouter's key-exchange endpoint on 127.0.0.1: answers every request with the set status and
/// body and remembers what it was sent.
class KeyServer {
 public:
  struct Seen {
    std::string method, path, accept, content_type, body;
  };
  KeyServer() {
    // Runs on the server's thread. The request is recorded before the reply goes out, so once a
    // client has its answer, seen() already contains that request.
    server_.Post("/api/v1/auth/keys", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      seen_.push_back({req.method, req.path, req.get_header_value("Accept"), req.get_header_value("Content-Type"), req.body});
      res.status = status;
      res.set_content(body, "application/json");
    });
    // Binding happens here, before the thread starts, so the port chosen by the system is known to
    // url() as soon as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~KeyServer() {
    // Stopping makes listen_after_bind return, which lets the join finish. The thread must be
    // joined before the members it uses are destroyed.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/auth/keys"; }
  // Returns a copy made under the lock, so a test can walk the list while the server thread adds
  // to it.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // The reply for the next request; tests change it between exchanges.
  int status = 200;
  std::string body = R"({"key":"sk-or-v1-test"})";

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

TEST(KeyExchange, StatusesAndRepliesBecomeTheKeyOrTheirTexts) {
  struct Case {
    int status;
    const char* body;
    // Either the key or the complete error text. The reply body is appended to the error
    // unchanged: " bad request \n" keeps its spaces and line break, and an empty body leaves the
    // text ending in ": ".
    std::expected<std::string, std::string> outcome;
  };
  const Case cases[] = {
      {200, R"({"key":"sk-or-v1-abc","user_id":null})", "sk-or-v1-abc"},
      {201, R"(["sk-201"])", "sk-201"},
      {200, R"({"key":""})", std::unexpected("No key returned from OpenRouter token exchange")},
      {200, R"({"key":null})", std::unexpected("No key returned from OpenRouter token exchange")},
      {200, R"({"data":1})", std::unexpected("No key returned from OpenRouter token exchange")},
      {200, R"([null])", std::unexpected("No key returned from OpenRouter token exchange")},
      {401, R"({"error":"invalid code"})", std::unexpected(R"(Token exchange failed (401 Unauthorized): {"error":"invalid code"})")},
      {400, " bad request \n", std::unexpected("Token exchange failed (400 Bad Request):  bad request \n")},
      {500, "", std::unexpected("Token exchange failed (500 Internal Server Error): ")},
      {599, "odd", std::unexpected("Token exchange failed (599 <unknown status code>): odd")},
  };
  KeyServer server;
  for (const auto& c : cases) {
    server.status = c.status;
    server.body = c.body;
    // The call returns only after the reply has arrived, so one server can serve all cases with
    // its status and body switched in between.
    EXPECT_EQ(exchange_code_for_key("the code", "the-verifier", server.url()), c.outcome) << c.status << " " << c.body;
  }
  // Replies that do not read: only the prefix is ours.
  for (const char* body : {R"({"key":"a","key":"b"})", R"({"key":7})", R"({"key":"sk"} trailing)", "<html>"}) {
    server.status = 200;
    server.body = body;
    auto outcome = exchange_code_for_key("c", "v", server.url());
    ASSERT_FALSE(outcome) << body;
    EXPECT_TRUE(outcome.error().starts_with("parse token response: ")) << outcome.error();
  }
  const auto seen = server.seen();
  ASSERT_FALSE(seen.empty());
  // The first entry belongs to the first case; its method, headers and body show what goes over
  // the wire.
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].accept, "application/json");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body, R"({"code":"the code","code_challenge_method":"S256","code_verifier":"the-verifier"})");
}

TEST(KeyExchange, AnUnreachableServerIsATransportFailure) {
  // Nothing is expected to listen on this port, so the connection itself fails and no HTTP status
  // exists to report.
  const auto port = free_port();
  auto outcome = exchange_code_for_key("c", "v", "http://127.0.0.1:" + std::to_string(port) + "/api/v1/auth/keys");
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("token exchange: ")) << outcome.error();
}

/// Plays the browser: remembers each address it is asked to open and, depending on `visit`,
/// requests the loopback server the way OpenRouter's callback page would.
class BrowserLauncher : public platform::Launcher {
 public:
  // Records the address, runs the visit, then ends in one of three ways. A start failure returns
  // an error and calls neither callback; a running opener has both callbacks parked in `running`;
  // otherwise `settled` is called with the exit status before this returns.
  std::expected<void, std::string> open_url(const std::string& url, platform::LaunchSettled settled,
                                            platform::LaunchFinished finished) override {
    std::function<void(const std::string& url)> visit;
    {
      std::lock_guard lock(mutex);
      opened.push_back(url);
      // Copied so that the visit can run without the lock. It makes a blocking HTTP request, and
      // urls() and set_on_open() must stay usable from the test's thread meanwhile.
      visit = on_open;
    }
    if (visit) visit(url);
    // Checked after the address was recorded, so `opened` lists failed starts as well.
    if (start_failure) return std::unexpected(*start_failure);
    if (keeps_running) {
      std::lock_guard lock(mutex);
      running.push_back({"\"xdg-open\" \"" + url + "\"", std::move(settled), std::move(finished)});
      return {};
    }
    settled(ended("\"xdg-open\" \"" + url + "\"", exit_status));
    return {};
  }
  std::expected<void, std::string> reveal(const std::filesystem::path&, platform::LaunchSettled,
                                          platform::LaunchFinished) override {
    return std::unexpected(std::string("not used"));
  }
  std::vector<std::string> urls() {
    std::lock_guard lock(mutex);
    return opened;
  }
  /// The opener started last ends now with this status, before the handover time has passed.
  void end_before_handover(int status) {
    // take() releases the mutex before the callback runs, so whatever `settled` sets off may call
    // back into this launcher.
    auto opener = take();
    opener.settled(ended(opener.command, status));
  }
  /// The opener started last runs past the handover, then ends with this status.
  void end_after_handover(int status) {
    auto opener = take();
    // An empty outcome reports that the opener is still running, which is the handover. The real
    // exit status then goes to `finished` only, and only if the caller supplied one.
    opener.settled(std::nullopt);
    if (opener.finished) opener.finished(ended(opener.command, status));
  }
  // A test sets the next visit while an earlier attempt's sign-in, on its own thread, may be
  // opening the browser.
  void set_on_open(std::function<void(const std::string& url)> visit) {
    std::lock_guard lock(mutex);
    on_open = std::move(visit);
  }

  std::function<void(const std::string& url)> on_open;  // guarded by mutex
  std::optional<std::string> start_failure;
  int exit_status = 0;
  bool keeps_running = false;  // the opener still runs when open_url returns
  std::mutex mutex;
  std::vector<std::string> opened;

 private:
  struct Running {
    std::string command;
    platform::LaunchSettled settled;
    platform::LaunchFinished finished;
  };
  // Only status 0 counts as success; the text is built for either result, for example "exit
  // status: 4".
  static platform::LaunchOutcome ended(std::string command, int status) {
    return {std::move(command), status == 0, "exit status: " + std::to_string(status)};
  }
  Running take() {
    std::lock_guard lock(mutex);
    Running opener = std::move(running.back());
    running.pop_back();
    return opener;
  }
  std::vector<Running> running;
};

/// Refuses to store the API key but keeps everything else.
class KeyRefusingStore : public fake::FakeCredentialStore {
 public:
  std::expected<void, platform::CredentialError> set(std::string_view service, std::string_view account,
                                                     std::string_view secret) override {
    // Matches the account name only, so the agreement record can still be written while the key is
    // refused.
    if (refuse_key && account == OPENROUTER_KEY_ITEM)
      return std::unexpected(platform::CredentialError{platform::CredentialErrorKind::PlatformFailure, "refused"});
    return FakeCredentialStore::set(service, account, secret);
  }
  bool refuse_key = false;
};

// Returns the raw value, without percent-decoding, or an empty string if the name is absent.
// Requiring '?' or '&' before the name and '=' after it keeps "code" from matching
// "code_challenge".
std::string query_value(const std::string& url, const std::string& name) {
  const auto at = url.find("?" + name + "=") != std::string::npos ? url.find("?" + name + "=") : url.find("&" + name + "=");
  if (at == std::string::npos) return {};
  // The 2 skips the separator and the '='. In "x?a=1&b=2" the name "b" is found at 5, so its value
  // begins at 8. No '&' follows there, and substr cuts the oversized count at the end of the text.
  const auto begin = at + name.size() + 2;
  return url.substr(begin, url.find('&', begin) - begin);
}

class SignIn : public ::testing::Test {
 protected:
  SignIn() {
    // Every test starts with the current text accepted, because an attempt is refused before it
    // does anything else when the stored hash is missing or different.
    credentials.put(KEYCHAIN_SERVICE, EULA_ITEM,
                    json{{"hash", current_eula_hash()}, {"accepted_at_unix", 1}, {"app_version", "2.4.0"}}.dump());
    endpoints.callback_port = free_port();
    endpoints.keys_url = keys.url();
    // Long enough that a waiting attempt does not time out by itself; the timeout case lowers it.
    endpoints.limits.deadline = 60s;
  }
  ~SignIn() override {
    OAUTH_ATTEMPT.fetch_add(1);  // ends any waiter a test left serving
    // The counter is raised first so that no waiter keeps the pool busy. The join must come before
    // the members go, since the app reaches the store and the launcher through plain pointers.
    app.join_pools();
  }

  /// The browser brings `target` to the loopback server and must get `status`.
  void browser_visits(std::string target, int status = 200) {
    // Runs inside open_url, so the callback has been answered before the launcher reports how the
    // opener ended. The ASSERT leaves only this lambda; the sign-in itself carries on.
    browser.set_on_open([this, target = std::move(target), status](const std::string&) {
      auto reply = raw_get(endpoints.callback_port, target);
      ASSERT_TRUE(reply) << target;
      EXPECT_EQ(reply->status, status) << target;
    });
  }
  /// One attempt, run as the command runs it: a task on the worker pool.
  std::expected<void, std::string> sign_in() { return app.spawn(run_openrouter_oauth(app, endpoints)).get(); }
  std::future<std::expected<void, std::string>> start() {
    // Uses a thread of its own because sign_in() blocks until the attempt ends. The returned
    // future also blocks in its destructor, so a test has to bring the attempt to an end.
    return std::async(std::launch::async, [this] { return sign_in(); });
  }
  void wait_until_opened(std::size_t count) {
    for (auto until = std::chrono::steady_clock::now() + 10s; browser.urls().size() < count;) {
      // Failing here returns from this helper only; the calling test goes on with its next line.
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the browser was not opened";
      std::this_thread::sleep_for(5ms);
    }
  }
  /// The waiter closes its server right after it has handed over its value.
  void wait_until_port_is_free() {
    for (auto until = std::chrono::steady_clock::now() + 10s; !port_is_free();) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "port still bound";
      std::this_thread::sleep_for(5ms);
    }
  }
  std::optional<std::string> stored_key() const { return credentials.item(KEYCHAIN_SERVICE, OPENROUTER_KEY_ITEM); }
  // Tries to take the port with a temporary holder, which is gone again at the end of the
  // expression.
  bool port_is_free() const { return testing_support::PortHolder(endpoints.callback_port).holds(); }

  KeyRefusingStore credentials;
  BrowserLauncher browser;
  KeyServer keys;
  SignInEndpoints endpoints;
  // Declared last, so it is destroyed before the store and the launcher it points to.
  App app{platform::Platform{.credentials = &credentials, .launcher = &browser}};
};

TEST_F(SignIn, StoresTheKeyTradedForTheCallbackCodeAndTheAttemptsVerifier) {
  // An existing key shows that a successful sign-in replaces it.
  credentials.put(KEYCHAIN_SERVICE, OPENROUTER_KEY_ITEM, "sk-earlier");
  keys.body = R"({"key":"sk-or-v1-new","user_id":"u"})";
  // Decoded as a query value: '+' is a space and %2B a plus sign, so the code sent on must be
  // "c0de with+plus".
  browser_visits("/auth/callback?code=c0de+with%2Bplus");

  EXPECT_EQ(sign_in(), (std::expected<void, std::string>()));
  EXPECT_EQ(stored_key(), "sk-or-v1-new");

  ASSERT_EQ(browser.urls().size(), 1u);
  const auto url = browser.urls()[0];
  EXPECT_TRUE(url.starts_with("https://openrouter.ai/auth?callback_url=https%3A%2F%2Fmirelo.app%2Fauth%2Fcallback&code_challenge="))
      << url;
  EXPECT_TRUE(url.ends_with("&code_challenge_method=S256")) << url;
  const auto seen = keys.seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto body = json::parse(seen[0].body);
  EXPECT_EQ(body["code"], "c0de with+plus");
  EXPECT_EQ(body["code_challenge_method"], "S256");
  // The challenge in the browser's address belongs to the verifier sent with the code.
  EXPECT_EQ(query_value(url, "code_challenge"), code_challenge(body["code_verifier"].get<std::string>()));
  wait_until_port_is_free();
}

TEST_F(SignIn, EveryAttemptDrawsANewVerifier) {
  browser_visits("/auth/callback?code=x");
  ASSERT_TRUE(sign_in());
  ASSERT_TRUE(sign_in());
  const auto seen = keys.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(json::parse(seen[0].body)["code_verifier"], json::parse(seen[1].body)["code_verifier"]);
  EXPECT_NE(query_value(browser.urls()[0], "code_challenge"), query_value(browser.urls()[1], "code_challenge"));
}

TEST_F(SignIn, WithoutTheAgreementNothingHappensAndTheCounterStays) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"no record", [&] { (void)credentials.remove(KEYCHAIN_SERVICE, EULA_ITEM); }},
      {"another text", [&] { credentials.put(KEYCHAIN_SERVICE, EULA_ITEM, R"({"hash":"00","accepted_at_unix":1,"app_version":"1"})"); }},
  };
  for (const auto& c : cases) {
    c.arrange();
    // Occupying the port makes an attempt that tried to bind end with some other error than the
    // one expected below.
    testing_support::PortHolder watch(endpoints.callback_port);  // a bind would fail while we hold it
    const auto before = OAUTH_ATTEMPT.load();
    EXPECT_EQ(sign_in(), std::unexpected(std::string("EULA not accepted"))) << c.name;
    // A refused attempt must not raise the counter, as that would cancel another attempt that is
    // still waiting.
    EXPECT_EQ(OAUTH_ATTEMPT.load(), before) << c.name;
    EXPECT_TRUE(browser.urls().empty()) << c.name;
  }
}

TEST_F(SignIn, CancelEndsTheWaitingAttemptAndFreesThePort) {
  auto attempt = start();
  wait_until_opened(1);
  // A request for another path gets 204 and does not end the wait. It also shows that the server
  // is up before the cancel.
  ASSERT_EQ(raw_get(endpoints.callback_port, "/favicon.ico")->status, 204);

  Answer cancelled;
  // The lambda writes to a local that is read right after, so this relies on cancel answering
  // before dispatch returns.
  ASSERT_TRUE(cmd::dispatch(app, Call{"cancel_openrouter_oauth", json::object(), [&](Answer a) { cancelled = std::move(a); }},
                            cmd::command_table()));
  EXPECT_EQ(cancelled, Answer(nlohmann::ordered_json(nullptr)));
  ASSERT_EQ(attempt.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(attempt.get(), std::unexpected(std::string(CANCELLED_ERROR)));
  EXPECT_TRUE(keys.seen().empty());
  EXPECT_FALSE(stored_key());
  wait_until_port_is_free();

  // The next attempt works normally.
  browser_visits("/auth/callback?code=again");
  EXPECT_TRUE(sign_in());
  EXPECT_EQ(stored_key(), "sk-or-v1-test");
}

TEST_F(SignIn, ANewerAttemptSupersedesTheWaitingOne) {
  auto older = start();
  wait_until_opened(1);
  // Set only once the older attempt has opened its address. That attempt therefore had no visit
  // and is still waiting when the newer one starts.
  browser_visits("/auth/callback?code=newer");
  auto newer = start();
  ASSERT_EQ(older.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(older.get(), std::unexpected(std::string(CANCELLED_ERROR)));
  EXPECT_EQ(newer.get(), (std::expected<void, std::string>()));
  EXPECT_EQ(browser.urls().size(), 2u);
  // One exchange in total: the superseded attempt never got as far as trading a code.
  ASSERT_EQ(keys.seen().size(), 1u);
  EXPECT_EQ(json::parse(keys.seen()[0].body)["code"], "newer");
}

TEST_F(SignIn, ABrowserThatFailsLeavesThePortServedUntilCancelled) {
  struct Case {
    std::optional<std::string> start_failure;
    int exit_status;
    std::string error;
  };
  for (const Case& c : {Case{"No such file or directory", 0, "open browser: No such file or directory"},
                        Case{std::nullopt, 3, ""}}) {
    browser.start_failure = c.start_failure;
    browser.exit_status = c.exit_status;
    // Cleared so that index 0 below is the address of this round's attempt.
    browser.opened.clear();
    auto outcome = sign_in();
    ASSERT_FALSE(outcome);
    if (c.start_failure) {
      EXPECT_EQ(outcome.error(), c.error);
    } else {
      ASSERT_EQ(browser.urls().size(), 1u);
      EXPECT_EQ(outcome.error(), "open browser: Launcher \"xdg-open\" \"" + browser.urls()[0] + "\" failed with exit status: 3");
    }
    // The waiter goes on serving; its code reaches nobody.
    EXPECT_FALSE(port_is_free());
    // The callback page is still answered with 200, but no exchange follows, and serving it ends
    // the waiter and releases the port.
    EXPECT_EQ(raw_get(endpoints.callback_port, "/auth/callback?code=orphan")->status, 200);
    EXPECT_TRUE(keys.seen().empty());
    wait_until_port_is_free();
  }
  // And a failed attempt's waiter that got no code is ended by the next attempt.
  browser.exit_status = 1;
  browser.start_failure.reset();
  // No callback is requested for this attempt, so its waiter still holds the port when the next
  // sign-in needs it.
  ASSERT_FALSE(sign_in());
  browser.exit_status = 0;
  browser_visits("/auth/callback?code=after-failure");
  EXPECT_TRUE(sign_in());
  EXPECT_EQ(stored_key(), "sk-or-v1-test");
}

TEST_F(SignIn, AnOpenerThatFailsAMomentLaterAnswersAtOnceAndOneThatHandedOverDoesNot) {
  // From here open_url returns without calling `settled`, and the test decides when and how the
  // opener ends.
  browser.keeps_running = true;
  // Ends with a failure status while the sign-in already waits for its callback.
  auto attempt = start();
  wait_until_opened(1);
  EXPECT_EQ(attempt.wait_for(50ms), std::future_status::timeout) << "answered before the opener ended";
  browser.end_before_handover(4);
  ASSERT_EQ(attempt.wait_for(10s), std::future_status::ready) << "the opener's failure was not reported";
  EXPECT_EQ(attempt.get(),
            std::unexpected("open browser: Launcher \"xdg-open\" \"" + browser.urls()[0] + "\" failed with exit status: 4"));
  // Its waiter keeps the port until it ends by itself or a newer attempt supersedes it.
  EXPECT_FALSE(port_is_free());
  EXPECT_EQ(raw_get(endpoints.callback_port, "/auth/callback?code=orphan")->status, 200);
  EXPECT_TRUE(keys.seen().empty());
  wait_until_port_is_free();

  // A browser in the foreground that fails only after the handover has been handed the address:
  // the sign-in goes on waiting for the callback.
  attempt = start();
  wait_until_opened(2);
  // Here `settled` gets the empty outcome first and the failure goes to `finished`, so the attempt
  // must not be answered by it.
  browser.end_after_handover(4);
  EXPECT_EQ(attempt.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(raw_get(endpoints.callback_port, "/auth/callback?code=late")->status, 200);
  EXPECT_TRUE(attempt.get());
  // Index 0 is the late code because the orphaned one above was never sent to the key server.
  EXPECT_EQ(json::parse(keys.seen()[0].body)["code"], "late");
}

TEST_F(SignIn, FailuresAfterTheCallbackStoreNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"no key", [&] { keys.body = R"({"key":""})"; }, "No key returned from OpenRouter token exchange"},
      {"refused code", [&] { keys.status = 401; keys.body = "expired"; }, "Token exchange failed (401 Unauthorized): expired"},
      {"keychain refuses", [&] { credentials.refuse_key = true; }, "store key: Platform failure: refused"},
      {"timed out", [&] { browser.set_on_open(nullptr); endpoints.limits.deadline = 300ms; }, "OAuth flow timed out. Please try again."},
  };
  // Each case must leave this earlier key in place.
  credentials.put(KEYCHAIN_SERVICE, OPENROUTER_KEY_ITEM, "sk-earlier");
  for (const auto& c : cases) {
    // The defaults are restored before arrange() runs, since each case overrides some of them. The
    // shortened deadline is not restored, so the timeout case has to stay last.
    browser_visits("/auth/callback?code=c");
    keys.status = 200;
    keys.body = R"({"key":"sk-new"})";
    credentials.refuse_key = false;
    c.arrange();
    EXPECT_EQ(sign_in(), std::unexpected(c.error)) << c.name;
    EXPECT_EQ(stored_key(), "sk-earlier") << c.name;
  }
}

TEST_F(SignIn, CommandsAnswerThroughTheBridge) {
  // initiate runs the real endpoints; only its refusal without an agreement is safe to run here.
  (void)credentials.remove(KEYCHAIN_SERVICE, EULA_ITEM);
  // A promise, because the answer may come from a worker thread after dispatch has returned; get()
  // below waits for it.
  std::promise<Answer> answer;
  ASSERT_TRUE(cmd::dispatch(app, Call{"initiate_openrouter_oauth", json::object(), [&](Answer a) { answer.set_value(std::move(a)); }},
                            cmd::command_table()));
  EXPECT_EQ(answer.get_future().get(), Answer(Rejection{"EULA not accepted"}));

  const auto before = OAUTH_ATTEMPT.load();
  Answer cancelled;
  ASSERT_TRUE(cmd::dispatch(app, Call{"cancel_openrouter_oauth", json::object(), [&](Answer a) { cancelled = std::move(a); }},
                            cmd::command_table()));
  EXPECT_EQ(cancelled, Answer(nlohmann::ordered_json(nullptr)));
  // Cancelling with no attempt waiting still raises the counter by one and answers null.
  EXPECT_EQ(OAUTH_ATTEMPT.load(), before + 1);
}

}  // namespace
}  // namespace mirelo
