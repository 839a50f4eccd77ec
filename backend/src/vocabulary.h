#pragma once
// The user's vocabulary: storage, limits and the replacement applied to every transcript.
#include <any>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_reply.h"

namespace mirelo {

class ConfigStore;

struct VocabularyEntry {
  std::vector<std::string> heard;
  std::string write;
  bool operator==(const VocabularyEntry&) const = default;
};

inline constexpr std::size_t MAX_SPELLINGS = 10;
inline constexpr std::size_t MAX_VOCABULARY_TEXT_CHARS = 80;
inline constexpr std::size_t MAX_VOCABULARY_ENTRIES = 200;
inline constexpr std::string_view VOCABULARY_KEY = "vocabulary";

/// Entries as [{"heard": [...], "write": ...}, ...], "heard" first.
nlohmann::json vocabulary_json(const std::vector<VocabularyEntry>& entries);

/// Reads one entry (an object with both members, or a [heard, write] pair) or says why not,
/// in the JSON reader's words. A member given twice in the text the entry was read from makes it
/// invalid, so the entry is read at its place in that text; members with other names are skipped,
/// repeated or not.
std::expected<VocabularyEntry, std::string> parse_vocabulary_entry(const json_reply::Place& at);
std::expected<std::vector<VocabularyEntry>, std::string> parse_vocabulary(const json_reply::Place& at);
/// The same for a value whose text is not known (nothing counts as repeated).
std::expected<VocabularyEntry, std::string> parse_vocabulary_entry(const nlohmann::json& value);
std::expected<std::vector<VocabularyEntry>, std::string> parse_vocabulary(const nlohmann::json& value);

/// The command argument reader for `entries`: a list of entries (objects or 2-arrays), at its
/// place in the call's body; null when the key is absent.
std::expected<std::any, std::string> read_vocabulary_arg(const json_reply::Place* at);

/// Words separated by single spaces; Unicode white space only at the word breaks.
std::string normalize_whitespace(std::string_view text);

/// The list in normal form, or the first problem found.
std::expected<std::vector<VocabularyEntry>, std::string> validate_vocabulary(const std::vector<VocabularyEntry>& entries);

/// The stored list in normal form; any defect of the stored value reads as the empty list.
std::vector<VocabularyEntry> read_vocabulary(const ConfigStore& config);

/// One left-to-right pass replacing each heard spelling (longest first, case-insensitive,
/// whole words at alphanumeric edges) with its written form.
std::string apply_vocabulary(std::string_view text, const std::vector<VocabularyEntry>& entries);

}  // namespace mirelo
