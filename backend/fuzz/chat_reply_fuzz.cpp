// OpenRouter's chat reply: any body is read or refused, never crashes; a reply that reads gives
// a trimmed, non-blank text with no control character but tab and line feed, or one of the fixed
// error texts; white space around the body never changes whether it reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "enhancer.h"
#include "prefs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto read = mirelo::read_chat_response(body);
  const auto padded = mirelo::read_chat_response(" \r\n" + std::string(body) + "\t ");
  if (read.has_value() != padded.has_value()) std::abort();
  if (!read) return 0;
  const auto checked = mirelo::check_chat_response(*read);
  if (checked) {
    if (checked->empty() || mirelo::trim_unicode_space(*checked) != *checked) std::abort();
    for (std::size_t at = 0; at < checked->size(); ++at) {
      const auto byte = static_cast<unsigned char>((*checked)[at]);
      if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7f) std::abort();
      if (byte == 0xc2 && at + 1 < checked->size() && static_cast<unsigned char>((*checked)[at + 1]) <= 0x9f &&
          static_cast<unsigned char>((*checked)[at + 1]) >= 0x80)
        std::abort();
    }
  } else if (checked.error().empty() && !(read->error && read->error->message)) {
    std::abort();
  }
  return 0;
}
