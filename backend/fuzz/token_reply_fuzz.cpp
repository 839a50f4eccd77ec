// The key-exchange reply: any body from the network reads as a TokenResponse or is refused,
// never crashes; whatever reads is a valid JSON document, and white space around it changes
// nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "oauth.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto reply = mirelo::read_token_response(body);
  if (reply && !nlohmann::json::accept(body)) std::abort();

  const auto padded = mirelo::read_token_response(" \r\n\t" + std::string(body) + "\n ");
  if (reply.has_value() != padded.has_value()) std::abort();
  if (reply && reply->key != padded->key) std::abort();
  return 0;
}
