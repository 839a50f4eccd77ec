// The hotkey grammar: any text from the page or an old settings file parses or is refused, never
// crashes; blanks around a hotkey never change what it means.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hotkey.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = mirelo::parse_hotkey(text);
  if (parsed) (void)mirelo::typing_conflict(parsed->modifiers, parsed->key);
  (void)mirelo::parse_code(text);

  const auto padded = mirelo::parse_hotkey(" \t" + std::string(text) + "\n ");
  if (parsed.has_value() != padded.has_value()) std::abort();
  if (parsed && (parsed->modifiers != padded->modifiers || parsed->key != padded->key)) std::abort();
  return 0;
}
