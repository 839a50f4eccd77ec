/*
 * Turns a request body of raw float samples into a finished transcript: the gate and the body's
 * shape are checked, then the samples are copied, decoded through app.blocking, optionally
 * enhanced, run through the vocabulary and given a trailing space. Failures leave the command in
 * two forms: an unexpected string, which becomes a Rejection, or a TranscribeResult that carries
 * the failure or hint inside an ordinary JSON answer. The recognizer's JSON must pass a strict
 * shape check before its text is used.
 */
#include "transcribe.h"

#include <chrono>
#include <span>
#include <set>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "app.h"
#include "config.h"
#include "enhancer.h"
#include "eula.h"
#include "logging.h"
#include "model.h"
#include "platform/credentials.h"
#include "timing_marks.h"

namespace mirelo {
namespace {

constexpr std::string_view LIB_LOG_TARGET = "mirelo_lib";

// Byte offset just past the last character that is not White_Space (0 when there is none),
// and the offset of the first such character.
std::size_t content_end(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t i = static_cast<std::int32_t>(text.size());
  while (i > 0) {
    // U8_PREV moves `i` back to the start of the character it reads, so the offset past that
    // character is kept first. For "hi \n" `i` goes 4, 3, 2, 1; the "i" is read with `before` at
    // 2, which is returned.
    std::int32_t before = i;
    UChar32 c;
    U8_PREV(s, 0, i, c);
    // A negative `c` marks ill-formed UTF-8; it counts as content, so such bytes are not trimmed.
    if (c < 0 || !u_isUWhiteSpace(c)) return static_cast<std::size_t>(before);
  }
  return 0;
}

// Enhancement never makes a dictation fail: any error only leaves a warning and the raw text.
boost::asio::awaitable<std::string> enhancement_step(App& app, std::string raw,
                                                     const std::vector<VocabularyEntry>& vocabulary) {
  const auto& config = app.state<ConfigStore>();
  if (!read_enhancer_enabled(config)) co_return raw;
  auto& credentials = *app.platform().credentials;
  // `raw` is passed without a move because it is still the fallback below.
  auto enhanced = co_await app.network([&] { return enhance_transcript(credentials, config, raw, vocabulary); });
  if (enhanced) co_return std::move(*enhanced);
  logging::warn(LIB_LOG_TARGET, "[transcribe] enhancement failed, using raw text");
  co_return raw;
}

}  // namespace

nlohmann::ordered_json TranscribeResult::to_json() const {
  // An absent value becomes an explicit null, so the four keys are present in each answer.
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  nlohmann::ordered_json out;
  out["success"] = success;
  out["text"] = opt(text);
  out["message"] = opt(message);
  out["error"] = opt(error);
  return out;
}

std::optional<std::string> read_recognizer_result(std::string_view json) {
  std::set<std::string> seen;
  bool duplicate = false;
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(
        json, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& value) {
          // The parser itself accepts a repeated key, so repeats are caught here. Depth 1 is the
          // outermost object: {"text":"a","text":"b"} is refused, while a repeat inside a nested
          // object is not noticed.
          if (event == nlohmann::json::parse_event_t::key && depth == 1 && !seen.insert(value.get<std::string>()).second)
            duplicate = true;
          return true;
        });
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (duplicate || !parsed.is_object()) return std::nullopt;
  auto text = parsed.find("text");
  auto tokens = parsed.find("tokens");
  if (text == parsed.end() || !text->is_string() || tokens == parsed.end() || !tokens->is_array()) return std::nullopt;
  for (const auto& token : *tokens)
    if (!token.is_string()) return std::nullopt;
  // These two keys may be missing, but one that is present must be an array of numbers; null is
  // refused too.
  for (const char* key : {"timestamps", "durations"}) {
    auto it = parsed.find(key);
    if (it == parsed.end()) continue;
    if (!it->is_array()) return std::nullopt;
    for (const auto& number : *it)
      if (!number.is_number()) return std::nullopt;
  }
  return text->get<std::string>();
}

// Catches nothing itself: an exception from the decode reaches the handlers around the co_await in
// transcribe_pcm_command.
std::expected<std::string, std::string> decode_utterance(engine::RecognizerHandle recognizer, engine::SampleList samples) {
  const auto start = std::chrono::steady_clock::now();
  timing::mark("program: decode starts");
  const auto raw = recognizer->decode(TARGET_SAMPLE_RATE, samples);
  timing::mark("program: decode ends");
  if (!raw) return std::unexpected("no result");
  auto text = read_recognizer_result(engine::lossy_utf8(*raw));
  if (!text) return std::unexpected("no result");
  const std::chrono::duration<float> elapsed = std::max(std::chrono::steady_clock::now() - start, std::chrono::steady_clock::duration::zero());
  logging::info(TRANSCRIBE_LOG_TARGET, "[transcribe] {} samples @ {}Hz in {:.2f}s", samples.size(), TARGET_SAMPLE_RATE,
                elapsed.count());
  return std::move(*text);
}

bool is_blank(std::string_view text) { return content_end(text) == 0; }

// Trailing white space is replaced by exactly one space: "ok \n" becomes "ok ", and blank text
// becomes a single space.
std::string finish_transcript(std::string_view text) {
  std::string out(text.substr(0, content_end(text)));
  out.push_back(' ');
  return out;
}

boost::asio::awaitable<std::expected<TranscribeResult, std::string>> transcribe_pcm_command(App& app, cmd::Args args) {
  using Outcome = std::expected<TranscribeResult, std::string>;
  if (!args.has_bytes_body()) co_return std::unexpected("expected raw binary PCM body");
  if (auto gate = eula_gate(*app.platform().credentials); !gate) co_return std::unexpected(gate.error());
  timing::mark("program: transcribe gate passed");
  const Bytes& body = args.bytes();
  if (body.empty()) co_return TranscribeResult::hint("No audio captured");
  // Each sample takes 4 bytes, so a body of 10 is refused. Zero would pass this test, hence the
  // separate check for an empty body before it.
  if (body.size() % 4 != 0) co_return std::unexpected(fmt::format("pcm byte length {} is not a multiple of 4", body.size()));
  // Little-endian IEEE floats, which is this machine's own layout. The speech process decodes
  // from this copy itself; one that cannot be made fails the transcription as a decode would.
  auto samples = engine::SampleList::copy_of(std::as_bytes(std::span(body)));
  if (!samples) co_return TranscribeResult::failure(std::move(samples.error()));

  auto recognizer = app.state<engine::AppState>().current_recognizer();
  if (!recognizer) co_return std::unexpected("model not loaded");

  std::expected<std::string, std::string> decoded;
  std::optional<std::string> decode_failure;
  timing::mark("program: decode queued");
  // The closure owns the recognizer handle and the samples. It is mutable so that it can move both
  // on, which makes it good for one call only.
  auto decode = [recognizer = std::move(recognizer), samples = std::move(*samples)]() mutable {
    return decode_utterance(std::move(recognizer), std::move(samples));
  };
  try {
    decoded = co_await app.blocking(std::move(decode));
  } catch (const std::exception& e) {
    decode_failure = std::string("decode task: ") + e.what();
  } catch (...) {
    decode_failure = "decode task: unknown error";
  }
  // A thrown error ends as a Rejection, whereas an error returned by decode_utterance is reported
  // inside a normal result.
  if (decode_failure) co_return Outcome(std::unexpect, std::move(*decode_failure));
  timing::mark("program: decode done");
  if (!decoded) co_return TranscribeResult::failure(decoded.error());
  // Tested before enhancement, so a recording without speech never gets to the enhancer.
  if (is_blank(*decoded)) co_return TranscribeResult::hint("No speech detected");

  const auto vocabulary = read_vocabulary(app.state<ConfigStore>());
  std::string text = co_await enhancement_step(app, std::move(*decoded), vocabulary);
  // Runs on the enhanced and the raw text alike, whichever the step before returned.
  text = apply_vocabulary(text, vocabulary);
  co_return TranscribeResult::transcript(finish_transcript(text));
}

boost::asio::awaitable<Answer> cmd::transcribe_pcm(App& app, Args args) {
  auto result = co_await transcribe_pcm_command(app, std::move(args));
  if (!result) co_return Rejection{result.error()};
  co_return result->to_json();
}

}  // namespace mirelo
