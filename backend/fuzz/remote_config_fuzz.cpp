// The remote configuration: any body is read or refused, never crashes, and the model id check
// never accepts an id that breaks its own rule.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "enhancer.h"
#include "remote_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string_view ids[2] = {body, {}};
  const auto model = mirelo::read_remote_config(body);
  if (model && *model) ids[1] = **model;
  for (std::string_view id : ids) {
    if (!mirelo::is_valid_model_slug(id)) continue;
    if (id.empty() || id.size() > 128 || std::count(id.begin(), id.end(), '/') != 1 || id.front() == '/' || id.back() == '/')
      std::abort();
  }
  return 0;
}
