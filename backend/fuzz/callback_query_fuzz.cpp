// The loopback server's reading of a request target: any target a client sends gives a code or
// none, never crashes; form pairs and the code are always valid UTF-8, and the code is the value
// of the first pair named "code" whenever the target is a plain path with that query.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unicode/utf8.h>

#include "callback_server.h"

namespace {

bool valid_utf8(const std::string& text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> first_code;
  for (const auto& [name, value] : mirelo::parse_form_query(query)) {
    if (!valid_utf8(name) || !valid_utf8(value)) std::abort();
    if (name == "code" && !first_code) first_code = value;
  }

  // The same bytes as a whole target, and as the query of a plain path.
  if (auto code = mirelo::callback_code(query); code && !valid_utf8(*code)) std::abort();
  if (query.find_first_of("#\t\n\r") == std::string_view::npos) {
    std::string trimmed(query);
    while (!trimmed.empty() && static_cast<unsigned char>(trimmed.back()) <= 0x20) trimmed.pop_back();
    if (trimmed.size() == query.size() && mirelo::callback_code("/auth/callback?" + std::string(query)) != first_code)
      std::abort();
  }
  return 0;
}
