// The header reader of clipboard images: any bytes give a size or none, never a crash or a read
// past them; a size has no zero side, and comes from the header alone, so whatever follows the
// bytes does not change it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/linux/image_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using mirelo::platform::linux_layer::image_size;
  // A copy of exactly the input's length, so a read past it is caught.
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto found = image_size(bytes);
  if (!found) return 0;
  if (found->width == 0 || found->height == 0) std::abort();
  if (image_size(bytes + std::string(64, '\xFF')) != found) std::abort();
  return 0;
}
