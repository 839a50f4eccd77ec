#pragma once
// The user's vocabulary: storage, limits and the replacement applied to every transcript.
#include <any>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirelo {

struct VocabularyEntry {
  std::vector<std::string> heard;
  std::string write;
  bool operator==(const VocabularyEntry&) const = default;
};

/// The command argument reader for `entries`: a list of entries (objects or 2-arrays).
std::expected<std::any, std::string> read_vocabulary_arg(const nlohmann::json* value);

}  // namespace mirelo
