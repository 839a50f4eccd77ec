#pragma once
// The pixel size an image file claims, read from its header without decoding it. A small file can
// claim a huge size (rows of zeros compress a thousandfold), so the size is known before anything
// is allocated for the pixels.
#include <cstdint>
#include <optional>
#include <string_view>

namespace mirelo::platform::linux_layer {

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t pixels() const { return std::uint64_t(width) * height; }
  bool operator==(const ImageSize&) const = default;
};

/// The size in a PNG, JPEG, GIF or BMP header, told by the bytes' own signature; none for another
/// format and for a header that is cut short or does not hold together (a zero side, a JPEG whose
/// frame header never comes).
std::optional<ImageSize> image_size(std::string_view bytes);

}  // namespace mirelo::platform::linux_layer
