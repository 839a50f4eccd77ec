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
    std::int32_t before = i;
    UChar32 c;
    U8_PREV(s, 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return static_cast<std::size_t>(before);
  }
  return 0;
}

// Enhancement never makes a dictation fail: any error only leaves a warning and the raw text.
std::string enhancement_step(App& app, std::string raw, const std::vector<VocabularyEntry>& vocabulary) {
  const auto& config = app.state<ConfigStore>();
  if (!read_enhancer_enabled(config)) return raw;
  auto enhanced = enhance_transcript(*app.platform().credentials, config, raw, vocabulary);
  if (enhanced) return std::move(*enhanced);
  logging::warn(LIB_LOG_TARGET, "[transcribe] enhancement failed, using raw text");
  return raw;
}

}  // namespace

nlohmann::ordered_json TranscribeResult::to_json() const {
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
  for (const char* key : {"timestamps", "durations"}) {
    auto it = parsed.find(key);
    if (it == parsed.end()) continue;
    if (!it->is_array()) return std::nullopt;
    for (const auto& number : *it)
      if (!number.is_number()) return std::nullopt;
  }
  return text->get<std::string>();
}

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

std::string finish_transcript(std::string_view text) {
  std::string out(text.substr(0, content_end(text)));
  out.push_back(' ');
  return out;
}

std::expected<TranscribeResult, std::string> transcribe_pcm_command(App& app, const cmd::Args& args) {
  if (!args.has_bytes_body()) return std::unexpected("expected raw binary PCM body");
  if (auto gate = eula_gate(*app.platform().credentials); !gate) return std::unexpected(gate.error());
  timing::mark("program: transcribe gate passed");
  const Bytes& body = args.bytes();
  if (body.empty()) return TranscribeResult::hint("No audio captured");
  if (body.size() % 4 != 0) return std::unexpected(fmt::format("pcm byte length {} is not a multiple of 4", body.size()));
  // Little-endian IEEE floats, which is this machine's own layout. The speech process decodes
  // from this copy itself; one that cannot be made fails the transcription as a decode would.
  auto samples = engine::SampleList::copy_of(std::as_bytes(std::span(body)));
  if (!samples) return TranscribeResult::failure(std::move(samples.error()));

  auto recognizer = app.state<engine::AppState>().current_recognizer();
  if (!recognizer) return std::unexpected("model not loaded");

  std::expected<std::string, std::string> decoded;
  timing::mark("program: decode queued");
  try {
    decoded = app.spawn_blocking([recognizer = std::move(recognizer), samples = std::move(*samples)]() mutable {
                   return decode_utterance(std::move(recognizer), std::move(samples));
                 }).get();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("decode task: ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("decode task: unknown error"));
  }
  timing::mark("program: decode done");
  if (!decoded) return TranscribeResult::failure(decoded.error());
  if (is_blank(*decoded)) return TranscribeResult::hint("No speech detected");

  const auto vocabulary = read_vocabulary(app.state<ConfigStore>());
  std::string text = enhancement_step(app, std::move(*decoded), vocabulary);
  text = apply_vocabulary(text, vocabulary);
  return TranscribeResult::transcript(finish_transcript(text));
}

Answer cmd::transcribe_pcm(App& app, const Args& args) {
  auto result = transcribe_pcm_command(app, args);
  if (!result) return Rejection{result.error()};
  return (result->to_json());
}

}  // namespace mirelo
