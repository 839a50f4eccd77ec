#pragma once
// AI text enhancement: one chat-completions request to OpenRouter rewrites a raw transcript,
// with the user's vocabulary in the instructions. Only text leaves the machine, never audio.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "product.h"
#include "vocabulary.h"

namespace mirelo {

class App;
class ConfigStore;
namespace platform { class CredentialStore; }

inline constexpr std::string_view DEFAULT_ENHANCER_MODEL = "google/gemini-3.1-flash-lite";
inline constexpr std::string_view OPENROUTER_KEY_ITEM = "openrouter_api_key";
inline constexpr std::string_view ENHANCER_ENABLED_KEY = "enhancerEnabled";
inline constexpr std::string_view ENHANCER_MODEL_KEY = "enhancerModel";
inline constexpr std::string_view REMOTE_DEFAULT_MODEL_KEY = "remoteDefaultEnhancerModel";
/// Sent as "X-Title".
inline constexpr std::string_view ENHANCER_TITLE = "Mirelo";

/// The fixed instructions (1960 bytes) and the vocabulary preamble (349 bytes).
extern const std::string_view SYSTEM_PROMPT;
extern const std::string_view VOCABULARY_PROMPT;

/// 1 to 128 bytes, exactly one "/" with something on both sides, otherwise only ASCII letters,
/// digits, ".", "_", ":" and "-".
bool is_valid_model_slug(std::string_view id);

/// "enhancerEnabled" when it is a boolean, else false.
bool read_enhancer_enabled(const ConfigStore& config);
/// "enhancerModel" when it is a non-empty text, unchanged.
std::optional<std::string> read_enhancer_model(const ConfigStore& config);
/// The remote configuration's model when it passes the slug check, else the built-in one.
std::string enhancer_default_model(const ConfigStore& config);

std::string build_system_prompt(const std::vector<VocabularyEntry>& entries);

/// From the raw transcript's length in bytes: 1024 to 8192 tokens, 15 to 90 seconds.
std::uint32_t max_tokens(std::size_t raw_bytes);
std::uint64_t enhancement_time_limit(std::size_t raw_bytes);

/// The most of a chat reply that is read; a longer one fails as a reply that cannot be read.
/// The request allows at most 8192 tokens. A token is a few characters, rarely more than 16 bytes
/// of UTF-8, and JSON escaping makes at most six bytes of one (a control character as "\u00XX";
/// any other character escaped as "\uXXXX" at most three times its UTF-8): 8192 x 16 x 6 bytes is
/// 768 KiB for the rewrite (and any reasoning text, which counts against the same tokens), plus an
/// envelope of ids and usage figures of a few hundred bytes. Twice that still leaves room, and keeps
/// a reply that would never end to a few megabytes of memory.
inline constexpr std::size_t CHAT_REPLY_MAX_BYTES = 2 * 1024 * 1024;

/// The request body, compact, members in byte order of their names.
struct ChatRequest {
  std::uint32_t max_tokens = 0;
  std::string system;
  std::string user;
  std::string model;
  std::string to_json() const;
};

// The reply. Each record is an object (listed members optional, null as absent, others skipped,
// a listed member repeated is invalid) or an array of its members in order.
struct Message {
  std::optional<std::string> content;
};
struct Choice {
  std::optional<Message> message;
  std::optional<std::string> finish_reason;
};
struct ApiError {
  std::optional<std::string> message;
};
struct ChatResponse {
  std::optional<std::vector<Choice>> choices;
  std::optional<ApiError> error;
};

/// The whole reply body; the error is the JSON reader's text.
std::expected<ChatResponse, std::string> read_chat_response(std::string_view body);

/// The first choice's content trimmed, or why there is none. The content is pasted into other
/// programs, terminals among them, where a control character can act (an escape sequence can end
/// a bracketed paste and run what follows): none is kept but the line feed and the tab. A carriage
/// return becomes a line feed (one line feed for a CR LF pair), and a NUL is dropped, not taken as
/// the text's end.
std::expected<std::string, std::string> check_chat_response(const ChatResponse& response);

/// The longest rewrite, in bytes of UTF-8, that a reply limited to `tokens` tokens could hold (at
/// most 16 bytes a token, as for CHAT_REPLY_MAX_BYTES). A longer one did not come from the request
/// as sent, and is refused like any reply that cannot be read.
std::size_t rewrite_max_bytes(std::uint32_t tokens);

/// Rewrites `raw` through OpenRouter. Every failure is an error text; the caller keeps the raw
/// text then. `chat_url` is OpenRouter's endpoint; tests aim it at a local server.
std::expected<std::string, std::string> enhance_transcript(platform::CredentialStore& credentials,
                                                           const ConfigStore& config, std::string_view raw,
                                                           const std::vector<VocabularyEntry>& entries,
                                                           std::string_view chat_url = OPENROUTER_CHAT_URL);

}  // namespace mirelo
