#include "platform/linux/image_header.h"

#include <cstdlib>

namespace mirelo::platform::linux_layer {

namespace {

std::uint32_t byte_at(std::string_view bytes, std::size_t at) { return static_cast<unsigned char>(bytes[at]); }
std::uint32_t be16(std::string_view b, std::size_t at) { return byte_at(b, at) << 8 | byte_at(b, at + 1); }
std::uint32_t le16(std::string_view b, std::size_t at) { return byte_at(b, at + 1) << 8 | byte_at(b, at); }
std::uint32_t be32(std::string_view b, std::size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }
std::uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at + 2) << 16 | le16(b, at); }

std::optional<ImageSize> sized(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return std::nullopt;
  return ImageSize{width, height};
}

std::optional<ImageSize> png_size(std::string_view b) {
  // The signature, then the IHDR chunk, which must come first: length 13, type, width, height.
  if (b.size() < 24 || b.substr(12, 4) != "IHDR") return std::nullopt;
  const std::uint32_t width = be32(b, 16), height = be32(b, 20);
  if (width > 0x7FFFFFFF || height > 0x7FFFFFFF) return std::nullopt;  // PNG's own limit
  return sized(width, height);
}

std::optional<ImageSize> gif_size(std::string_view b) {
  // The logical screen, which every frame is drawn into.
  if (b.size() < 10) return std::nullopt;
  return sized(le16(b, 6), le16(b, 8));
}

std::optional<ImageSize> bmp_size(std::string_view b) {
  if (b.size() < 18) return std::nullopt;
  const std::uint32_t header = le32(b, 14);
  if (header == 12) {  // OS/2 1.x: 16-bit sides
    if (b.size() < 22) return std::nullopt;
    return sized(le16(b, 18), le16(b, 20));
  }
  if (header < 40 || b.size() < 26) return std::nullopt;
  const auto width = static_cast<std::int32_t>(le32(b, 18));
  const auto height = static_cast<std::int32_t>(le32(b, 22));  // negative: rows stored top down
  if (width <= 0 || height == INT32_MIN) return std::nullopt;
  return sized(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(std::abs(height)));
}

std::optional<ImageSize> jpeg_size(std::string_view b) {
  // Segments follow the start-of-image marker until a frame header (SOFn) gives the size; the
  // scan's entropy-coded data comes only after it.
  std::size_t at = 2;
  while (at + 1 < b.size()) {
    if (byte_at(b, at) != 0xFF) return std::nullopt;
    const std::uint32_t marker = byte_at(b, at + 1);
    ++at;
    if (marker == 0xFF) continue;  // fill byte before a marker
    ++at;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length follows
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;          // end, or a scan before any frame
    if (at + 2 > b.size()) return std::nullopt;
    const std::uint32_t length = be16(b, at);
    if (length < 2) return std::nullopt;
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (length < 7 || at + 7 > b.size()) return std::nullopt;
      // A height of 0 is given later by a DNL marker, after the scan: not a size to go by.
      return sized(be16(b, at + 5), be16(b, at + 3));
    }
    at += length;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ImageSize> image_size(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return png_size(bytes);
  if (bytes.starts_with("\xFF\xD8\xFF")) return jpeg_size(bytes);
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return gif_size(bytes);
  if (bytes.starts_with("BM")) return bmp_size(bytes);
  return std::nullopt;
}

}  // namespace mirelo::platform::linux_layer
