// The vocabulary: the list the page sends and the one stored in the settings, then its use on a
// transcript. Input: a transcript, then the list as JSON text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config.h"
#include "vocabulary.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string transcript = input.ConsumeRandomLengthString(512);
  const std::string list_text = input.ConsumeRemainingBytesAsString();
  // The bridge and the settings both hand over what the JSON reader made of the text, with the
  // members the text gave twice.
  const auto document = mirelo::json_reply::parse(list_text);
  if (!document) return 0;
  const auto& list = document->json();
  const auto place = document->root();

  (void)mirelo::read_vocabulary_arg(&place);
  if (auto entries = mirelo::parse_vocabulary(list)) {
    if (auto valid = mirelo::validate_vocabulary(*entries)) {
      (void)mirelo::apply_vocabulary(transcript, *valid);
      // What set_vocabulary stores reads back as the same list.
      const mirelo::ConfigStore stored("/nonexistent/config.json", {{"vocabulary", mirelo::vocabulary_json(*valid)}});
      if (mirelo::read_vocabulary(stored).size() != valid->size()) std::abort();
    }
  }
  const mirelo::ConfigStore settings("/nonexistent/config.json", {{"vocabulary", list}});
  const auto entries = mirelo::read_vocabulary(settings);
  (void)mirelo::apply_vocabulary(transcript, entries);
  (void)mirelo::normalize_whitespace(transcript);
  return 0;
}
