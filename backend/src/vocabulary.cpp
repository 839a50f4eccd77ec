/*
 * Reads, checks and stores the user's list of heard spellings with the text to write for each, and
 * applies it to a transcript. Lists from the page and from the configuration take the same path,
 * parse_vocabulary and then validate_vocabulary, so apply_vocabulary can be given entries with
 * tidy spacing and limited size. Errors are treated differently at the two ends: set_vocabulary
 * rejects with the reason, read_vocabulary falls back to an empty list. Text is compared by code
 * point, not by byte.
 */
#include "vocabulary.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "commands.h"
#include "app.h"
#include "config.h"

namespace mirelo {
namespace {

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // U8_NEXT gives a negative value for malformed bytes and still moves on, so bad input becomes
    // replacement characters and the loop ends.
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

// A code point that UTF-8 cannot encode, such as a lone surrogate, adds nothing.
void append_utf8(std::string& out, char32_t c) {
  char buf[4];
  std::int32_t len = 0;
  UBool error = false;
  U8_APPEND(buf, len, 4, static_cast<UChar32>(c), error);
  if (!error) out.append(buf, static_cast<std::size_t>(len));
}

std::string encode_utf8(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

// Decides where a word ends for apply_vocabulary. Number characters beyond the decimal digits
// count too, so '½' is part of a word.
bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(cp);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

// A character's full lowercase mapping without context (at most three characters), packed
// into one integer so that two mappings compare as one number.
std::uint64_t lowercase_key(char32_t c) {
  if (c < 0x80) return (c >= U'A' && c <= U'Z') ? c + 32 : c;
  // A code point takes at most two UTF-16 units, and the three characters of the longest mapping
  // at most six, so both buffers are large enough.
  UChar source[2];
  std::int32_t source_len = 0;
  U16_APPEND_UNSAFE(source, source_len, static_cast<UChar32>(c));
  UChar lowered[8];
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: no language-specific rules; a lone character has no casing context.
  const auto len = u_strToLower(lowered, 8, source, source_len, "", &status);
  if (U_FAILURE(status)) return c;
  std::uint64_t key = 0;
  std::int32_t i = 0;
  while (i < len) {
    UChar32 cp;
    U16_NEXT(lowered, i, len, cp);
    // 'İ' (U+0130) lowers to 'i' and a combining dot, packed as 0x69 << 21 | 0x307, so it does not
    // match a plain 'i'. Three characters need 63 bits and fit.
    key = (key << 21) | static_cast<std::uint64_t>(cp);
  }
  // 21 bits per character: a longer mapping always packs to a larger number than a shorter one.
  return key;
}

std::size_t char_count(std::string_view text) { return decode_utf8(text).size(); }

// Cuts between code points, so the shortened text never ends in half a UTF-8 sequence.
std::string first_chars(std::string_view text, std::size_t count) {
  auto chars = decode_utf8(text);
  if (chars.size() > count) chars.resize(count);
  return encode_utf8(chars);
}

using cmd::invalid_type;

std::expected<std::string, std::string> read_string(const nlohmann::json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

std::expected<std::vector<std::string>, std::string> read_strings(const nlohmann::json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto text = read_string(item);
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace

nlohmann::json vocabulary_json(const std::vector<VocabularyEntry>& entries) {
  auto out = nlohmann::json::array();
  for (const auto& entry : entries) out.push_back({{"heard", entry.heard}, {"write", entry.write}});
  return out;
}

// Accepts an entry as an object or as the list [heard, write]. Both forms stop at the first
// problem, and its text is what the caller reports.
std::expected<VocabularyEntry, std::string> parse_vocabulary_entry(const json_reply::Place& at) {
  const nlohmann::json& value = *at.value;
  VocabularyEntry entry;
  if (value.is_array()) {
    // Fields are read in order, each reported as soon as it is wrong: a missing one by its
    // position, so a wrong first field is named before the list is found too short.
    const auto missing = [](std::size_t position) {
      return std::unexpected(fmt::format("invalid length {}, expected struct VocabularyEntry with 2 elements", position));
    };
    if (value.empty()) return missing(0);
    auto heard = read_strings(value[0]);
    if (!heard) return std::unexpected(heard.error());
    if (value.size() < 2) return missing(1);
    auto write = read_string(value[1]);
    if (!write) return std::unexpected(write.error());
    // Comes after both fields are read, so a wrong field is reported before a surplus element.
    if (value.size() > 2)
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    return VocabularyEntry{std::move(*heard), std::move(*write)};
  }
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct VocabularyEntry"));
  bool has_heard = false, has_write = false;
  // nlohmann::json keeps its members sorted by key, so "heard" is checked before "write" whatever
  // their order in the text.
  for (auto it = value.begin(); it != value.end(); ++it) {
    const bool is_heard = it.key() == "heard";
    // Unknown members are skipped before the test for repeats, so repeating one of them is no
    // error.
    if (!is_heard && it.key() != "write") continue;
    // The value keeps only the last of a repeated member; the text it came from said it twice.
    if (at.repeats && at.repeats->contains(at.pointer / it.key()))
      return std::unexpected(fmt::format("duplicate field `{}`", it.key()));
    if (is_heard) {
      auto heard = read_strings(it.value());
      if (!heard) return std::unexpected(heard.error());
      entry.heard = std::move(*heard);
      has_heard = true;
    } else {
      auto write = read_string(it.value());
      if (!write) return std::unexpected(write.error());
      entry.write = std::move(*write);
      has_write = true;
    }
  }
  if (!has_heard) return std::unexpected("missing field `heard`");
  if (!has_write) return std::unexpected("missing field `write`");
  return entry;
}

std::expected<std::vector<VocabularyEntry>, std::string> parse_vocabulary(const json_reply::Place& at) {
  const nlohmann::json& value = *at.value;
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<VocabularyEntry> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // The index is added to the pointer because repeats are looked up by full path: in a list at
    // the root, the third entry's spellings are at /2/heard.
    auto entry = parse_vocabulary_entry(json_reply::Place{at.repeats, &value[i], at.pointer / i});
    if (!entry) return std::unexpected(entry.error());
    out.push_back(std::move(*entry));
  }
  return out;
}

// A bare value carries no record of repeated members, so this form cannot report duplicates.
std::expected<VocabularyEntry, std::string> parse_vocabulary_entry(const nlohmann::json& value) {
  return parse_vocabulary_entry(json_reply::Place{nullptr, &value, nlohmann::json::json_pointer()});
}

std::expected<std::vector<VocabularyEntry>, std::string> parse_vocabulary(const nlohmann::json& value) {
  return parse_vocabulary(json_reply::Place{nullptr, &value, nlohmann::json::json_pointer()});
}

std::expected<std::any, std::string> read_vocabulary_arg(const json_reply::Place* at) {
  // A missing argument is read as JSON null and gets the ordinary wrong-type error. The value is
  // static because Place only points to it.
  static const nlohmann::json null_value;
  auto entries = parse_vocabulary(at ? *at : json_reply::Place{nullptr, &null_value, nlohmann::json::json_pointer()});
  if (!entries) return std::unexpected(entries.error());
  // Wraps the same vector type that set_vocabulary asks its arguments for; the two have to change
  // together.
  return std::any(std::move(*entries));
}

// Trims both ends and turns each inner run of white space into one space. A space is only noted
// when seen and written once another character follows: "  a \t b " becomes "a b".
std::string normalize_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  bool pending_space = false;
  while (i < n) {
    const auto start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c >= 0 && is_white_space(static_cast<char32_t>(c))) {
      // With nothing written yet the run is at the start and is dropped.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    if (c < 0) {
      append_utf8(out, U'\uFFFD');
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

// Tidies first and measures afterwards, so surplus spaces do not count towards the length limits.
// The first entry over a limit fails the whole list.
std::expected<std::vector<VocabularyEntry>, std::string> validate_vocabulary(const std::vector<VocabularyEntry>& entries) {
  std::vector<VocabularyEntry> kept;
  for (const auto& entry : entries) {
    VocabularyEntry normal;
    normal.write = normalize_whitespace(entry.write);
    for (const auto& spelling : entry.heard) {
      auto text = normalize_whitespace(spelling);
      if (!text.empty()) normal.heard.push_back(std::move(text));
    }
    // An entry left without a spelling or without text to write is dropped silently and does not
    // count towards the limit on entries.
    if (normal.write.empty() || normal.heard.empty()) continue;
    if (normal.heard.size() > MAX_SPELLINGS)
      return std::unexpected(fmt::format("\"{}\" has more than {} spellings", normal.write, MAX_SPELLINGS));
    auto too_long = [](const std::string& text) { return char_count(text) > MAX_VOCABULARY_TEXT_CHARS; };
    auto long_text = std::find_if(normal.heard.begin(), normal.heard.end(), too_long);
    // Spellings are tested before the written text. The pointer refers into `normal`, so it must
    // not be used once that has been moved into `kept`.
    const std::string* offender = long_text != normal.heard.end() ? &*long_text : (too_long(normal.write) ? &normal.write : nullptr);
    if (offender)
      return std::unexpected(fmt::format("\"{}\u2026\" is longer than {} characters", first_chars(*offender, 20), MAX_VOCABULARY_TEXT_CHARS));
    kept.push_back(std::move(normal));
  }
  if (kept.size() > MAX_VOCABULARY_ENTRIES)
    return std::unexpected(fmt::format("vocabulary is limited to {} entries", MAX_VOCABULARY_ENTRIES));
  return kept;
}

// One malformed or over-long entry discards the whole stored list; the caller sees the same empty
// result as for a list never saved.
std::vector<VocabularyEntry> read_vocabulary(const ConfigStore& config) {
  auto stored = config.get_document(VOCABULARY_KEY);
  if (!stored || !stored->json().is_array()) return {};
  auto entries = parse_vocabulary(stored->root());
  if (!entries) return {};
  auto valid = validate_vocabulary(*entries);
  if (!valid) return {};
  return std::move(*valid);
}

// Goes through the text once from left to right and takes the longest spelling that fits at each
// position. Written text is not searched again, so one entry's output cannot trigger another
// entry.
std::string apply_vocabulary(std::string_view text, const std::vector<VocabularyEntry>& entries) {
  struct Pattern {
    std::vector<std::uint64_t> keys;  // lowercase mapping of each character
    bool alnum_first;
    bool alnum_last;
    // Points into the caller's entries, which stay unchanged for the length of the call.
    const std::string* write;
  };
  std::vector<Pattern> patterns;
  for (const auto& entry : entries) {
    for (const auto& spelling : entry.heard) {
      const auto chars = decode_utf8(spelling);
      if (chars.empty()) continue;
      // The word boundary is required only at an end that is itself a letter or digit: "cat" is
      // not found in "concatenate", while "c++" may be followed directly by a letter.
      Pattern p{{}, is_alphanumeric(chars.front()), is_alphanumeric(chars.back()), &entry.write};
      p.keys.reserve(chars.size());
      for (char32_t c : chars) p.keys.push_back(lowercase_key(c));
      patterns.push_back(std::move(p));
    }
  }
  // Returns the bytes untouched; with patterns present, malformed bytes come out as replacement
  // characters.
  if (patterns.empty()) return std::string(text);
  // The longest go first, so "new york" is tried before "new". The stable sort lets the earlier
  // entry win between spellings of equal length.
  std::stable_sort(patterns.begin(), patterns.end(),
                   [](const Pattern& a, const Pattern& b) { return a.keys.size() > b.keys.size(); });

  // Two characters match when their lowercase mappings do (equal characters always do), so
  // only the patterns whose first mapping equals the text character's need trying; each
  // bucket keeps the longest-first order.
  std::unordered_map<std::uint64_t, std::vector<const Pattern*>> by_first;
  // The buckets point into `patterns`, which must not be sorted or grown from here on.
  for (const auto& p : patterns) by_first[p.keys.front()].push_back(&p);

  const auto chars = decode_utf8(text);
  const std::size_t n = chars.size();
  // Computed once per character, because overlapping attempts look at the same positions again;
  // index k means the same character in `chars`, `keys` and `alnum`.
  std::vector<std::uint64_t> keys(n);
  std::vector<bool> alnum(n);
  for (std::size_t k = 0; k < n; ++k) {
    keys[k] = lowercase_key(chars[k]);
    alnum[k] = is_alphanumeric(chars[k]);
  }

  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < n) {
    const Pattern* hit = nullptr;
    if (auto bucket = by_first.find(keys[i]); bucket != by_first.end()) {
      for (const Pattern* p : bucket->second) {
        const std::size_t end = i + p->keys.size();
        if (end > n) continue;
        // Neighbours are taken from the original text, not from the output, so an earlier
        // replacement does not move a word boundary.
        if (p->alnum_first && i > 0 && alnum[i - 1]) continue;
        if (p->alnum_last && end < n && alnum[end]) continue;
        // Stays within `keys` because patterns reaching past the end of the text were skipped
        // above.
        if (!std::equal(p->keys.begin(), p->keys.end(), keys.begin() + static_cast<std::ptrdiff_t>(i))) continue;
        hit = p;
        break;
      }
    }
    if (hit) {
      out += *hit->write;
      i += hit->keys.size();
    } else {
      append_utf8(out, chars[i]);
      ++i;
    }
  }
  return out;
}

Answer cmd::get_vocabulary(App& app, const Args&) {
  return vocabulary_json(read_vocabulary(app.state<ConfigStore>()));
}

Answer cmd::set_vocabulary(App& app, const Args& args) {
  auto valid = validate_vocabulary(args.get<std::vector<VocabularyEntry>>(0));
  if (!valid) return Rejection{valid.error()};
  // An empty list is stored as null, which read_vocabulary also reads as no entries.
  auto value = valid->empty() ? nlohmann::json(nullptr) : vocabulary_json(*valid);
  if (auto saved = app.state<ConfigStore>().set(VOCABULARY_KEY, std::move(value)); !saved) return Rejection{saved.error()};
  return nlohmann::json(nullptr);
}

}  // namespace mirelo
