#pragma once
// One finished recording in, one transcript out.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "engine.h"
#include "vocabulary.h"

namespace mirelo {

inline constexpr std::string_view TRANSCRIBE_LOG_TARGET = "mirelo_lib::transcribe";
inline constexpr std::int32_t TARGET_SAMPLE_RATE = 16000;

struct TranscribeResult {
  bool success = false;
  std::optional<std::string> text;
  std::optional<std::string> message;
  std::optional<std::string> error;

  static TranscribeResult transcript(std::string text) { return {true, std::move(text), std::nullopt, std::nullopt}; }
  static TranscribeResult hint(std::string message) { return {false, std::nullopt, std::move(message), std::nullopt}; }
  static TranscribeResult failure(std::string error) { return {false, std::nullopt, std::nullopt, std::move(error)}; }
  /// {"success", "text", "message", "error"} in this order, all present.
  nlohmann::ordered_json to_json() const;
  bool operator==(const TranscribeResult&) const = default;
};

/// The recognizer's result object: "text" and "tokens" required, "timestamps" and "durations"
/// optional, other members skipped, a repeated member makes it unreadable.
std::optional<std::string> read_recognizer_result(std::string_view json);

/// Decodes 16 kHz mono samples with one stream of the recognizer; blocking. An exception the
/// library throws through its C API (too few samples, mismatched files), or the end of the
/// recognizer's process during the decode, comes back as std::runtime_error.
std::expected<std::string, std::string> decode_utterance(engine::RecognizerHandle recognizer, engine::SampleList samples);

/// The transcript's final form: the end trimmed of white space and one space appended.
std::string finish_transcript(std::string_view text);
bool is_blank(std::string_view text);

/// The command pipeline, a task on the worker pool that awaits the decode and the enhancement
/// without holding its worker; a rejection is the error value.
boost::asio::awaitable<std::expected<TranscribeResult, std::string>> transcribe_pcm_command(App& app, cmd::Args args);

}  // namespace mirelo
