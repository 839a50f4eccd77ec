// The stored EULA acceptance record: whatever the keychain item holds (another program may have
// written it), reading it never crashes and gives the same answer every time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "eula.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view stored(reinterpret_cast<const char*>(data), size);
  const bool accepted = mirelo::eula_accepted(stored);
  if (mirelo::eula_accepted(stored) != accepted) std::abort();
  return 0;
}
