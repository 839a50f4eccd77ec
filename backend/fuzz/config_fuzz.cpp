// The settings reader: whatever config.json holds, reading it never crashes, and settings that were
// read are written in the pretty layout and read back as the same map (what the first save does).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto values = mirelo::parse_settings(bytes);
  if (!values) return 0;
  nlohmann::json document = nlohmann::json::object();
  for (const auto& [key, value] : *values) document.emplace(key, value);
  const std::string saved = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto reread = mirelo::parse_settings(saved);
  if (!reread || reread->size() != values->size()) std::abort();
  for (const auto& [key, value] : *values) {
    const auto it = reread->find(key);
    // NaN cannot come from JSON text, so equality is exact; floats go through the writer's
    // shortest round-trip form.
    if (it == reread->end() || it->second != value) std::abort();
  }
  return 0;
}
